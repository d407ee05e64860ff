/*
 * Checks DecodeYAML (one document), DecodeYAMLDocuments (a stream) and DecodeYAMLOrJSONDocuments
 * (either format) mostly through tables that pair an input with the JSON it must become or with
 * the exact error text. Successful results are mainly compared as dumped text, after the wanted
 * JSON has been parsed and dumped the same way, so spacing and key order in a table row do not
 * matter. Each table loop opens a SCOPED_TRACE, so a failure names its row. The tests share no
 * state, and the Gatekeeper one alone reads a file, so it depends on the working directory.
 */
#include "kube/core/yaml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kube {
namespace {

// Dumps keep integers and floats apart ("1" against "1.0"), which == does not.
std::string Dumped(const Json& j) { return j.dump(); }
// Wraps the documents in one JSON array, so a whole stream is compared in a single check and an
// empty stream dumps as "[]".
std::string Dumped(const std::vector<Json>& docs) { return Json(docs).dump(); }
// Sends the wanted text through the same parser and printer as the result. The row that lists x
// before b but wants {"b":2,"x":2} passes because both sides come out in the same key order.
std::string Canonical(const char* json_text) { return Json::parse(json_text).dump(); }

// Pins how the type of a scalar is chosen at the edges. Integers stay exact up to
// 18446744073709551615 and one more becomes a float, yet with a leading plus the switch to float
// already comes at 9223372036854775808. "017" is octal 15, while "08" is no octal number and ends
// as the float 8.0. A float that underflows (1e-999) becomes 0.0, but one that overflows (1e999)
// stays a string.
TEST(YAMLTest, PlainAndTaggedScalars) {
  struct Case {
    const char* yaml;  // the value of key "v"
    const char* want;  // JSON
  };
  // In the tag rows the tag overrules the quoting: !!int "12" is the number 12, while "!" or an
  // unknown tag such as !local turns a plain 12 into a string. Binary data must end up as valid
  // JSON text, so the three bytes of the last !!binary row, none of them valid UTF-8, come out as
  // three U+FFFD characters.
  const Case cases[] = {
      // null
      {"", "null"}, {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"}, {"nULL", "\"nULL\""},
      // bool, with the YAML 1.1 words Kubernetes reads as bool
      {"true", "true"}, {"True", "true"}, {"TRUE", "true"}, {"false", "false"}, {"False", "false"},
      {"FALSE", "false"}, {"yes", "true"}, {"Yes", "true"}, {"YES", "true"}, {"y", "true"}, {"on", "true"},
      {"ON", "true"}, {"no", "false"}, {"N", "false"}, {"off", "false"}, {"Off", "false"}, {"yEs", "\"yEs\""},
      {"tru", "\"tru\""},
      // int
      {"0", "0"}, {"-17", "-17"}, {"+17", "17"}, {"1_000", "1000"}, {"0x1F", "31"}, {"-0x10", "-16"},
      {"0o17", "15"}, {"017", "15"}, {"0b101", "5"}, {"00", "0"},
      {"9223372036854775807", "9223372036854775807"}, {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"}, {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"}, {"+9223372036854775808", "9.223372036854776e+18"},
      // float
      {"1.5", "1.5"}, {"-.5", "-0.5"}, {".5", "0.5"}, {"1.", "1.0"}, {"1e3", "1000.0"}, {"-1.5E-2", "-0.015"},
      {"08", "8.0"}, {"1_0.5", "10.5"}, {"1e-999", "0.0"}, {"1e999", "\"1e999\""},
      // strings that look a little like numbers
      {"0x", "\"0x\""}, {"0xG1", "\"0xG1\""}, {"1.2.3", "\"1.2.3\""}, {"12:30", "\"12:30\""},
      {"2024-05-01", "\"2024-05-01\""}, {"2024-05-01T10:00:00Z", "\"2024-05-01T10:00:00Z\""}, {"-x", "\"-x\""},
      {"+", "\"+\""}, {"._5", "\"._5\""}, {"1e", "\"1e\""}, {"inf", "\"inf\""}, {"<<", "\"<<\""},
      {"a b  c", "\"a b  c\""}, {"v1.24", "\"v1.24\""}, {"100m", "\"100m\""}, {"512Mi", "\"512Mi\""},
      // quoted scalars are strings
      {"'true'", "\"true\""}, {"\"1\"", "\"1\""}, {"'~'", "\"~\""}, {"\"\"", "\"\""}, {"'it''s'", "\"it's\""},
      {"\"tab\\there \\u00e9\"", "\"tab\\there \\u00e9\""},
      // explicit tags
      {"!!str 1", "\"1\""}, {"!!str true", "\"true\""}, {"!!int \"12\"", "12"}, {"!!int 0x10", "16"},
      {"!!float 1", "1.0"}, {"!!float .5", "0.5"}, {"!!bool yes", "true"}, {"!!null ~", "null"},
      {"!!null ''", "null"}, {"! 12", "\"12\""}, {"!local 12", "\"12\""}, {"!!set x", "\"x\""},
      {"!!timestamp 2024-05-01", "\"2024-05-01\""}, {"!!binary aGVsbG8=", "\"hello\""},
      {"!!binary //79", "\"\\ufffd\\ufffd\\ufffd\""},
      {"!<tag:yaml.org,2002:int> '7'", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The scalar is tested as a mapping value, so the first row, an empty string, becomes "v: "
    // with nothing after it and must read as null.
    auto got = DecodeYAML(std::string("v: ") + c.yaml + "\n");
    // ASSERT leaves the whole test at the first bad row. That is needed here because the next line
    // dereferences the result, which holds no value after an error.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Dumped((*got)["v"]), Canonical(c.want));
  }
}

// The sign after | or > decides what happens to the line breaks at the end: none keeps a single
// one, "-" drops them and "+" keeps them all. In the "|2" row the 2 fixes the indentation, so of
// the four spaces before x two are stripped and two stay in the value. Content is not typed, hence
// "true\n" and not a bool.
TEST(YAMLTest, BlockScalarsAreStringsWithChomping) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"v: |\n  a\n  b\n", "a\nb\n"},
      {"v: |\n  a\n  b\n\n\n", "a\nb\n"},
      {"v: |-\n  a\n  b\n\n", "a\nb"},
      {"v: |+\n  a\n\n", "a\n\n"},
      {"v: >\n  a\n  b\n\n  c\n", "a b\nc\n"},
      {"v: >-\n  a\n  b\n", "a b"},
      {"v: >+\n  a\n\n", "a\n\n"},
      {"v: |2\n    x\n   y\n", "  x\n y\n"},
      {"v: |\n  true\n", "true\n"},
      {"v: |\n  # not a comment\n", "# not a comment\n"},
      {"v: |-\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = DecodeYAML(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Checked before get, which would throw on another type and hide which row went wrong. It also
    // proves that a block holding just "true" was not read as a bool.
    ASSERT_TRUE((*got)["v"].is_string());
    EXPECT_EQ((*got)["v"].get<std::string>(), c.want);
  }
}

