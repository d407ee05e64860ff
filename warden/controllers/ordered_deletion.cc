/*
 * Builds the removal list from the embedded manifests and deletes such a list object by object.
 * buildResourcesForDelete filters by cluster version and sorts by rank; batchDelete keeps no order
 * of its own, so its caller must pass a list that is already sorted.
 */
#include "warden/controllers/ordered_deletion.h"

#include <algorithm>
#include <utility>

#include "warden/builtin_kinds.h"
#include "warden/controllers/assets/fatal.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/object_marks.h"
#include "warden/platform.h"

namespace warden::controllers {

using kube::Error;
using kube::GroupVersionKind;
using kube::Object;

int deleteOrderByKind(std::string_view kind) {
  struct Rank {
    std::string_view kind;
    int rank;
  };
  static constexpr Rank kRanks[] = {
      {"ValidatingWebhookConfiguration", 0},
      {"Deployment", 1},
      {"Service", 2},
      {"Secret", 3},
      {"ClusterRoleBinding", 4},
      {"RoleBinding", 5},
      {"ServiceAccount", 6},
      {"CustomResourceDefinition", 7},
      {"Namespace", 1000000},
  };
  for (const Rank& r : kRanks) {
    if (r.kind == kind) return r.rank;
  }
  // Kinds without a rank fall between the definitions and the namespace: a ClusterRole gets 500,
  // after 7 and before 1000000.
  return 500;
}

void sortForDelete(std::vector<Object>& objects) {
  std::sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) {
    return deleteOrderByKind(a.GetKind()) < deleteOrderByKind(b.GetKind());
  });
}

std::vector<Object> buildResourcesForDelete(std::string_view k8sVersion) {
  std::vector<assets::Predicate> predicates;
  // For v1.27.3 the predicate drops the pod security policy, while for v1.24.17 the list of
  // predicates stays empty.
  if (!isOlderThanK8s125(k8sVersion)) predicates.push_back(assets::ExcludeGVKPredicate(PodSecurityPolicyGVK()));
  auto objects = assets::DecodeManifests(predicates);
  // The dereference below relies on Fatalf not returning.
  if (!objects.ok()) assets::Fatalf("loading manifests: %v", objects.error());
  sortForDelete(*objects);
  return std::move(*objects);
}

Error batchDelete(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                  bool namespaceTerminating, const std::vector<Object>& objects) {
  for (const Object& obj : objects) {
    const std::string name = obj.GetName();
    const std::string ns = obj.GetNamespace();
    // The Namespace object itself has no namespace of its own, so this test does not skip it; it
    // is read like the cluster-scoped objects.
    if (ns == kGatekeeperNamespace && namespaceTerminating) {
      log.Info("skipped deletion on terminating or terminated namespace", {{"name", name}, {"namespace", ns}});
      continue;
    }
    const GroupVersionKind gvk = obj.GetGroupVersionKind();
    auto live = client.Get(ctx, gvk, ns, name);
    if (!live.ok()) {
      if (kube::IsNotFound(live.error())) continue;
      return live.error();
    }
    // The marker has to come from the live copy, as the manifest cannot tell who installed the
    // object in the cluster.
    if (!kvtManaged(&*live)) {
      log.Info("object not managed by ZARN", {{"name", name}, {"namespace", ns}});
      continue;
    }
    if (Error err = client.Delete(ctx, gvk, ns, name)) {
      // The object may vanish between the read and the delete, which is the result wanted.
      if (kube::IsNotFound(err)) continue;
      return err;
    }
    log.Info("object deleted", {{"name", name}, {"namespace", ns}});
  }
  return Error();
}

}  // namespace warden::controllers
