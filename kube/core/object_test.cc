/*
 * Pins down how JSON-backed objects, version identifiers and the kind registry behave through
 * their public calls. Object::Parse refuses text whose root, kind, apiVersion or metadata has the
 * wrong JSON type, while the accessors read an oddly shaped object as if the field were missing.
 * The scheme cases register kinds first, then look them up and build an object from one. Tests
 * share no state, so they can run in any order.
 */
#include "kube/core/object.h"

#include <gtest/gtest.h>

#include "kube/core/scheme.h"

namespace kube {
namespace {

TEST(ObjectTest, AccessorsReadAndWriteMetadata) {
  // Two entries have the wrong type on purpose: the label "bad" is a number and the second owner
  // reference is a plain string. Parsing still succeeds, and the getters below drop just those
  // entries.
  auto o = Object::Parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"gk","namespace":"gatekeeper-system","resourceVersion":"12","uid":"u1","generation":3,
    "labels":{"a":"1","bad":5},"annotations":{"zarn.halden.io/managed":"true"},
    "deletionTimestamp":"2024-05-01T10:00:00Z",
    "ownerReferences":[{"apiVersion":"v1","kind":"X","name":"n","uid":"u","controller":true},"junk"]}})");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->GetGroupVersionKind(), (GroupVersionKind{"apps", "v1", "Deployment"}));
  EXPECT_EQ(o->GetName(), "gk");
  EXPECT_EQ(o->GetNamespace(), "gatekeeper-system");
  EXPECT_EQ(o->GetResourceVersion(), "12");
  EXPECT_EQ(o->GetUID(), "u1");
  EXPECT_EQ(o->GetGeneration(), 3);
  EXPECT_EQ(o->GetLabels(), (StringMap{{"a", "1"}}));
  EXPECT_TRUE(o->HasAnnotation("zarn.halden.io/managed"));
  EXPECT_EQ(o->GetDeletionTimestamp().String(), "2024-05-01T10:00:00Z");
  auto refs = o->GetOwnerReferences();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].controller, std::optional<bool>(true));
  // An absent blockOwnerDeletion stays distinct from an explicit false, hence nullopt.
  EXPECT_EQ(refs[0].block_owner_deletion, std::nullopt);

  o->SetOwnerReferences({});
  // Setting an empty list removes the key instead of leaving an empty array behind.
  EXPECT_FALSE(o->json()["metadata"].contains("ownerReferences"));
  o->SetLabel("b", "2");
  EXPECT_EQ(o->GetLabel("b"), std::optional<std::string>("2"));
  EXPECT_EQ(ObjectKey(*o), "gatekeeper-system/gk");
}

TEST(ObjectTest, CopiesShareNothing) {
  Object a(Json{{"kind", "ConfigMap"}, {"data", {{"k", "v"}}}});
  Object b = a;
  // One nested edit and one setter call: a shallow copy would let the first reach `a` through the
  // shared "data" object.
  b.json()["data"]["k"] = "changed";
  b.SetName("b");
  EXPECT_EQ(a.json()["data"]["k"], "v");
  EXPECT_EQ(a.GetName(), "");
}

TEST(ObjectTest, BadDocumentsAreErrors) {
  const char* bad[] = {"", "[]", "{", "{\"kind\":5}", "{\"apiVersion\":[]}", "{\"metadata\":\"x\"}", "nul"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto o = Object::Parse(text);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().kind(), Error::Kind::kDecode);
  }
  // With the enclosing object, this nests 100001 levels and must give an error rather than exhaust
  // the stack. The text further down nests 998 arrays in one object, 999 levels, and stays within
  // the limit.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto too_deep = Object::Parse(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "decoding object: nesting exceeds 1000 levels");
  std::string fine = "{\"a\":" + std::string(998, '[') + std::string(998, ']') + "}";
  EXPECT_TRUE(Object::Parse(fine).ok());
  // Accessors survive odd shapes without throwing.
  Object odd(Json{{"metadata", {{"labels", "x"}, {"name", 3}, {"generation", "7"}}}});
  EXPECT_EQ(odd.GetName(), "");
  EXPECT_TRUE(odd.GetLabels().empty());
  EXPECT_EQ(odd.GetGeneration(), 0);
  // The string stored under "labels" gives way to a fresh map, so the new label is the sole entry.
  odd.SetLabel("k", "v");
  EXPECT_EQ(odd.GetLabels(), (StringMap{{"k", "v"}}));
}

TEST(GroupVersionTest, ParsesAPIVersions) {
  EXPECT_EQ(GroupVersion::Parse("v1"), (GroupVersion{"", "v1"}));
  EXPECT_EQ(GroupVersion::Parse("apps/v1"), (GroupVersion{"apps", "v1"}));
  EXPECT_EQ(GroupVersion::Parse(""), (GroupVersion{"", ""}));
  // More than one slash leaves the version empty; Parse has no error result to report it with.
  EXPECT_EQ(GroupVersion::Parse("a/b/c").version, "");
  EXPECT_EQ((GroupVersionResource{"apps", "v1", "deployments"}).String(), "apps/v1, Resource=deployments");
  EXPECT_EQ((GroupResource{"", "pods"}).String(), "pods");
}

TEST(GroupVersionKindTest, ListKinds) {
  const GroupVersionKind deployment{"apps", "v1", "Deployment"};
  EXPECT_EQ(deployment.ListGVK(), (GroupVersionKind{"apps", "v1", "DeploymentList"}));
  EXPECT_TRUE(deployment.ListGVK().IsList());
  EXPECT_EQ(deployment.ListGVK().ItemGVK(), deployment);
  EXPECT_FALSE(deployment.IsList());
  EXPECT_EQ(deployment.ItemGVK(), deployment);
  // "List" alone names no item kind.
  EXPECT_FALSE((GroupVersionKind{"", "v1", "List"}).IsList());
}

TEST(SchemeTest, KnowsRegisteredKindsAndTheirLists) {
  Scheme s;
  ASSERT_TRUE(AddBuiltinKindsToScheme(s).ok());
  EXPECT_TRUE(s.Recognizes({"apps", "v1", "Deployment"}));
  EXPECT_TRUE(s.Recognizes({"apps", "v1", "DeploymentList"}));
  EXPECT_TRUE(s.Recognizes({"policy", "v1beta1", "PodSecurityPolicy"}));
  // Must run before AddAPIExtensionsToScheme, since it shows that the built-in set lacks this
  // kind.
  EXPECT_FALSE(s.Recognizes({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}));
  ASSERT_TRUE(AddAPIExtensionsToScheme(s).ok());
  EXPECT_TRUE(s.Recognizes({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}));

  auto o = s.New({"", "v1", "Namespace"});
  ASSERT_TRUE(o.ok());
  // The empty group is written without a slash: "v1", not "/v1".
  EXPECT_EQ(o->GetAPIVersion(), "v1");
  EXPECT_EQ(o->GetKind(), "Namespace");
  auto missing = s.New({"example.com", "v1", "Widget"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "no kind \"Widget\" is registered for version \"example.com/v1\" in scheme \"policy-warden\"");
}

}  // namespace
}  // namespace kube
