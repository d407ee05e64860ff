/*
 * Feeds tables of selector strings, maps and JSON documents to the label and field selector
 * parsers and pins the canonical text, the match verdict and the exact error text. Table rows are
 * traced by their input, so a failure names its row. The two canonical-text tests also parse the
 * output again and compare selectors, which catches printing that loses information. The three
 * strings at the top are validation messages that the error tables splice into longer ones.
 */
#include "kube/core/labels.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Starts after the subject because the tables put different words in front: "name part " for part
// of a key, "a qualified name " for a key with two slashes such as a/b/c.
const std::string kNameRegexError =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
const std::string kValueRegexError =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
const std::string kSubdomainRegexError =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

TEST(LabelSelectorTest, ParsesToCanonicalText) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  // Requirements come out sorted by key, and values sorted without repeats: (b,a,b) becomes (a,b).
  // For equal keys the order is neither input order nor byte order: a!=3 comes before a=1 in the
  // input and '!' sorts before '=', yet a=1 is printed first. An empty value is kept and sorts
  // first, so (a,,b) becomes (,a,b).
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"x=a", "x=a"},
      {"x==a", "x=a"},
      {" x = a , y != b ", "x=a,y!=b"},
      {"z in (c,a,b), a", "a,z in (a,b,c)"},
      {"x notin (b,a,b)", "x notin (a,b)"},
      {"!x", "!x"},
      {"! x", "!x"},
      {"x in ()", "x in ()"},
      {"x in (a,,b)", "x in (,a,b)"},
      {"x in (,a)", "x in (,a)"},
      {"x=", "x="},
      {"x!=,y", "x!=,y"},
      {"in in (in, notin)", "in in (in,notin)"},
      {"x>5,x<10", "x>5,x<10"},
      {"example.com/app=web,app.kubernetes.io/name in (gatekeeper)",
       "app.kubernetes.io/name in (gatekeeper),example.com/app=web"},
      {"b=2,a!=3,a=1", "a=1,a!=3,b=2"},
      {"a=1,a=1", "a=1"},
      {"x\tin\n(a)", "x in (a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = ParseSelector(c.in);
    // A fatal assertion leaves the whole test, so rows after the first parse failure do not run;
    // it has to be fatal because the next lines dereference s.
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->String(), c.canonical);
    EXPECT_EQ(s->Empty(), std::string(c.canonical).empty());
    // The canonical text parses back to the same selector.
    auto again = ParseSelector(s->String());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *s);
  }
}

