// The removal list and its order; the deletions themselves run against
// kubesim (helper_kubesim_test.cc).
#include "warden/controllers/ordered_deletion.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "warden/platform.h"

namespace warden::controllers {
namespace {

using kube::Object;

// The result points into objs, so it is valid only while that vector lives unchanged; it is null
// when nothing matches.
const Object* Find(const std::vector<Object>& objs, std::string_view kind, std::string_view name) {
  for (const Object& o : objs) {
    if (o.GetKind() == kind && o.GetName() == name) return &o;
  }
  return nullptr;
}

TEST(DeleteOrderTest, Ranks) {
  struct Case {
    const char* kind;
    int rank;
  };
  // The last three rows are not in the rank table and must get the default, the empty kind
  // included.
  const Case cases[] = {
      {"ValidatingWebhookConfiguration", 0}, {"Deployment", 1}, {"Service", 2}, {"Secret", 3},
      {"ClusterRoleBinding", 4}, {"RoleBinding", 5}, {"ServiceAccount", 6}, {"CustomResourceDefinition", 7},
      {"Namespace", 1000000}, {"ClusterRole", 500}, {"MutatingWebhookConfiguration", 500}, {"", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(deleteOrderByKind(c.kind), c.rank);
  }
}

TEST(DeleteOrderTest, RemovalListInDeletionOrder) {
  struct Case {
    const char* version;
    // A multiset compares without regard to order, which the unstable sort leaves open for equal
    // ranks, yet still counts duplicates.
    std::multiset<std::string> any_order;  // kinds of rank 500
  };
  const Case cases[] = {
      {"v1.24.17", {"ClusterRole", "Role", "PodSecurityPolicy", "PodDisruptionBudget", "MutatingWebhookConfiguration",
                    "ResourceQuota"}},
      {"v1.27.3", {"ClusterRole", "Role", "PodDisruptionBudget", "MutatingWebhookConfiguration", "ResourceQuota"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto objs = buildResourcesForDelete(c.version);
    // The 24 are nine objects of rank 0 to 6, fourteen custom resource definitions and the
    // namespace. With six further kinds v1.24.17 gives 30 objects, and with five v1.27.3 gives 29.
    ASSERT_EQ(objs.size(), 24 + c.any_order.size());
    std::vector<std::string> head;
    // Ten entries cover ranks 0 to 6 and the first definition, so the step from one rank to the
    // next is checked too.
    for (size_t i = 0; i < 10; ++i) head.push_back(objs[i].GetKind());
    EXPECT_THAT(head, ::testing::ElementsAre("ValidatingWebhookConfiguration", "Deployment", "Deployment", "Service",
                                             "Secret", "Secret", "ClusterRoleBinding", "RoleBinding",
                                             "ServiceAccount", "CustomResourceDefinition"));
    for (size_t i = 9; i < 23; ++i) EXPECT_EQ(objs[i].GetKind(), "CustomResourceDefinition");
    std::multiset<std::string> middle;
    // The bound leaves out the last element, the namespace: with 30 objects the loop reads indexes
    // 23 to 28, six kinds.
    for (size_t i = 23; i + 1 < objs.size(); ++i) middle.insert(objs[i].GetKind());
    EXPECT_EQ(middle, c.any_order);
    EXPECT_EQ(objs.back().GetKind(), "Namespace");
    // Untyped and untuned: the manifest's own content.
    const Object* d = Find(objs, "Deployment", "gatekeeper-audit");
    // The assertion ends the test on a null result, before the next line dereferences it.
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->GetAnnotation(kHashAnnotation).has_value());
  }
}

}  // namespace
}  // namespace warden::controllers