TEST(YAMLTest, NonStringKeysBecomeTheirText) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"null: 1", R"({"null":1})"},
      {"~: 1", R"({"null":1})"},
      {"? \n: 1", R"({"null":1})"},
      {"true: 1\nno: 0", R"({"true":1,"false":0})"},
      {"y: 1\nn: 0", R"({"true":1,"false":0})"},  // as Kubernetes reads them: quote such keys
      {"1: a\n-2: b", R"({"1":"a","-2":"b"})"},
      {"0x10: a", R"({"16":"a"})"},
      {"18446744073709551615: a", R"({"18446744073709551615":"a"})"},
      {"1.5: a\n1e6: b\n123456: c\n0.0001: d\n0.00001: e", R"({"1.5":"a","1e+06":"b","123456":"c","0.0001":"d","1e-05":"e"})"},
      {"0.1: a\n-2.5: b\n1.0: c", R"({"0.1":"a","-2.5":"b","1":"c"})"},
      {".inf: a\n-.inf: b\n.nan: c", R"({".inf":"a","-.inf":"b",".nan":"c"})"},
      {"'1': a\n\"true\": b", R"({"1":"a","true":"b"})"},
      {"!!str 1: a\n!!int '2': b", R"({"1":"a","2":"b"})"},
      {"{a: 1, b: [x, {c: d}]}", R"({"a":1,"b":["x",{"c":"d"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = DecodeYAML(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Dumped(*got), Canonical(c.want));
  }
}