TEST(LabelSelectorTest, ReportsParseErrorsWithTheAPIServerTexts) {
  struct Case {
    // Owned strings, unlike the const char* in other tables, since some rows are built by
    // concatenation; a pointer into those temporaries would dangle once the table is initialised.
    std::string in;
    std::string error;
  };
  // The prefix tells where parsing stopped: x=a b fails after a complete requirement and gets the
  // bare message, while x in (a b) fails inside one and gets "unable to parse requirement". The
  // 64-character rows sit one above the limit of 63. One key can gather two complaints: a/ reports
  // both an empty name part and the pattern mismatch, joined by a semicolon.
  const Case cases[] = {
      {"x=a,", "found '', expected: identifier after ','"},
      {",x", "found ',', expected: !, identifier, or 'end of string'"},
      {"x=a b", "found 'b', expected: ',' or 'end of string'"},
      {"x in a", "unable to parse requirement: found 'a' expected: '('"},
      {"x in (a", "unable to parse requirement: found '', expected: ',' or ')'"},
      {"x in (a b)", "unable to parse requirement: found 'b', expected: ',' or ')'"},
      {"x in (=)", "unable to parse requirement: found '=', expected: ',', ')' or identifier"},
      {"x in (a,=)", "unable to parse requirement: found '=', expected: ',', or identifier"},
      {"x y", "unable to parse requirement: found 'y', expected: in, notin, =, ==, !=, gt, lt"},
      {"!", "unable to parse requirement: found '', expected: identifier"},
      {"!!x", "unable to parse requirement: found '!', expected: identifier"},
      {"x=(a)", "unable to parse requirement: found '(', expected: identifier"},
      {"-x", "unable to parse requirement: <nil>: Invalid value: \"-x\": name part " + kNameRegexError},
      {"x=-a", "unable to parse requirement: values[0][x]: Invalid value: \"-a\": " + kValueRegexError},
      {"x>a", "unable to parse requirement: values[0]: Invalid value: \"a\": for 'Gt', 'Lt' operators, the value "
              "must be an integer"},
      {std::string(64, 'k') + "=v",
       "unable to parse requirement: <nil>: Invalid value: \"" + std::string(64, 'k') +
           "\": name part must be no more than 63 characters"},
      {"x=" + std::string(64, 'v'), "unable to parse requirement: values[0][x]: Invalid value: \"" +
                                        std::string(64, 'v') + "\": must be no more than 63 characters"},
      {"Example.com/x", "unable to parse requirement: <nil>: Invalid value: \"Example.com/x\": prefix part " +
                            kSubdomainRegexError},
      {"/x", "unable to parse requirement: <nil>: Invalid value: \"/x\": prefix part must be non-empty"},
      {"a/", "unable to parse requirement: <nil>: Invalid value: \"a/\": name part must be non-empty; name part " +
                 kNameRegexError},
      {"a/b/c", "unable to parse requirement: <nil>: Invalid value: \"a/b/c\": a qualified name " + kNameRegexError +
                    " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = ParseSelector(c.in);
    ASSERT_FALSE(s.ok()) << s->String();
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(LabelSelectorTest, Matches) {
  // Holds a number for > and <, and a label present with an empty value, so that empty= (true) can
  // be told from missing= (false).
  const StringMap labels = {{"app", "web"}, {"tier", "front"}, {"n", "7"}, {"empty", ""}};
  struct Case {
    const char* selector;
    bool want;
  };
  // Negative operators accept an absent key: missing!=x and missing notin (x) are true, while
  // missing in (x) and missing<1 are false. Comparisons are strict, so with n at 7, n>7 fails and
  // n<8 holds. A value that is no integer, as in app>1, gives false and not an error. Commas mean
  // "and".
  const Case cases[] = {
      {"", true},
      {"app=web", true},
      {"app=db", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},
      {"app in (db,web)", true},
      {"app in (db)", false},
      {"missing in (x)", false},
      {"app notin (db)", true},
      {"app notin (web)", false},
      {"missing notin (x)", true},
      {"app", true},
      {"missing", false},
      {"!missing", true},
      {"!app", false},
      {"empty=", true},
      {"empty", true},
      {"missing=", false},
      {"n>5", true},
      {"n>7", false},
      {"n<8", true},
      {"app>1", false},
      {"missing<1", false},
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = ParseSelector(c.selector);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Matches(labels), c.want);
  }
  EXPECT_TRUE(LabelSelector::Everything().Matches({}));
}

TEST(LabelSelectorTest, RequiresExactMatch) {
  // A single allowed value counts as exact however it is written: a=1 and b in (2) both yield it.
  // Two candidates (c), an exclusion (d) and a key not mentioned (e) yield nullopt.
  auto s = ParseSelector("a=1,b in (2),c in (3,4),d!=5");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->RequiresExactMatch("a"), std::optional<std::string>("1"));
  EXPECT_EQ(s->RequiresExactMatch("b"), std::optional<std::string>("2"));
  EXPECT_EQ(s->RequiresExactMatch("c"), std::nullopt);
  EXPECT_EQ(s->RequiresExactMatch("d"), std::nullopt);
  EXPECT_EQ(s->RequiresExactMatch("e"), std::nullopt);
}

TEST(LabelSelectorTest, FromSet) {
  auto s = SelectorFromSet({{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->String(), "a=1,b=2");
  EXPECT_TRUE(SelectorFromSet({})->Empty());
  auto bad = SelectorFromSet({{"a", "-"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "values[0][a]: Invalid value: \"-\": " + kValueRegexError);
}

TEST(LabelSelectorTest, FromJSON) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  // Null, an empty object and empty or null members all give the empty selector. matchLabels
  // entries print as k=v, but In with the single value v stays k in (v). Both members are sorted
  // together, and two requirements on one key are both kept, as in app=gk,app.
  const Case cases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"matchLabels":{},"matchExpressions":[]})", ""},
      {R"({"matchLabels":null,"matchExpressions":null})", ""},
      {R"({"matchLabels":{"b":"2","a":"1"}})", "a=1,b=2"},
      {R"({"matchExpressions":[{"key":"z","operator":"NotIn","values":["y","x"]},
                               {"key":"a","operator":"Exists"},
                               {"key":"m","operator":"DoesNotExist","values":[]},
                               {"key":"k","operator":"In","values":["v"]}]})",
       "a,k in (v),!m,z notin (x,y)"},
      {R"({"matchLabels":{"app":"gk"},"matchExpressions":[{"key":"app","operator":"Exists"}]})", "app=gk,app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = SelectorFromJSON(Json::parse(c.json));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->String(), c.canonical);
  }
}

