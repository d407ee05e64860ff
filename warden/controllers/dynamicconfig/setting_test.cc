/*
 * Checks how Gatekeeper tuning moves from text to usable values. JSON is decoded into a
 * GatekeeperSetting, which is then flattened into a string map or converted into webhook rules,
 * while separate parsers turn single strings into an int32 or a failure policy. Decoding is
 * lenient about absent data but strict about JSON types. It judges neither range nor spelling, so
 * a policy of "ignore" decodes and flattens, and ParseFailurePolicy is what rejects it. A YAML
 * decoder for dependent images is tested on its own, and the tests share no state.
 */
#include "warden/controllers/dynamicconfig/setting.h"

#include <string>

#include <gtest/gtest.h>

#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/dynamicconfig/image.h"

namespace warden::dynamicconfig {
namespace {

TEST(DecodeGatekeeperSettingTest, Full) {
  auto s = DecodeGatekeeperSetting(R"({"gatekeeper":{
      "controllerManager":{"replicas":2,"limits":{"cpu":"2","memory":"1Gi"},"requests":{"cpu":"200m","memory":"512Mi"}},
      "audit":{"replicas":1,"limits":{"cpu":"500m"}},
      "validatingWebhook":{"failurePolicy":"Fail","timeoutSeconds":5,
        "rules":[{"apiGroups":["apps"],"apiVersions":["v1"],"operations":["CREATE","UPDATE"],"resources":["deployments"]},
                 null]}},
      "ignored":{"x":[1,2,3]}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  const Gatekeeper& g = s->Gatekeeper;
  EXPECT_EQ(g.ControllerManager.Replicas, 2);
  EXPECT_EQ(g.ControllerManager.Limits.Memory, "1Gi");
  EXPECT_EQ(g.ControllerManager.Requests.CPU, "200m");
  EXPECT_EQ(g.Audit.Limits.CPU, "500m");
  // The input gives the audit limits but no requests, and the absent object must equal a
  // default-built one rather than cause an error. The unknown top-level key "ignored" is likewise
  // passed over.
  EXPECT_EQ(g.Audit.Requests, ResourceRequirements{});
  EXPECT_EQ(g.ValidatingWebhook.FailurePolicy, "Fail");
  EXPECT_EQ(g.ValidatingWebhook.TimeoutSeconds, 5);
  ASSERT_EQ(g.ValidatingWebhook.Rules.size(), 2u);
  EXPECT_EQ(g.ValidatingWebhook.Rules[0],
            (Rule{{"apps"}, {"v1"}, {"CREATE", "UPDATE"}, {"deployments"}}));
  // A null list element keeps its place as an empty Rule, so the indexes of the decoded list still
  // match those of the JSON array.
  EXPECT_EQ(g.ValidatingWebhook.Rules[1], Rule{});
}

// Null and absent mean the same at every depth tried here: the field keeps its default. Key case
// does not matter either, as "Gatekeeper", "Audit" and "Replicas" reach the same fields as their
// lower-case forms.
TEST(DecodeGatekeeperSettingTest, Lenient) {
  struct Case {
    const char* text;
    GatekeeperSetting want;
  } cases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"gatekeeper":null})", {}},
      {R"({"gatekeeper":{"audit":{"replicas":null,"limits":null}}})", {}},
      {R"({"Gatekeeper":{"Audit":{"Replicas":4}}})", [] {
         // Starting from a default setting and changing one field makes the whole-struct
         // comparison below also prove that no other field was touched.
         GatekeeperSetting s;
         s.Gatekeeper.Audit.Replicas = 4;
         return s;
       }()},
      {R"({"gatekeeper":{"audit":{"replicas":-3}}})", [] {
         GatekeeperSetting s;
         // The sign is not checked while decoding; a negative count survives here and such values
         // are dropped only when the setting is flattened.
         s.Gatekeeper.Audit.Replicas = -3;
         return s;
       }()},
      {R"({"gatekeeper":{"validatingWebhook":{"rules":[{"resources":[null,"pods"]}]}}})", [] {
         GatekeeperSetting s;
         // Inside a string list null becomes an empty string instead of being removed, so "pods"
         // stays at index 1.
         s.Gatekeeper.ValidatingWebhook.Rules = {Rule{{}, {}, {}, {"", "pods"}}};
         return s;
       }()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto s = DecodeGatekeeperSetting(tc.text);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, tc.want);
  }
}

