/*
 * Checks the JSON form of the intent types, their copies and their registration in a scheme. Most
 * tests build a value or parse a literal, run it through ToJSON or FromJSON, and compare the exact
 * text, fields or error message. The write tests also decode what they wrote and expect an equal
 * value, so a field handled in one direction only shows up. The tests share no state, and table
 * cases are traced by name or input.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kube/core/scheme.h"
#include "warden/apis/intents/v1alpha1/detachconfig_types.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/intent_types.h"
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"

namespace warden::intents {
namespace {

// A malformed literal throws from parse, so a typing mistake in a test is not mistaken for a
// decoding error of the type under test.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

// Output is compared as text. nlohmann::json keeps object keys sorted, so each expected string
// lists its keys alphabetically, whatever order ToJSON sets them in: "computedState" comes before
// "conditions".
TEST(OpaPolicyTest, Write) {
  struct Case {
    const char* name;
    OpaPolicy policy;
    const char* want;
  } cases[] = {
      {"empty", OpaPolicy{}, R"({"spec":{},"status":{}})"},
      {"policy", [] {
         OpaPolicy p;
         p.SetGroupVersionKind(OpaPolicyGVK());
         p.ObjectMeta["name"] = "deny-all";
         p.Spec.Policy = R"({"spec":{}})";
         return p;
       }(),
       R"({"apiVersion":"intents.zarn.halden.io/v1alpha1","kind":"OpaPolicy","metadata":{"name":"deny-all"},)"
       R"("spec":{"policy":"{\"spec\":{}}"},"status":{}})"},
      {"status", [] {
         OpaPolicy p;
         p.Status.ComputedState = kOpaPolicyStateEnforced;
         p.Status.ObservedGeneration = 4;
         // The first condition leaves severity, reason, message and time empty: the three texts
         // are left out of the output, but the time is still written, as null. The second fills
         // every field, and 1714557600 seconds becomes 2024-05-01T10:00:00Z.
         p.Status.Conditions = {{"Ready", "True", "", "", "", kube::Time()},
                                {"Synced", "False", "Info", "Why", "msg", kube::Time::FromUnix(1714557600)}};
         return p;
       }(),
       R"({"spec":{},"status":{"computedState":"Enforced","conditions":[{"lastUpdateTime":null,"status":"True",)"
       R"("type":"Ready"},{"lastUpdateTime":"2024-05-01T10:00:00Z","message":"msg","reason":"Why","severity":"Info",)"
       R"("status":"False","type":"Synced"}],"observedGeneration":4}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.policy.ToJSON().dump(), tc.want);
    auto back = OpaPolicy::FromJSON(tc.policy.ToJSON());
    // An ASSERT rather than an EXPECT, because the next line reads the decoded value. A failure
    // here ends the whole test, so later cases do not run.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, tc.policy);
  }
}

// An unknown member of the spec is ignored and a missing "policy" is no error; the text just stays
// empty.
TEST(OpaPolicyTest, NoPolicyKeyReadsEmpty) {
  auto p = OpaPolicy::FromJSON(J(R"({"apiVersion":"intents.zarn.halden.io/v1alpha1","kind":"OpaPolicy",
      "metadata":{"name":"p","resourceVersion":"3"},"spec":{"other":1}})"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Spec.Policy, "");
  EXPECT_EQ(p->GetName(), "p");
  EXPECT_EQ(p->GetObjectKind(), OpaPolicyGVK());
  EXPECT_EQ(p->ToObject().GetResourceVersion(), "3");
}

// Each case breaks one member, and the message must name it. 18446744073709551615 is the largest
// unsigned 64-bit value, so it is an integer but does not fit the signed field. Conditions are
// counted from zero: the first one, with only a type, decodes, and the bad time in the second is
// reported as condition 1.
TEST(OpaPolicyTest, ReadErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([])", "OpaPolicy must be an object"},
      {R"({"metadata":[]})", R"("metadata" must be an object)"},
      {R"({"spec":{"policy":{}}})", R"("policy" must be a string)"},
      {R"({"spec":"x"})", R"("spec" must be an object)"},
      {R"({"status":{"observedGeneration":"1"}})", R"("observedGeneration" must be a 64-bit integer)"},
      {R"({"status":{"observedGeneration":18446744073709551615}})", R"("observedGeneration" must be a 64-bit integer)"},
      {R"({"status":{"conditions":[{"type":"A"},{"lastUpdateTime":"yesterday"}]}})",
       R"(condition 1: "lastUpdateTime": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse)"},
      {R"({"status":{"conditions":{}}})", R"("conditions" must be an array)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto r = OpaPolicy::FromJSON(J(tc.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

// An empty list still writes "items":[], unlike the optional fields of the objects, which vanish
// when empty. The items in the input carry no kind of their own and still decode.
TEST(OpaPolicyListTest, JSONAndAccessors) {
  EXPECT_EQ(OpaPolicyList{}.ToJSON().dump(), R"({"items":[]})");
  auto l = OpaPolicyList::FromJSON(J(R"({"kind":"OpaPolicyList","metadata":{"continue":"c","remainingItemCount":2,
      "resourceVersion":"9","selfLink":"/s"},"items":[{"metadata":{"name":"a"}},{"spec":{"policy":"x"}}]})"));
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->GetContinue(), "c");
  EXPECT_EQ(l->GetRemainingItemCount(), 2);
  EXPECT_EQ(l->GetResourceVersion(), "9");
  EXPECT_EQ(l->GetSelfLink(), "/s");
  ASSERT_EQ(l->Items.size(), 2u);
  EXPECT_EQ(l->Items[0].GetName(), "a");
  EXPECT_EQ(l->Items[1].Spec.Policy, "x");
  // The empty first item is valid, so the error has to carry index 1, the position of the item
  // whose spec is an array.
  auto bad = OpaPolicyList::FromJSON(J(R"({"items":[{},{"spec":[]}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(item 1: "spec" must be an object)");
  auto notList = OpaPolicyList::FromJSON(J("3"));
  ASSERT_FALSE(notList.ok());
  EXPECT_EQ(notList.error().message(), "OpaPolicyList must be an object");
}

// The field is called ExtensionStatuses but its JSON key is the singular "extensionStatus". Other
// spellings are skipped as unknown members, so decoding succeeds with no entries; only the entry
// count can reveal a changed key.
TEST(DetachConfigTest, StatusTravelsUnderExtensionStatus) {
  struct Case {
    const char* name;
    const char* status;
    size_t entries;
  } cases[] = {
      {"singular key", R"({"extensionStatus":[{"name":"policy-warden","status":"Succeeded"},{"name":"x"}]})", 2},
      {"plural key", R"({"extensionStatuses":[{"name":"policy-warden","status":"Succeeded"}]})", 0},
      {"other key", R"({"extensions":[{"name":"policy-warden"}]})", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::json j = {{"status", J(tc.status)}};
    auto d = DetachConfig::FromJSON(j);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Status.ExtensionStatuses.size(), tc.entries);
  }
}

// Covers the optional parts of nested entries: the first extension has an empty config and the
// second status an empty message, and neither key appears in the output. Entries keep their order,
// and two statuses may carry the same name.
TEST(DetachConfigTest, Write) {
  DetachConfig d;
  d.SetGroupVersionKind(DetachConfigGVK());
  d.ObjectMeta["name"] = "detach";
  d.Spec.ClusterUID = "uid-1";
  d.Spec.Extensions = {{"policy-warden", {}}, {"other", {{"k", "v"}}}};
  d.Status.ExtensionStatuses = {{"policy-warden", kDetachStatusUnspecified, "status initialized"},
                                {"policy-warden", kDetachStatusSucceeded, ""}};
  EXPECT_EQ(d.ToJSON().dump(),
            R"({"apiVersion":"intents.zarn.halden.io/v1alpha1","kind":"DetachConfig","metadata":{"name":"detach"},)"
            R"("spec":{"clusterUID":"uid-1","extensions":[{"name":"policy-warden"},{"config":{"k":"v"},"name":"other"}]},)"
            R"("status":{"extensionStatus":[{"message":"status initialized","name":"policy-warden","status":"Unspecified"},)"
            R"({"name":"policy-warden","status":"Succeeded"}]}})");
  auto back = DetachConfig::FromJSON(d.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(DetachConfig{}.ToJSON().dump(), R"({"spec":{},"status":{}})");
}

// Errors inside an array name the array and the index. In the second case the first extension is
// fine and the number 3 is not an object, which gives "extensions"[1]. The config case goes one
// level deeper and names both the key and the map holding it.
TEST(DetachConfigTest, ReadErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"spec":{"extensions":{}}})", R"("extensions" must be an array)"},
      {R"({"spec":{"extensions":[{"name":"a"},3]}})", R"("extensions"[1]: extension must be an object)"},
      {R"({"spec":{"extensions":[{"config":{"a":1}}]}})", R"("extensions"[0]: "a" of "config" must be a string)"},
      {R"({"spec":{"clusterUID":7}})", R"("clusterUID" must be a string)"},
      {R"({"status":{"extensionStatus":[{"status":false}]}})", R"("extensionStatus"[0]: "status" must be a string)"},
      {R"({"status":1})", R"("status" must be an object)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto r = DetachConfig::FromJSON(J(tc.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

// Changes a copy at several depths (metadata, a map inside a vector element, a string inside
// another) and checks that the source keeps its values. Storage shared at one of these levels
// would let the change show through.
TEST(DeepCopyTest, SharesNothing) {
  DetachConfig a;
  a.ObjectMeta["name"] = "n";
  a.Spec.Extensions = {{"policy-warden", {{"k", "v"}}}};
  a.Status.ExtensionStatuses = {{"policy-warden", "Failed", "boom"}};
  DetachConfig b = a.DeepCopy();
  b.ObjectMeta["name"] = "m";
  b.Spec.Extensions[0].Config["k"] = "w";
  b.Status.ExtensionStatuses[0].Message = "";
  EXPECT_EQ(a.GetName(), "n");
  EXPECT_EQ(a.Spec.Extensions[0].Config.at("k"), "v");
  EXPECT_EQ(a.Status.ExtensionStatuses[0].Message, "boom");

  DetachConfig into;
  a.DeepCopyInto(&into);
  EXPECT_EQ(into, a);
  EXPECT_EQ(a.DeepCopyObject().GetName(), "n");

  // The free function DeepCopy takes a pointer: null gives null, and otherwise the caller owns a
  // new object through the unique_ptr.
  const OpaPolicy* absent = nullptr;
  EXPECT_EQ(DeepCopy(absent), nullptr);
  OpaPolicy p;
  p.Spec.Policy = "x";
  std::unique_ptr<OpaPolicy> c = DeepCopy(&p);
  ASSERT_NE(c, nullptr);
  c->Spec.Policy = "y";
  EXPECT_EQ(p.Spec.Policy, "x");

  OpaPolicyList l;
  l.Items.push_back(p);
  OpaPolicyList m = l.DeepCopy();
  m.Items[0].Spec.Policy = "z";
  EXPECT_EQ(l.Items[0].Spec.Policy, "x");
}

// A kind without a type of its own decodes through Intent, which keeps spec and status as they
// came: the numeric phase is written back as 3. The spec must still be an object, so [] fails.
TEST(IntentTest, OtherKindsDecodeAnyObject) {
  auto i = Intent::FromJSON(J(R"({"apiVersion":"intents.zarn.halden.io/v1alpha1","kind":"Backup",
      "metadata":{"name":"b"},"spec":{"schedule":"@daily","targets":[1,2]},"status":{"phase":3}})"));
  ASSERT_TRUE(i.ok()) << i.error().message();
  EXPECT_EQ(i->Kind, "Backup");
  EXPECT_EQ(i->Spec.Fields["schedule"], "@daily");
  EXPECT_EQ(i->ToJSON()["status"].dump(), R"({"phase":3})");
  auto bad = Intent::FromJSON(J(R"({"spec":[]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "record must be an object");
}

TEST(AddToSchemeTest, RegistersAllKinds) {
  kube::Scheme scheme;
  // AddToScheme returns an error that converts to true on failure, so false here means that
  // registration worked.
  ASSERT_FALSE(AddToScheme(scheme));
  const std::string group = "intents.zarn.halden.io";
  EXPECT_EQ(GetSchemeBuilder().steps.size(), 32u);
  EXPECT_EQ(GetSchemeBuilder().GroupVersion.String(), "intents.zarn.halden.io/v1alpha1");
  // Counts only this group's kinds, as the scheme may list others. The expected total is (32 + 7)
  // * 2 = 78, so adding a kind means changing both this sum and the step count above.
  int kinds = 0;
  for (const kube::GroupVersionKind& gvk : scheme.AllKnownTypes()) {
    if (gvk.group == group) ++kinds;
  }
  // 32 kinds and 7 option kinds, each paired with its list kind by the scheme.
  EXPECT_EQ(kinds, (32 + 7) * 2);
  for (std::string kind : {"OpaPolicy", "OpaPolicyList", "DetachConfig", "DetachConfigList", "Counter",
                           "CounterList", "ClusterAccessBinding", "ListOptions", "WatchEvent"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.Recognizes({group, "v1alpha1", kind}));
  }
  auto o = scheme.New(OpaPolicyGVK());
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->GetKind(), "OpaPolicy");
  EXPECT_EQ(OpaPolicyListGVK().kind, "OpaPolicyList");
  EXPECT_EQ(DetachConfigListGVK().kind, "DetachConfigList");
}

}  // namespace
}  // namespace warden::intents