// An alias takes the latest anchor of its name, so after x is set to 1 and then to 2, *x gives 2.
// A merge only fills in keys that are still absent: with an explicit x: 2, merging {x: 1} and then
// {x: 3, z: 3} leaves x at 2 and adds z: 3. The order of the lines makes no difference to explicit
// keys, but between merged maps the earlier one wins.
TEST(YAMLTest, AnchorsAliasesAndMergeKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"scalar alias", "a: &s hello\nb: *s", R"({"a":"hello","b":"hello"})"},
      {"mapping alias", "a: &x {k: v}\nb: *x", R"({"a":{"k":"v"},"b":{"k":"v"}})"},
      {"sequence alias", "a: &l [1, [2]]\nb: [*l, *l]", R"({"a":[1,[2]],"b":[[1,[2]],[1,[2]]]})"},
      {"alias of a typed scalar", "a: &n 12\nb: *n", R"({"a":12,"b":12})"},
      {"redefined anchor", "a: &x 1\nb: &x 2\nc: *x", R"({"a":1,"b":2,"c":2})"},
      {"alias as key", "a: &k key\n*k : v", R"({"a":"key","key":"v"})"},
      {"anchored key", "&k x: 1\nz: *k", R"({"x":1,"z":"x"})"},
      {"merge", "base: &b {p: 1, q: 2}\nd:\n  <<: *b\n  q: 3", R"({"base":{"p":1,"q":2},"d":{"p":1,"q":3}})"},
      {"explicit key wins wherever it stands", "base: &b {p: 1, q: 2}\nd:\n  q: 3\n  <<: *b",
       R"({"base":{"p":1,"q":2},"d":{"p":1,"q":3}})"},
      {"merge list: earlier wins", "a: &a {x: 1}\nb: &b {x: 2, z: 2}\nc:\n  <<: [*a, *b]",
       R"({"a":{"x":1},"b":{"x":2,"z":2},"c":{"x":1,"z":2}})"},
      {"inline merge", "c:\n  <<: {x: 1}\n  q: 2", R"({"c":{"q":2,"x":1}})"},
      {"anchor inside an inline merge", "m:\n  <<: &src {x: {deep: 1}}\n  q: 2\nr: *src",
       R"({"m":{"q":2,"x":{"deep":1}},"r":{"x":{"deep":1}}})"},
      {"quoted << is an ordinary key", "'<<': 1", R"({"<<":1})"},
      {"tagged merge key", "b: &b {x: 1}\nc: {!!merge <<: *b}", R"({"b":{"x":1},"c":{"x":1}})"},
      {"merged key may repeat an explicit one", "b: &b {x: 1}\nc:\n  x: 2\n  <<: *b\n  <<: {x: 3, z: 3}",
       R"({"b":{"x":1},"c":{"x":2,"z":3}})"},
      {"anchor on the document root", "&r [1, 2]", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeYAML(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Dumped(*got), Canonical(c.want));
  }
}

