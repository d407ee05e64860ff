/*
 * Checks the key lookup and the comparison under it with tables of small cases, including keys
 * that differ by case, punctuation or non-ASCII bytes.
 */
#include "kube/core/json_keys.h"

#include <string>

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(JsonKeysTest, FindKeyIgnoringCase) {
  // Parsed objects keep their keys in byte order, capitals first. So "SPEC" precedes "spec" and
  // would win if the exact key were not tried first, and "Spec" is found before "sPEC" although it
  // is written second.
  struct Case {
    const char* name;
    const char* obj;
    const char* key;
    const char* want;  // the found member as JSON text; nullptr for none
  } cases[] = {
      {"exact key", R"({"spec":1})", "spec", "1"},
      {"other case", R"({"SPEC":1})", "spec", "1"},
      {"mixed case both ways", R"({"ApiGroups":1})", "apiGROUPS", "1"},
      {"exact key wins over an earlier folded one", R"({"SPEC":1,"spec":2})", "spec", "2"},
      {"first folded key in key order", R"({"sPEC":2,"Spec":1})", "spec", "1"},
      {"JSON null is returned as it is", R"({"Spec":null})", "spec", "null"},
      {"missing", R"({"status":1})", "spec", nullptr},
      {"longer key", R"({"specs":1})", "spec", nullptr},
      {"other punctuation is not folded", R"({"a_b":1})", "a-b", nullptr},
      {"only ASCII letters fold", "{\"\xc3\x89t\xc3\xa9\":1}", "\xc3\xa9t\xc3\xa9", nullptr},
      {"empty key", R"({"":1})", "", "1"},
      {"empty object", "{}", "spec", nullptr},
      {"not an object: array", R"([{"spec":1}])", "spec", nullptr},
      {"not an object: string", R"("spec")", "spec", nullptr},
      {"not an object: null", "null", "spec", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const nlohmann::json obj = nlohmann::json::parse(tc.obj);
    const nlohmann::json* got = FindKeyIgnoringCase(obj, tc.key);
    if (tc.want == nullptr) {
      // The streamed dump is evaluated when the check fails, so a null `got` is not dereferenced.
      EXPECT_EQ(got, nullptr) << got->dump();
    } else {
      // ASSERT leaves the test on a null pointer, before the next check would dereference it.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->dump(), tc.want);
    }
  }
}

TEST(JsonKeysTest, EqualFoldASCII) {
  // std::string with an explicit length lets the last row hold a NUL byte, which must compare like
  // any other.
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"aBc", "AbC", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"a1", "A1", true},
      {"[", "{", false},  // 0x5b and 0x7b differ by the case bit but are not letters
      {std::string("a\0", 2), std::string("A\0", 2), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.a + " ~ " + tc.b);
    EXPECT_EQ(EqualFoldASCII(tc.a, tc.b), tc.want);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(EqualFoldASCII(tc.b, tc.a), tc.want);
  }
}

}  // namespace
}  // namespace kube