// A type mismatch is reported with its full path, list indexes included, and a bad root is called
// "setting". Integers are judged by how they are written: 2.0 and 1e3 fail although their values
// are whole, and the message prints them as 2 and 1000. 9223372036854775808 is one more than an
// int64 can hold. Syntax errors count columns from 1, so in {"gatekeeper":{}} x the stray x is
// column 19.
TEST(DecodeGatekeeperSettingTest, Errors) {
  struct Case {
    // An owning string, because the nesting case is built at run time by joining 2000 opening and
    // 2000 closing brackets, twice the permitted depth.
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"gatekeeper":{"controllerManager":{"replicas":1.5}}})",
       "gatekeeper.controllerManager.replicas: cannot read number 1.5 as an integer"},
      {R"({"gatekeeper":{"controllerManager":{"replicas":2.0}}})",
       "gatekeeper.controllerManager.replicas: cannot read number 2 as an integer"},
      {R"({"gatekeeper":{"audit":{"replicas":1e3}}})", "gatekeeper.audit.replicas: cannot read number 1000 as an integer"},
      {R"({"gatekeeper":{"audit":{"replicas":9223372036854775808}}})",
       "gatekeeper.audit.replicas: cannot read number 9223372036854775808 as an integer"},
      {R"({"gatekeeper":{"audit":{"replicas":"3"}}})", "gatekeeper.audit.replicas: cannot read string as an integer"},
      {R"({"gatekeeper":{"audit":{"limits":{"cpu":2}}}})", "gatekeeper.audit.limits.cpu: cannot read number 2 as a string"},
      {R"({"gatekeeper":{"validatingWebhook":{"failurePolicy":true}}})",
       "gatekeeper.validatingWebhook.failurePolicy: cannot read bool as a string"},
      {R"({"gatekeeper":{"validatingWebhook":{"rules":{}}}})",
       "gatekeeper.validatingWebhook.rules: cannot read object as a list of rules"},
      {R"({"gatekeeper":{"validatingWebhook":{"rules":[{"apiGroups":"apps"}]}}})",
       "gatekeeper.validatingWebhook.rules[0].apiGroups: cannot read string as a list of strings"},
      {R"({"gatekeeper":{"validatingWebhook":{"rules":[{"apiGroups":[1]}]}}})",
       "gatekeeper.validatingWebhook.rules[0].apiGroups[0]: cannot read number 1 as a string"},
      {R"({"gatekeeper":[]})", "gatekeeper: cannot read array as an object"},
      {R"("text")", "setting: cannot read string as an object"},
      {R"({"gatekeeper":{}} x)",
       "parse error at line 1, column 19: syntax error while parsing value - invalid literal; last read: '\"gatekeeper\":{}} x'; expected end of input"},
      {"{\"gatekeeper\":\"\xc3\"}",
       "parse error at line 1, column 17: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
       "last read: '\"\xc3\"'"},
      {std::string(2000, '[') + std::string(2000, ']'), "JSON nested deeper than 1000 levels"},
  };
  for (const Case& tc : cases) {
    // Cut to 80 characters so that the 4000-character nesting case does not flood a failure
    // report.
    SCOPED_TRACE(tc.text.substr(0, 80));
    auto s = DecodeGatekeeperSetting(tc.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), tc.want);
    // Syntax errors, type mismatches and excessive nesting all carry the same kind, so callers can
    // tell them apart only by message.
    EXPECT_EQ(s.error().kind(), kube::Error::Kind::kDecode);
  }
}

// Only set values get a key: empty strings and numbers of zero or below are left out, so replicas
// 0 with timeout -5 gives an empty map. What remains is copied unchecked, including the CPU text
// "abc" and 4294967296, which is too big for an int32. Webhook rules never appear in the map.
TEST(ConvertGatekeeperSettingToMapTest, Flattening) {
  struct Case {
    const char* text;
    SettingsMap want;
  } cases[] = {
      {"{}", {}},
      {R"({"gatekeeper":{"audit":{"limits":{"memory":"1Gi"}}}})", {{kAuditMemLimitKey, "1Gi"}}},
      {R"({"gatekeeper":{"controllerManager":{"replicas":0},"validatingWebhook":{"timeoutSeconds":-5}}})", {}},
      {R"({"gatekeeper":{"controllerManager":{"replicas":7,"limits":{"cpu":"abc"}},
          "audit":{"replicas":4294967296},"validatingWebhook":{"failurePolicy":"ignore","timeoutSeconds":30,
          "rules":[{"resources":["pods"]}]}}})",
       {{kManagerReplicaKey, "7"},
        {kManagerCPULimitKey, "abc"},
        {kAuditReplicaKey, "4294967296"},
        {kWebhookFailurePolicyKey, "ignore"},
        {kWebhookTimeoutKey, "30"}}},
      {R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"1","memory":"2"},"requests":{"cpu":"3","memory":"4"}},
          "audit":{"limits":{"cpu":"5","memory":"6"},"requests":{"cpu":"7","memory":"8"}}}})",
       {{kManagerCPULimitKey, "1"},
        {kManagerMemLimitKey, "2"},
        {kManagerCPUReqKey, "3"},
        {kManagerMemReqKey, "4"},
        {kAuditCPULimitKey, "5"},
        {kAuditMemLimitKey, "6"},
        {kAuditCPUReqKey, "7"},
        {kAuditMemReqKey, "8"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto s = DecodeGatekeeperSetting(tc.text);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(convertGatekeeperSettingToMap(&*s), tc.want);
  }
  // A null setting counts as an empty one here, unlike in readWebhookRulesFromPolicySetting, which
  // returns an error for it.
  EXPECT_TRUE(convertGatekeeperSettingToMap(nullptr).empty());
}