// A document without content is dropped, while one that spells out a null or an empty string
// counts. The "explicit nulls kept" row has four markers but yields three nulls, because nothing
// follows the third marker.
TEST(YAMLTest, MultiDocumentStreams) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // JSON array of the documents
  };
  const Case cases[] = {
      {"empty text", "", "[]"},
      {"white space", " \n\n", "[]"},
      {"only comments", "# one\n# two\n", "[]"},
      {"only separators", "---\n---\n", "[]"},
      {"two documents", "a: 1\n---\nb: 2\n", R"([{"a":1},{"b":2}])"},
      {"leading separator", "---\na: 1\n", R"([{"a":1}])"},
      {"empty documents skipped", "---\n---\na: 1\n---\n# c\n---\nb: 2\n---\n", R"([{"a":1},{"b":2}])"},
      {"explicit nulls kept", "--- ~\n--- null\n---\n--- !!null\n", "[null,null,null]"},
      {"document end markers", "a: 1\n...\n---\nb: 2\n...\n", R"([{"a":1},{"b":2}])"},
      {"scalars and sequences", "--- 1\n--- 'x'\n--- [a]\n--- ''\n", R"([1,"x",["a"],""])"},
      {"directives", "%YAML 1.1\n---\na: 1\n", R"([{"a":1}])"},
      {"anchors per document", "a: &x 1\n---\nx: &x 2\nb: *x\n", R"([{"a":1},{"b":2,"x":2}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeYAMLDocuments(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Dumped(*got), Canonical(c.want));
  }
}

