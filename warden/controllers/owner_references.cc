/*
 * Covers both ends of the owner link: reading the reference from the Extension object, and
 * clearing references on the installed objects. Stripping goes through the typed manifests only to
 * learn which objects to look up; the change is made on the live copies. An error ends the pass
 * with the earlier objects already written, and a repeated call starts again from the first.
 */
#include "warden/controllers/owner_references.h"

#include <string>
#include <vector>

#include "kube/core/format.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/namespace_state.h"
#include "warden/controllers/object_marks.h"
#include "warden/platform.h"

namespace warden::controllers {

using kube::Error;
using kube::Object;

const kube::GroupVersionKind& ExtensionGVK() {
  static const kube::GroupVersionKind gvk{kClustersGroup, "v1alpha1", "Extension"};
  return gvk;
}

Error resolveExtensionOwner(const kube::Context& ctx, kube::Reader& reader, kube::OwnerReference& ownerRef) {
  auto got = reader.Get(ctx, ExtensionGVK(), kPlatformNamespace, kOperatorName);
  if (!got.ok()) {
    // Cleared so that a value left from an earlier call cannot be mistaken for the current owner.
    ownerRef = {};
    return kube::Errorf("resolving gatekeeperExtension: %v: %w",
                        std::string(kPlatformNamespace) + "/" + kOperatorName, got.error());
  }
  std::vector<kube::OwnerReference> refs = got->GetOwnerReferences();
  ownerRef = refs.size() == 1 ? refs.front() : kube::OwnerReference{};
  return Error();
}

Error unsetOwnerReferences(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                           std::string_view k8sVersion, const kube::Scheme& scheme) {
  std::vector<Object> objects = getManifests(scheme);
  // Asked once, so the one answer holds for the whole loop. With an empty ns, a read error names
  // the namespace as "/gatekeeper-system".
  auto terminating = isNamespaceTerminating(ctx, client, "", kGatekeeperNamespace);
  if (!terminating.ok()) return terminating.error();
  const bool older = isOlderThanK8s125(k8sVersion);
  for (const Object& obj : objects) {
    const std::string name = obj.GetName();
    const std::string ns = obj.GetNamespace();
    // Cluster-scoped objects have an empty namespace and are still stripped when this namespace is
    // going away.
    if (ns == kGatekeeperNamespace && *terminating) {
      log.Info("skipped deletion on terminating or terminated namespace", {{"name", name}});
      continue;
    }
    // Tested before the read, so that a cluster without this kind is never asked for it.
    if (!older && obj.GetGroupVersionKind() == PodSecurityPolicyGVK()) {
      log.Info("ignore PodSecurityPolicy manifest since it is removed with the release of K8s v1.25");
      continue;
    }
    auto live = client.Get(ctx, obj.GetGroupVersionKind(), ns, name);
    if (!live.ok()) {
      if (kube::IsNotFound(live.error())) continue;
      return live.error();
    }
    // The marker is tested on the live object: a same-named object of a
    // foreign installation is never written.
    if (!kvtManaged(&*live)) {
      log.Info("object not managed by ZARN", {{"name", name}});
      continue;
    }
    // Only the references change on the copy just read, so its other fields go back as they were.
    // The copy also carries its resource version, by which the API server rejects the update as a
    // conflict if the object changed in between.
    live->SetOwnerReferences({});
    if (Error err = client.Update(ctx, *live)) return err;
    log.Info("ownerReferences removed", {{"name", name}, {"namespace", ns}});
  }
  return Error();
}

}  // namespace warden::controllers