TEST(ValueParsersTest, Int32) {
  struct Case {
    const char* text;
    // The minimum is written as -2147483647 - 1 because C++ has no negative literals and
    // 2147483648 alone does not fit in an int32_t.
    int32_t want;
    // Empty means the parse must succeed; otherwise this is the exact message and want is not
    // looked at. Well-formed digits that are too large give a range error, even beyond 64 bits,
    // while blanks, underscores, fractions and hex prefixes give a syntax error. The input is
    // quoted with escapes, so a newline shows as a backslash and n.
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"3", 3, ""},
      {"+3", 3, ""},
      {"-5", -5, ""},
      {"007", 7, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"2147483648", 0, R"(parsing "2147483648": value out of range)"},
      {"-2147483649", 0, R"(parsing "-2147483649": value out of range)"},
      {"99999999999999999999999", 0, R"(parsing "99999999999999999999999": value out of range)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"-", 0, R"(parsing "-": invalid syntax)"},
      {" 3", 0, R"(parsing " 3": invalid syntax)"},
      {"3\n", 0, R"(parsing "3\n": invalid syntax)"},
      {"1.5", 0, R"(parsing "1.5": invalid syntax)"},
      {"1_000", 0, R"(parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(parsing "0x10": invalid syntax)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = ParseInt32(tc.text);
    if (*tc.err == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

// The match is exact: other letter case and surrounding blanks are refused, and so is the empty
// string.
TEST(ValueParsersTest, FailurePolicy) {
  EXPECT_EQ(*ParseFailurePolicy("Ignore"), "Ignore");
  EXPECT_EQ(*ParseFailurePolicy("Fail"), "Fail");
  for (const char* bad : {"ignore", "FAIL", "", " Fail", "Fail "}) {
    SCOPED_TRACE(bad);
    auto r = ParseFailurePolicy(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid FailurePolicyType");
  }
}

TEST(ReadWebhookRulesTest, Conversion) {
  auto none = readWebhookRulesFromPolicySetting(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "nil setting");

  GatekeeperSetting s;
  EXPECT_TRUE(readWebhookRulesFromPolicySetting(&s)->empty());
  s.Gatekeeper.ValidatingWebhook.Rules = {Rule{{"", "apps"}, {"v1"}, {"CREATE"}, {"pods", "deployments"}},
                                          Rule{{}, {}, {"*"}, {"*"}}};
  auto rules = readWebhookRulesFromPolicySetting(&s);
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 2u);
  // The field order differs between the types: operations come third in Rule but first here. The
  // lists are copied as they stand, so the empty API group is kept, and the last field stays
  // unset.
  EXPECT_EQ((*rules)[0], (RuleWithOperations{{"CREATE"}, {"", "apps"}, {"v1"}, {"pods", "deployments"}, std::nullopt}));
  // Empty lists stay empty and "*" is passed on without being expanded.
  EXPECT_EQ((*rules)[1], (RuleWithOperations{{"*"}, {}, {}, {"*"}, std::nullopt}));
}

// A missing key, a null value and an empty text all give an empty image without error. With
// several YAML documents only the first counts, so "a" wins over "b". A plain 12 is refused as a
// non-string rather than converted to text.
TEST(DecodeDependentImagesTest, Documents) {
  struct Case {
    const char* text;
    const char* want;
    const char* err;
  } cases[] = {
      {"gatekeeper: registry.example/gk@sha256:abc\nother: x\n", "registry.example/gk@sha256:abc", ""},
      {"other: x\n", "", ""},
      {"", "", ""},
      {"gatekeeper: ~\n", "", ""},
      {"gatekeeper: a\n---\ngatekeeper: b\n", "a", ""},
      {"- a\n- b\n", "", "dependent images: the document is not a mapping"},
      {"gatekeeper: 12\n", "", "dependent images: \"gatekeeper\" is not a string"},
      {"gatekeeper: [a]\n", "", "dependent images: \"gatekeeper\" is not a string"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = DecodeDependentImages(tc.text);
    if (*tc.err == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Gatekeeper, tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
  auto bad = DecodeDependentImages("gatekeeper: [unclosed\n");
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the line number and the parser's own wording are left open.
  EXPECT_EQ(bad.error().message().rfind("yaml: line ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace warden::dynamicconfig
