// The owner reference that ties the cluster-scoped Gatekeeper objects to the
// platform's Extension object, so that the cluster's garbage collection
// deletes them with their owner: resolving it before an installation, and
// stripping every owner reference from the installed objects on detach, after
// which deleting the owner no longer deletes Gatekeeper.
//
// Runs synchronously on the calling thread and keeps no state between calls.
#pragma once

#include <string_view>

#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace warden::controllers {

// The platform's Extension kind (clusters.zarn.halden.io/v1alpha1), read
// untyped.
const kube::GroupVersionKind& ExtensionGVK();

// Reads the platform's Extension object (clusters.zarn.halden.io/v1alpha1,
// halden-system-zarn/policy-warden, untyped) and copies its single owner
// reference, taken whole, into `ownerRef`. No owner reference or more than
// one: `ownerRef` is cleared, no error. A read error (not-found included)
// clears `ownerRef` and returns "resolving gatekeeperExtension:
// halden-system-zarn/policy-warden: <cause>".
kube::Error resolveExtensionOwner(const kube::Context& ctx, kube::Reader& reader, kube::OwnerReference& ownerRef);

// Removes every owner reference from the installed managed objects of the
// typed manifest set, in document order, so that deleting the Extension's
// owner no longer deletes Gatekeeper. Skipped: the namespaced objects when
// "gatekeeper-system" is gone or terminating; the pod security policy from
// v1.25 on (it is not read); objects that are absent. The managed-marker
// test looks at the live object: a live object without the marker is
// logged "object not managed by ZARN" and never written. Every managed
// object present is written once, also when it had no owner references. The
// first read or update error other than not-found is returned unwrapped.
kube::Error unsetOwnerReferences(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                                 std::string_view k8sVersion, const kube::Scheme& scheme);

}  // namespace warden::controllers