TEST(YAMLTest, DecodeYAMLWantsOneDocument) {
  auto empty = DecodeYAML("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
  auto trailing = DecodeYAML("a: 1\n---\n# nothing\n");
  ASSERT_TRUE(trailing.ok()) << trailing.error().message();
  EXPECT_EQ(Dumped(*trailing), R"({"a":1})");
  auto two = DecodeYAML("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "yaml: line 3: expected a single document, found another");
}

TEST(YAMLTest, ErrorsNameTheLine) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"a: b: c", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\nb: [1, 2\nc: 3\n", "yaml: line 3: did not find expected ',' or ']'"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: 1\n\tb: 2\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a: 'open\n", "yaml: line 2: found unexpected end of stream"},
      {"a: \"\\q\"", "yaml: line 1: found unknown escape character"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: key \"a\" already set in map"},
      {"1: a\n'1': b\n", "yaml: line 2: key \"1\" already set in map"},
      {"null: a\n~: b\n", "yaml: line 2: key \"null\" already set in map"},
      {"x:\n  - k: 1\n    k: 2\n", "yaml: line 3: key \"k\" already set in map"},
      {"v: *nope", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: 1\n---\nb: &x 2\n---\nc: *x\n", "yaml: line 5: unknown anchor 'x' referenced"},
      {"a: &x [1, *x]", "yaml: line 1: anchor 'x' value contains itself"},
      {"? [a]\n: 1", "yaml: line 1: invalid map key: a mapping or sequence cannot be a key"},
      {"{{a: 1}: 2}", "yaml: line 1: invalid map key: a mapping or sequence cannot be a key"},
      {"a: &m {x: 1}\n*m : 2", "yaml: line 2: invalid map key: a mapping or sequence cannot be a key"},
      {"a:\n  <<: 1\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"a:\n  <<: [{x: 1}, 2]\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"v: !!int abc", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"v: !!int 1.5", "yaml: line 1: cannot decode !!float `1.5` as a !!int"},
      {"v: !!bool 1", "yaml: line 1: cannot decode !!int `1` as a !!bool"},
      {"v: !!null x", "yaml: line 1: cannot decode !!str `x` as a !!null"},
      {"v: !!float 1e999", "yaml: line 1: cannot decode !!str `1e999` as a !!float"},
      {"v: !!timestamp now", "yaml: line 1: cannot decode !!str `now` as a !!timestamp"},
      {"v: !!int aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "yaml: line 1: cannot decode !!str `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...` as a !!int"},
      {"v: !!binary '!!!!'", "yaml: line 1: !!binary value contains invalid base64 data"},
      {"a: 1\nv: .inf", "yaml: line 2: cannot represent .inf in JSON"},
      {"v: [-.Inf]", "yaml: line 1: cannot represent -.Inf in JSON"},
      {"v: .NaN", "yaml: line 1: cannot represent .NaN in JSON"},
      {"v: !!float .inf", "yaml: line 1: cannot represent .inf in JSON"},
      {"a: 1\nb: \xff\n", "yaml: line 2: invalid leading UTF-8 octet (byte 0xff)"},
      {"a: 1\nb: x\x01\n", "yaml: line 2: control characters are not allowed (byte 0x1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = DecodeYAMLDocuments(c.yaml);
    // The streamed dump is evaluated only when the assertion fails, that is when decoding
    // succeeded and *got holds a value to show.
    ASSERT_FALSE(got.ok()) << Dumped(*got);
    EXPECT_EQ(got.error().message(), c.want);
    // The JSON stream errors below carry the same kind, so a caller need not know which of the two
    // formats was being read.
    EXPECT_EQ(got.error().kind(), Error::Kind::kDecode);
  }
}

// The format is picked from the start of the text: an opening brace as the first thing after white
// space means JSON, anything else YAML. The rows with an unquoted key or word, such as {a: 1} and
// [1, two], are not valid JSON, so their success shows that the YAML path was taken.
TEST(YAMLTest, JSONStreams) {
  struct Case {
    const char* name;
    // Owned text, since the last row is put together at run time from kJSONLookahead spaces and a
    // short mapping.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"one object", R"({"a":1})", R"([{"a":1}])"},
      {"concatenated", R"({"a":1}{"b":[1,2.5,"x"]})", R"([{"a":1},{"b":[1,2.5,"x"]}])"},
      {"white space between", " \n{\"a\":1}\n\n {\"b\":null}\n", R"([{"a":1},{"b":null}])"},
      {"values of any kind after the first", R"({} 1 "s}" [2] true)", R"([{},1,"s}",[2],true])"},
      {"braces inside strings", R"({"a":"}{\"]"})", R"([{"a":"}{\"]"}])"},
      {"a list is YAML flow", "[1, two]", R"([[1,"two"]])"},
      {"a comment first is YAML", "# c\n{a: 1}", R"([{"a":1}])"},
      {"no brace within the look-ahead is YAML", std::string(kJSONLookahead, ' ') + "{a: 1}", R"([{"a":1}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeYAMLOrJSONDocuments(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Dumped(*got), Canonical(c.want));
  }
}

TEST(YAMLTest, JSONStreamErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{\"a\":1", "json: line 1: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"{\"a\":1}\n\n}", "json: line 3: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"{\"a\":1}\n{\"b\":tru}", "json: line 2: syntax error while parsing value - invalid literal; last read: '\"b\":tru}'"},
      {"{\"a\":1e999}", "json: line 1: number overflow parsing '1e999'"},
      {"{\"a\":\"\xff\"}", "json: line 1: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeYAMLOrJSONDocuments(c.text);
    ASSERT_FALSE(got.ok()) << Dumped(*got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), Error::Kind::kDecode);
  }
}

TEST(YAMLTest, AliasBombIsRefused) {
  // Nine levels of ten aliases each would expand to a billion strings.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each round appends one line such as "b: &b [*a,*a,...]", with ten aliases to the line before,
  // so the text grows by one short line while its expansion grows tenfold.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    // The chain starts with a std::string on purpose: adding the char c directly to the literal
    // would be pointer arithmetic, not concatenation.
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  auto got = DecodeYAMLDocuments(bomb);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "yaml: line 6: document contains excessive aliasing");
}

// The depth limit must hold for nested brackets and braces, for JSON, and for nesting that arises
// only through an alias. In the alias row 600 levels sit behind the anchor and 500 around its use;
// each part is under 1000, but together they make at least 1100.
TEST(YAMLTest, DeepNestingIsBounded) {
  // A hundred times the limit named in the errors, deep enough that recursion without a bound
  // could exhaust the stack.
  const size_t kDeep = 100000;
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  std::string nested_maps;
  // The braces are never closed, so the depth error has to be raised before the parser reaches the
  // end of the text and complains about that instead.
  for (size_t i = 0; i < kDeep; ++i) nested_maps += "{a: ";
  const Case cases[] = {
      {"flow sequences", std::string(kDeep, '[') + std::string(kDeep, ']'), "yaml: line 1: exceeded max depth of 1000"},
      {"flow mappings", "v: " + nested_maps, "yaml: line 1: exceeded max depth of 1000"},
      {"unclosed", std::string(kDeep, '['), "yaml: line 1: exceeded max depth of 1000"},
      {"JSON", "{\"a\":" + std::string(kDeep, '['), "json: line 1: exceeded max depth of 1000"},
      {"alias that would nest too deep",
       "a: &x " + std::string(600, '[') + std::string(600, ']') + "\nb: " + std::string(500, '[') + "*x" +
           std::string(500, ']'),
       "yaml: line 2: exceeded max depth of 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeYAMLOrJSONDocuments(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }

  // The deepest value allowed decodes, and can be copied, dumped and freed.
  auto deepest = DecodeYAML(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  Json copy = *deepest;
  // The dump has no spaces, so a value of nothing but nested lists takes one character for each
  // bracket, and the size shows that no level was lost in the copy.
  EXPECT_EQ(copy.dump().size(), 2 * kMaxDepth);
}

// The published Gatekeeper installation manifest, relative to the repository
// root (tests run there).
constexpr const char* kGatekeeperPath = "testdata/gatekeeper/gatekeeper-v3.19.1.yaml";

// Reads the whole file as raw bytes. It returns false and leaves *out alone when the file cannot
// be opened; an empty file gives true and an empty string.
bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Runs the decoder over a real multi-document manifest. The counts, names and positions below
// belong to exactly this file, so putting another one in its place means updating them too.
TEST(YAMLTest, GatekeeperManifestDecodes) {
  std::string text;
  ASSERT_TRUE(ReadFile(kGatekeeperPath, &text)) << "cannot read " << kGatekeeperPath;
  auto docs = DecodeYAMLOrJSONDocuments(text);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  // Has to stop the test on a mismatch, because front, back and the fixed positions used below
  // rely on this many documents.
  ASSERT_EQ(docs->size(), 28u);
  EXPECT_EQ(docs->front()["kind"], "Namespace");
  EXPECT_EQ(docs->front()["metadata"]["name"], "gatekeeper-system");
  EXPECT_EQ(docs->back()["kind"], "ValidatingWebhookConfiguration");
  size_t crds = 0;
  for (const Json& d : *docs) {
    // Comes before the lookups by key, which make sense only on an object.
    ASSERT_TRUE(d.is_object());
    SCOPED_TRACE(d["kind"].get<std::string>() + " " + d["metadata"]["name"].get<std::string>());
    EXPECT_TRUE(d["apiVersion"].is_string());
    EXPECT_EQ(d["metadata"]["labels"]["gatekeeper.sh/system"], "yes") << "a quoted yes stays a string";
    if (d["kind"] == "CustomResourceDefinition") ++crds;
  }
  EXPECT_EQ(crds, 14u);
  EXPECT_EQ(Dumped((*docs)[1]["spec"]["hard"]), R"({"pods":"100"})");
  // The deployment is found by its place, fifth from the end, so its name is asserted before any
  // of its fields are read.
  const Json& audit = (*docs)[docs->size() - 5];
  ASSERT_EQ(audit["metadata"]["name"], "gatekeeper-audit");
  EXPECT_EQ(Dumped(audit["spec"]["replicas"]), "1");
  EXPECT_EQ(Dumped(audit["spec"]["template"]["spec"]["terminationGracePeriodSeconds"]), "60");
  EXPECT_EQ(Dumped(audit["spec"]["template"]["spec"]["containers"][0]["securityContext"]["runAsUser"]), "1000");

  // The same objects written as a JSON stream decode to the same trees.
  std::string stream;
  // Each object is printed over several lines and starts with a brace, which sends the stream down
  // the JSON path. The comparison of the dumps then shows that both paths agree, down to integer
  // against float.
  for (const Json& d : *docs) stream += d.dump(2) + "\n";
  auto again = DecodeYAMLOrJSONDocuments(stream);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Dumped(*again), Dumped(*docs));
}

}  // namespace
}  // namespace kube