TEST(LabelSelectorTest, FromJSONErrors) {
  struct Case {
    const char* json;
    std::string error;
  };
  // Wrong JSON shapes start with "label selector" and may carry an indexed path such as
  // matchExpressions[0].key; broken label rules name key or values alone. An absent values list
  // and an empty one are both shown as null. When key and values are both bad, the two messages
  // are joined inside brackets.
  const Case cases[] = {
      {"[]", "label selector must be an object, got array"},
      {R"({"matchLabels":[]})", "label selector: matchLabels must be an object"},
      {R"({"matchLabels":{"a":1}})", "label selector: matchLabels[\"a\"] must be a string"},
      {R"({"matchExpressions":{}})", "label selector: matchExpressions must be a list"},
      {R"({"matchExpressions":[1]})", "label selector: matchExpressions[0] must be an object"},
      {R"({"matchExpressions":[{"key":1,"operator":"In"}]})",
       "label selector: matchExpressions[0].key must be a string"},
      {R"({"matchExpressions":[{"key":"a","operator":"In","values":"x"}]})",
       "label selector: matchExpressions[0].values must be a list"},
      {R"({"matchExpressions":[{"key":"a","operator":"In","values":[1]}]})",
       "label selector: matchExpressions[0].values must hold strings"},
      {R"({"matchExpressions":[{"key":"a","operator":"Foo"}]})", "\"Foo\" is not a valid label selector operator"},
      {R"({"matchExpressions":[{"key":"a","operator":"In"}]})",
       "values: Invalid value: null: for 'in', 'notin' operators, values set can't be empty"},
      {R"({"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]})",
       "values: Invalid value: [\"x\"]: values set must be empty for exists and does not exist"},
      {R"({"matchLabels":{"-a":"x"}})", "key: Invalid value: \"-a\": name part " + kNameRegexError},
      {R"({"matchExpressions":[{"key":"-a","operator":"NotIn","values":[]}]})",
       "[key: Invalid value: \"-a\": name part " + kNameRegexError +
           ", values: Invalid value: null: for 'in', 'notin' operators, values set can't be empty]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = SelectorFromJSON(Json::parse(c.json));
    ASSERT_FALSE(s.ok()) << s->String();
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(FieldSelectorTest, ParsesToCanonicalText) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  // A lone comma or = gives the empty selector, whereas a= keeps its key with an empty value.
  // Escapes must reappear in the canonical text: without the backslash in a\,b the second parse
  // would split the value at the comma.
  const Case cases[] = {
      {"", ""},
      {",", ""},
      {"=", ""},
      {"metadata.name=gk", "metadata.name=gk"},
      {"metadata.name==gk", "metadata.name=gk"},
      {"metadata.namespace!=kube-system,metadata.name=gk", "metadata.name=gk,metadata.namespace!=kube-system"},
      {"metadata.name=a\\,b\\=c\\\\d", "metadata.name=a\\,b\\=c\\\\d"},
      {"a=", "a="},
      {"a!=\\=b", "a!=\\=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = ParseFieldSelector(c.in);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->String(), c.canonical);
    auto again = ParseFieldSelector(s->String());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *s);
  }
  auto escaped = ParseFieldSelector("metadata.name=a\\,b");
  ASSERT_TRUE(escaped.ok());
  ASSERT_EQ(escaped->Requirements().size(), 1u);
  // The backslash belongs to the text form alone: the stored value is a,b, so comparisons use the
  // plain string.
  EXPECT_EQ(escaped->Requirements()[0].value, "a,b");
  EXPECT_EQ(escaped->RequiresExactMatch("metadata.name"), std::optional<std::string>("a,b"));
}

