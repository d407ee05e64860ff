/*
 * Pins the JSON form of ExtensionIntegration and its list by comparing whole dumped strings and
 * exact error messages. Records are built in code and written out, or parsed from literals and
 * read, and one test feeds a decoded record through both directions. Further tests check that a
 * copy can change without touching its source, and that registration makes the group's kinds known
 * to a scheme. Each test builds its own records and scheme, so the tests can run in any order.
 */
#include "warden/apis/clusters/v1alpha1/extension_integration_types.h"

#include <gtest/gtest.h>

#include "kube/core/scheme.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"

namespace warden::clusters {
namespace {

TEST(ExtensionIntegrationTest, EmptyStatusIsAnEmptyRecord) {
  ExtensionIntegration e;
  // Unset type information, metadata and spec fields leave no key behind, while "spec" and
  // "status" are written even when they hold nothing.
  EXPECT_EQ(e.ToJSON().dump(), R"({"spec":{},"status":{}})");
}

TEST(ExtensionIntegrationTest, WriteFull) {
  // The namespace comes first and the name second; swapping them still compiles, and the GetName
  // and GetNamespace checks below would catch it.
  ExtensionIntegration e = ExtensionIntegration::New("halden-system-zarn", "policy-warden");
  e.Spec.ExtensionHealth = 2;
  e.Status.ApplicationVersion = "v3.19.1";
  // The empty strings in this positional list produce no keys in the expected text, so only the
  // type, status and time appear there.
  e.Status.ApplicationConditions = {{"Ready", "True", "", kube::Time::FromUnix(1714557600), "", ""}};
  // nlohmann::json sorts object keys by default, so the expected text is alphabetical and not in
  // the order of assignment: "lastTransitionTime" comes before "status" and "type".
  EXPECT_EQ(e.ToJSON().dump(),
            R"({"apiVersion":"clusters.zarn.halden.io/v1alpha1","kind":"ExtensionIntegration",)"
            R"("metadata":{"name":"policy-warden","namespace":"halden-system-zarn"},"spec":{"extensionHealth":2},)"
            R"("status":{"applicationConditions":[{"lastTransitionTime":"2024-05-01T10:00:00Z","status":"True","type":"Ready"}],)"
            R"("applicationVersion":"v3.19.1"}})");
  EXPECT_EQ(e.GetName(), "policy-warden");
  EXPECT_EQ(e.GetNamespace(), "halden-system-zarn");
  kube::Object o = e.ToObject();
  EXPECT_EQ(o.GetName(), "policy-warden");
  EXPECT_EQ(o.GetGroupVersionKind(), ExtensionIntegrationGVK());
}

TEST(ExtensionIntegrationTest, ReadKeepsMetadata) {
  auto j = nlohmann::json::parse(R"({"apiVersion":"clusters.zarn.halden.io/v1alpha1","kind":"ExtensionIntegration",
      "metadata":{"name":"policy-warden","resourceVersion":"7","labels":{"a":"b"}},
      "spec":{"extensionState":3,"future":true},
      "status":{"applicationConditions":[{"type":"Healthy","status":"Unknown","lastTransitionTime":null}]}})");
  auto e = ExtensionIntegration::FromJSON(j);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Spec.ExtensionState, 3);
  EXPECT_EQ(e->ObjectMeta["resourceVersion"], "7");
  ASSERT_EQ(e->Status.ApplicationConditions.size(), 1u);
  EXPECT_TRUE(e->Status.ApplicationConditions[0].LastTransitionTime.IsZero());
  // The second decode is compared with the first record, not with the input text, so the unknown
  // key "future" need only be tolerated on reading.
  auto back = ExtensionIntegration::FromJSON(e->ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *e);
}

TEST(ExtensionIntegrationTest, ReadErrors) {
  // The messages are matched in full. 4294967296 is 2^32, which would turn into a valid-looking 0
  // if it were cut to 32 bits before the range check.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([])", "ExtensionIntegration must be an object"},
      {R"({"metadata":"x"})", R"("metadata" must be an object)"},
      {R"({"spec":{"extensionHealth":4294967296}})", R"("extensionHealth" must be a 32-bit integer)"},
      {R"({"spec":{"extensionHealth":1.5}})", R"("extensionHealth" must be a 32-bit integer)"},
      {R"({"status":[]})", R"("status" must be an object)"},
      {R"({"status":{"applicationConditions":{}}})", R"("applicationConditions": conditions must be an array)"},
      {R"({"status":{"applicationVersion":3}})", R"("applicationVersion" must be a string)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto r = ExtensionIntegration::FromJSON(nlohmann::json::parse(tc.json));
    // A case that decodes by mistake ends the whole test here, before error() is called on a good
    // result; the cases after it do not run.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST(ExtensionIntegrationListTest, JSONAndAccessors) {
  ExtensionIntegrationList empty;
  EXPECT_EQ(empty.ToJSON().dump(), R"({"items":[]})");
  auto l = ExtensionIntegrationList::FromJSON(nlohmann::json::parse(
      R"({"kind":"ExtensionIntegrationList","metadata":{"continue":"c","remainingItemCount":4,"resourceVersion":"9","selfLink":"/x"},
          "items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})"));
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->GetContinue(), "c");
  // The count comes from the list metadata and is independent of Items, which holds two entries
  // here.
  EXPECT_EQ(l->GetRemainingItemCount(), 4);
  EXPECT_EQ(l->GetResourceVersion(), "9");
  EXPECT_EQ(l->GetSelfLink(), "/x");
  ASSERT_EQ(l->Items.size(), 2u);
  EXPECT_EQ(l->Items[1].GetName(), "b");
  // The first element is valid and the second is not, which shows that one bad item fails the
  // whole list and that the index in the message starts at 0.
  auto bad = ExtensionIntegrationList::FromJSON(nlohmann::json::parse(R"({"items":[{},{"spec":1}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(item 1: "spec" must be an object)");
}

TEST(ExtensionIntegrationTest, DeepCopySharesNothing) {
  ExtensionIntegration a = ExtensionIntegration::New("ns", "n");
  a.Status.ApplicationConditions = {{"Ready", "True", "", {}, "", ""}};
  ExtensionIntegration b = a.DeepCopy();
  // Both a nested vector element and the JSON metadata are changed in the copy, since either could
  // be shared if copying stopped at the top level.
  b.Status.ApplicationConditions[0].Status = "False";
  b.ObjectMeta["name"] = "m";
  EXPECT_EQ(a.Status.ApplicationConditions[0].Status, "True");
  EXPECT_EQ(a.GetName(), "n");
  EXPECT_EQ(a.DeepCopyObject().GetName(), "n");
}

TEST(AddToSchemeTest, RegistersKinds) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  const std::string group = "clusters.zarn.halden.io";
  for (const char* kind : {"ExtensionIntegration", "ExtensionIntegrationList", "ListOptions", "GetOptions",
                           "DeleteOptions", "CreateOptions", "UpdateOptions", "PatchOptions", "WatchEvent"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.Recognizes({group, "v1alpha1", kind}));
  }
  auto o = scheme.New(ExtensionIntegrationGVK());
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->GetAPIVersion(), "clusters.zarn.halden.io/v1alpha1");
  EXPECT_EQ(GetSchemeBuilder().GroupVersion.String(), "clusters.zarn.halden.io/v1alpha1");
}

}  // namespace
}  // namespace warden::clusters
