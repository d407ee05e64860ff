/*
 * Checks the condition predicates against a table of cases, and the JSON forms against exact text
 * and exact error messages. The reading tests cover both accepted input and input of the wrong
 * type, and a list is written and read back to show that the two directions agree. A last test
 * changes a copy and looks at the original.
 */
#include "warden/apis/clusters/v1alpha1/condition_types.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace warden::clusters {
namespace {

TEST(ConditionPredicatesTest, Table) {
  struct Case {
    const char* name;
    // An empty optional stands for the absent condition and becomes a null pointer in the loop.
    std::optional<Condition> c;
    // The status flags and severity flags are independent: "True" with "Warning" sets is_true and
    // is_warning. A status or severity outside the known spellings, such as "true" or "Critical",
    // sets none of its group.
    bool is_true, is_false, is_unknown, is_error, is_warning, is_info;
  } cases[] = {
      {"absent", std::nullopt, false, false, true, false, false, false},
      {"true", Condition{"A", "True", "", {}, "", ""}, true, false, false, true, false, false},
      {"false", Condition{"A", "False", "", {}, "", ""}, false, true, false, true, false, false},
      {"unknown", Condition{"A", "Unknown", "", {}, "", ""}, false, false, true, true, false, false},
      {"lower-case true", Condition{"A", "true", "", {}, "", ""}, false, false, false, true, false, false},
      {"warning", Condition{"A", "True", "Warning", {}, "", ""}, true, false, false, false, true, false},
      {"info", Condition{"A", "True", "Info", {}, "", ""}, true, false, false, false, false, true},
      {"other severity", Condition{"A", "True", "Critical", {}, "", ""}, true, false, false, false, false, false},
      {"lower-case info", Condition{"A", "True", "info", {}, "", ""}, true, false, false, false, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Condition* c = tc.c ? &*tc.c : nullptr;
    EXPECT_EQ(IsTrue(c), tc.is_true);
    EXPECT_EQ(IsFalse(c), tc.is_false);
    EXPECT_EQ(IsUnknown(c), tc.is_unknown);
    EXPECT_EQ(IsError(c), tc.is_error);
    EXPECT_EQ(IsWarning(c), tc.is_warning);
    EXPECT_EQ(IsInfo(c), tc.is_info);
  }
}

TEST(ConditionPredicatesTest, ReasonAndMessage) {
  EXPECT_EQ(GetReason(nullptr), "");
  EXPECT_EQ(GetMessage(nullptr), "");
  Condition c{"A", "False", "", {}, "Unhealthy", "gatekeeper deployment is not ready"};
  EXPECT_EQ(GetReason(&c), "Unhealthy");
  EXPECT_EQ(GetMessage(&c), "gatekeeper deployment is not ready");
}

TEST(ConditionJSONTest, Write) {
  Condition full{"Ready", "False", "Info", kube::Time::FromUnix(1714557600), "Unhealthy", "not ready"};
  // The whole text is compared, so this also fixes the key order, which is alphabetical and not
  // the order of the fields.
  EXPECT_EQ(full.ToJSON().dump(),
            R"({"lastTransitionTime":"2024-05-01T10:00:00Z","message":"not ready","reason":"Unhealthy","severity":"Info","status":"False","type":"Ready"})");
  Condition bare{"Ready", "Unknown", "", {}, "", ""};
  // A zero time is written as null, while the empty severity, reason and message leave no key
  // behind.
  EXPECT_EQ(bare.ToJSON().dump(), R"({"lastTransitionTime":null,"status":"Unknown","type":"Ready"})");
}

TEST(ConditionJSONTest, Read) {
  // The input has an unknown key, "extra", which must be ignored, and lacks three optional ones,
  // which must read as empty.
  auto c = Condition::FromJSON(nlohmann::json::parse(
      R"({"type":"Ready","status":"True","lastTransitionTime":"2024-05-01T10:00:00Z","extra":[1]})"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, (Condition{"Ready", "True", "", kube::Time::FromUnix(1714557600), "", ""}));
  EXPECT_TRUE(IsError(&*c));  // no "severity" key: error severity

  struct Case {
    const char* json;
    const char* want;
  } errors[] = {
      {R"({"type":1})", R"("type" must be a string)"},
      {R"({"severity":true})", R"("severity" must be a string)"},
      {R"({"lastTransitionTime":5})", R"("lastTransitionTime" must be a time text)"},
      {R"("x")", "condition must be an object"},
  };
  for (const Case& tc : errors) {
    SCOPED_TRACE(tc.json);
    auto r = Condition::FromJSON(nlohmann::json::parse(tc.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }
  auto bad_time = Condition::FromJSON(nlohmann::json::parse(R"({"lastTransitionTime":"yesterday"})"));
  ASSERT_FALSE(bad_time.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message comes from the time parser and is left open.
  EXPECT_EQ(bad_time.error().message().rfind("\"lastTransitionTime\": ", 0), 0u) << bad_time.error().message();
}

TEST(ConditionJSONTest, List) {
  // One element has only the required texts and the other has every text field set, so both
  // omitted and written keys make the round trip.
  Conditions list{{"A", "True", "", {}, "", ""}, {"B", "False", "Info", {}, "r", "m"}};
  auto back = ConditionsFromJSON(ConditionsToJSON(list));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
  EXPECT_EQ(ConditionsToJSON({}).dump(), "[]");
  EXPECT_TRUE(ConditionsFromJSON(nullptr)->empty());
  auto bad = ConditionsFromJSON(nlohmann::json::parse(R"([{"type":"A"},{"status":2}])"));
  ASSERT_FALSE(bad.ok());
  // The first element is valid and the second is not, which shows that the index in the message
  // counts from zero.
  EXPECT_EQ(bad.error().message(), R"(condition 1: "status" must be a string)");
}

TEST(ConditionDeepCopyTest, SharesNothing) {
  Conditions a{{"A", "True", "", {}, "", ""}};
  Conditions b = DeepCopy(a);
  b[0].Status = "False";
  EXPECT_EQ(a[0].Status, "True");
  Conditions c;
  DeepCopyInto(a, &c);
  EXPECT_EQ(c, a);
}

}  // namespace
}  // namespace warden::clusters