TEST(FieldSelectorTest, ReportsParseErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  // 61 is the character code of '='. In a!==b the operator != is taken first, leaving =b with a
  // bare = in the value. In a==,b the comma ends a valid term, and b is refused for having no
  // operator. The last row escapes a two-byte UTF-8 character and expects both bytes echoed.
  const Case cases[] = {
      {"a", "invalid selector: 'a'; can't understand 'a'"},
      {"x=1,a", "invalid selector: 'x=1,a'; can't understand 'a'"},
      {"a=b=c", "invalid field selector: unescaped character in value: 61"},
      {"a!==b", "invalid field selector: unescaped character in value: 61"},
      {"a==,b", "invalid selector: 'a==,b'; can't understand 'b'"},
      {"a=\\q", "invalid field selector: invalid escape sequence: \\q"},
      {"a=b\\", "invalid field selector: invalid escape sequence: \\"},
      {"a=\\\xc3\xa9", "invalid field selector: invalid escape sequence: \\\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = ParseFieldSelector(c.in);
    ASSERT_FALSE(s.ok()) << s->String();
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(FieldSelectorTest, MatchesObjectsAndGetters) {
  Object obj(Json::parse(R"({"metadata":{"name":"gk","namespace":"gatekeeper-system","generation":3},
                             "spec":{"paused":false}})"));
  struct Case {
    const char* selector;
    bool want;
  };
  // Numbers and booleans compare by their text, so generation 3 equals "3" and paused equals
  // "false". A path that leads nowhere reads as the empty string: spec.missing= and
  // spec.missing!=x hold, and so does metadata.name.deeper=, which steps below a string.
  const Case cases[] = {
      {"", true},
      {"metadata.name=gk", true},
      {"metadata.name=other", false},
      {"metadata.name!=other", true},
      {"metadata.name=gk,metadata.namespace=gatekeeper-system", true},
      {"metadata.name=gk,metadata.namespace!=gatekeeper-system", false},
      {"metadata.generation=3", true},
      {"spec.paused=false", true},
      {"spec.missing=", true},
      {"spec.missing!=x", true},
      {"spec.missing=x", false},
      {"metadata=x", false},
      {"metadata.name.deeper=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = ParseFieldSelector(c.selector);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Matches(obj), c.want);
  }
  auto s = ParseFieldSelector("metadata.name=gk");
  ASSERT_TRUE(s.ok());
  // Matching also works through a callback from field path to value, with no Object at hand;
  // nullopt for the requested field must not equal gk.
  EXPECT_TRUE(s->Matches([](std::string_view f) -> std::optional<std::string> {
    return f == "metadata.name" ? std::optional<std::string>("gk") : std::nullopt;
  }));
  EXPECT_FALSE(s->Matches([](std::string_view) -> std::optional<std::string> { return std::nullopt; }));
}

}  // namespace
}  // namespace kube
