// The removal of Gatekeeper: the manifest set ordered for deletion
// (validating webhook configuration first, namespace last) and deleted object
// by object. Only objects whose live copy carries the managed marker are
// deleted, so a foreign installation is left standing; the namespaced
// objects of a "gatekeeper-system" that is gone or terminating are passed
// over.
//
// Runs synchronously on the calling thread and keeps no state between calls.
// A failure of the embedded manifest text to decode stops the process
// (warden/controllers/assets/fatal.h).
#pragma once

#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/log/logger.h"

namespace warden::controllers {

// The deletion rank of a kind name (lower goes first):
// ValidatingWebhookConfiguration 0, Deployment 1, Service 2, Secret 3,
// ClusterRoleBinding 4, RoleBinding 5, ServiceAccount 6,
// CustomResourceDefinition 7, Namespace 1000000, any other kind 500.
int deleteOrderByKind(std::string_view kind);

// Sorts `objects` by the deletion rank of their kind, lowest first. Not
// stable: objects of equal rank keep no defined order.
void sortForDelete(std::vector<kube::Object>& objects);

// The manifest set, untyped and untuned, in deletion order: 30 objects on
// clusters older than v1.25, 29 without the pod security policy from v1.25
// on. A manifest that does not decode stops the process with "loading
// manifests: <cause>".
std::vector<kube::Object> buildResourcesForDelete(std::string_view k8sVersion);

// Deletes the objects of `objects` in order, each only when its live copy
// carries the managed marker (else logged "object not managed by ZARN").
// With `namespaceTerminating` set, objects of "gatekeeper-system" are passed
// over ("skipped deletion on terminating or terminated namespace").
// Objects already gone are skipped silently. The first read or delete error
// other than not-found is returned unwrapped; later objects are not
// attempted.
kube::Error batchDelete(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                        bool namespaceTerminating, const std::vector<kube::Object>& objects);

}  // namespace warden::controllers
