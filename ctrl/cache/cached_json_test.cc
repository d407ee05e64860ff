/*
 * Checks the decoder against nlohmann's parser, which serves as the reference: accepted texts must
 * give an equal document with equal value types. Malformed texts and nesting beyond the limit must
 * give nullopt instead.
 */
#include "ctrl/cache/cached_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ctrl {
namespace {

using kube::Json;

// The same document and the same value types as nlohmann's parser.
void ExpectSameAsNlohmann(const std::string& text) {
  SCOPED_TRACE(text);
  std::optional<Json> got = DecodeCachedJSON(text);
  // A fatal assertion leaves only this helper, so the dereferences below are guarded while the
  // caller's loop goes on to its next text.
  ASSERT_TRUE(got.has_value());
  Json want = Json::parse(text);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->dump(), want.dump());
  // Value types, all the way down (== takes 1 and 1.0 and -0 and 0 as equal).
  std::vector<std::pair<const Json*, const Json*>> todo{{&*got, &want}};
  // Walks both documents in step with an explicit stack of pointer pairs. The pointers stay valid
  // because neither document changes during the walk.
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    ASSERT_EQ(a->type(), b->type()) << a->dump();
    if (a->is_object()) {
      for (auto it = a->begin(); it != a->end(); ++it) todo.emplace_back(&*it, &b->at(it.key()));
    } else if (a->is_array()) {
      for (size_t i = 0; i < a->size(); ++i) todo.emplace_back(&(*a)[i], &(*b)[i]);
    }
  }
}

TEST(CachedJSONTest, DecodesAsNlohmannDoes) {
  // The long integers sit on both sides of the 64-bit limits, where the type switches from integer
  // to floating. The text with keys b, a, b covers unsorted and repeated keys.
  for (const char* text : {
           R"({"apiVersion":"v1","kind":"Namespace","metadata":{"labels":{"a":"b"},"name":"x"},"spec":{}})",
           R"({"a":[1,-1,0,-0,1.5,-2.5e3,1E2,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
           R"({"s":"quote \" backslash \\ slash \/ \b\f\n\r\t \u0001 \u00e9 \u20ac \ud83d\ude00 ü €"})",
           R"({"t":true,"f":false,"n":null,"e":{},"ea":[],"nested":[[[{"x":[{}]}]]]})",
           " \n\t{ \"b\" : 1 , \"a\" : [ 2 , 3 ] } \r\n",
           R"({"b":1,"a":2,"b":3})",
           R"("just a string")",
           "42",
           "[]",
       }) {
    ExpectSameAsNlohmann(text);
  }
}

TEST(CachedJSONTest, RefusesWhatIsNotJSON) {
  // "01" and "{} {}" begin with a complete value and fail only because of what is left after it.
  for (const char* text : {"", "{", "}", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "[1 2]", "01", "1.", ".5",
                           "1e", "-", "tru", "nul", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
                           "{} {}", "\"a\x01b\"", "{a:1}", "'a'", "NaN", "+1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeCachedJSON(text).has_value());
  }
}

TEST(CachedJSONTest, RefusesDeepNesting) {
  // The brackets are balanced, so depth alone causes the refusal; 200 levels stay under the limit
  // of 256.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(DecodeCachedJSON(deep).has_value());
  std::string fine(200, '[');
  fine += std::string(200, ']');
  EXPECT_TRUE(DecodeCachedJSON(fine).has_value());
}

}  // namespace
}  // namespace ctrl
