// Gatekeeper resource management: turning the embedded manifest set into the
// desired objects of one reconcile, applying them to the cluster kind by
// kind, deleting them in a fixed order, and managing the owner references
// that tie the cluster-scoped ones to the platform's Extension object.
//
// Desired objects. getManifests decodes the manifest text afresh and makes
// every object "typed": a kube::Object whose kind is registered in the scheme
// passed in (the operator's one shared scheme, where start-up registers the
// built-in kinds, apiextensions and its own groups). buildResources then
// drops what the cluster's Kubernetes version no longer serves, tunes and
// hashes the two deployments and puts the extension owner reference on the
// cluster-scoped objects. Every call builds new objects owned by the caller.
//
// Version band: the server's version text is compared byte-wise with
// "v1.25"; a text that sorts before it counts as a cluster older than v1.25
// (v1.24.17 and v1.100.0 do), any other text as v1.25 or newer (v1.25.0,
// v1.9.0).
//
// Applying. createOrUpdate reads the live object, creates it when absent and
// otherwise lets the kind's mutator (mutate_functions.h) decide about an
// update. A live object without the managed marker is never changed: the
// meeting is reported as "detected", not as an error. Reads and writes go
// through the kube::Client given; this client has no cancellation, so the
// calls run to completion whatever becomes of the reconcile that made them.
//
// Removal and detach delete, respectively strip the owner references of,
// only objects that carry the managed marker, and skip the namespaced
// objects of a "gatekeeper-system" that is gone or terminating.
//
// Everything here runs synchronously on the calling thread and keeps no
// state between calls; the mutator table and detectErr are read-only
// constants. A failure of the embedded manifest text to decode or convert
// stops the process (warden/controllers/assets/fatal.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/mutate_functions.h"

namespace warden::controllers {

// ---- Desired objects ----

// True when `k8s_version` sorts byte-wise before "v1.25".
bool isOlderThanK8s125(std::string_view k8s_version);

// The typed manifest set: all 30 objects in document order. A manifest that
// does not decode stops the process with "loading manifests: <cause>", one
// that does not convert with "converting manifests: <cause>".
std::vector<kube::Object> getManifests(const kube::Scheme& scheme);

// Converts untyped objects into typed ones, same length and order. An object
// that declares no group, version or kind gives an empty object ({}) in its
// slot. Errors, with no partial list:
//   "instantiating typed object (<triple>): <cause>"  the kind is not registered
//   "converting object (<triple>): <cause>"           the content does not fit
// where <triple> is the kind triple as schema.GroupVersionKind{Group:..., ...}.
kube::Result<std::vector<kube::Object>> unstructuredToTyped(const kube::Scheme& scheme,
                                                            const std::vector<kube::Object>& objects);

// The desired objects for this cluster and this configuration, in manifest
// order: 30 objects on clusters older than v1.25, 29 (without the pod
// security policy) from v1.25 on; both deployments tuned by patchDeployment;
// every cluster-scoped object carrying `owner_ref` unless its apiVersion is
// empty. Errors: "nil config" when `config` is null; "patching resource:
// <cause>" when an object's metadata is not accessible.
kube::Result<std::vector<kube::Object>> buildResources(const kube::Scheme& scheme,
                                                       const dynamicconfig::Config* config,
                                                       std::string_view k8s_version, kube::OwnerReference owner_ref);

// Tunes the deployments "gatekeeper-controller-manager" and
// "gatekeeper-audit" in place (any other deployment is left alone): on
// clusters older than v1.25 the pod template's annotations become the single
// seccomp annotation of container "manager"; every container named
// "manager" gets the image, the cpu and memory limits and requests (other
// entries of those maps stay; quantities in canonical form) and the
// deployment the replica count of `config`; finally the annotation
// zarn.halden.io/hash receives HashObject of the deployment as it then
// stands.
void patchDeployment(kube::Object& deployment, const dynamicconfig::Config& config, std::string_view k8s_version);

// Replaces the owner references of a cluster-scoped `obj` with a one-entry
// list holding a copy of `*owner_ref`. Does nothing when `owner_ref` is null
// or has an empty apiVersion, or when `obj` is namespaced. Error only when
// the metadata is not accessible: "object does not implement the Object
// interfaces".
kube::Error patchOwnerReferences(kube::Object& obj, const kube::OwnerReference* owner_ref);

// Copies the resource version of `src` into `dst`. Error only when either
// object's metadata is not accessible.
kube::Error copyResourceVersion(kube::Object& dst, const kube::Object& src);

// ---- Create-or-update ----

// True when `obj` is not null and its annotations hold the managed marker's
// key, whatever the value.
bool kvtManaged(const kube::Object* obj);
// True when `obj` is not null and its labels hold "gatekeeper.sh/system",
// whatever the value.
bool isGatekeeperResource(const kube::Object* obj);

// What one create-or-update did.
enum class OperationResult { kUnchanged, kCreated, kUpdated };
// "unchanged", "created", "updated".
const char* ToString(OperationResult result);

struct HelperResult {
  OperationResult result = OperationResult::kUnchanged;
  bool detected = false;  // the live object lacks the managed marker
  // Any failure; the result is then kUnchanged, or kCreated for a role
  // created without its rules.
  kube::Error err;
};

// True for a Role or ClusterRole of rbac.authorization.k8s.io whose rules
// are not empty. Such a role is created without its rules, which follow by
// an update: the API server lets the operator write rights it does not hold
// itself only with the verb "escalate" on the role's name, and checks that
// against the name on the request path, which a create does not carry. So
// "escalate" can be granted on Gatekeeper's roles by name alone.
bool rulesFollowCreate(const kube::Object& obj);

// Applies one desired object with mutator `fn`: reads the live object
// (namespace and name of `desired`); creates `desired` when it is absent
// (kCreated; a role of rulesFollowCreate is created without its rules and
// then goes through `fn` and the update below like a live object, still
// kCreated); otherwise runs `fn` on the live object and a copy of `desired`
// carrying the live resource version, and updates the cluster when `fn`
// reports a change (kUpdated). A live object without the managed marker
// gives (kUnchanged, detected, no error). Read, create, update and mutator
// errors come back unwrapped with kUnchanged (kCreated when the role was
// created and its rules were not written); an update conflict is not
// retried. A null `desired` does nothing.
HelperResult createOrUpdateHelper(kube::Client& client, const kube::Object* desired, MutateFn fn);

struct ApplyResult {
  bool detected = false;
  kube::Error err;
};

// createOrUpdateHelper with the mutator of the object's kind, then one log
// record of the outcome (printLog). A null `desired` gives (false, no error)
// and no record.
ApplyResult createOrUpdate(kube::Client& client, const kube::log::Logger& log, const kube::Object* desired);

// createOrUpdate of each object strictly in order. Detected is true when any
// object was detected. The first error ends the batch, later objects are not
// attempted, and the answer is (false, that error).
ApplyResult batchCreateOrUpdate(kube::Client& client, const kube::log::Logger& log,
                                const std::vector<kube::Object>& desired);

// One record per object, with "name", "kind" and "namespace":
//   error     error level, "failed to createOrUpdate", "status" first
//   detected  info, "skipped createOrUpdate", "reason" = "resource already
//             exists from prior installation of gatekeeper" first
//   else      info, "successful createOrUpdate", "status" first
void printLog(const kube::log::Logger& log, OperationResult result, bool detected, const kube::Error& err,
              std::string_view name, std::string_view kind, std::string_view ns);

// The kind name createOrUpdate logs: the plain kind, qualified with the
// version when that is not "v1" ("v1beta1.PodSecurityPolicy").
std::string kindNameForLog(const kube::Object& obj);

// ---- Ordered deletion and owner references ----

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
std::vector<kube::Object> buildResourcesForDelete(std::string_view k8s_version);

// Whether the namespace `name` (key: `ns`/`name`, `ns` empty for a
// namespace) is gone or in phase "Terminating": true when it is absent or
// terminating. Other read errors: "fetching namespace '<ns>/<name>': <cause>".
kube::Result<bool> isNamespaceTerminating(const kube::Context& ctx, kube::Reader& reader, std::string_view ns,
                                          std::string_view name);

// Deletes the objects of `objects` in order, each only when its live copy
// carries the managed marker (else logged "object not managed by ZARN").
// With `namespace_terminating` set, objects of "gatekeeper-system" are passed
// over ("skipped deletion on terminating or terminated namespace").
// Objects already gone are skipped silently. The first read or delete error
// other than not-found is returned unwrapped; later objects are not
// attempted.
kube::Error batchDelete(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                        bool namespace_terminating, const std::vector<kube::Object>& objects);

// Reads the platform's Extension object (clusters.zarn.halden.io/v1alpha1,
// halden-system-zarn/policy-warden, untyped) and copies its single owner
// reference, taken whole, into `owner_ref`. No owner reference or more than
// one: `owner_ref` is cleared, no error. A read error (not-found included)
// clears `owner_ref` and returns "resolving gatekeeperExtension:
// halden-system-zarn/policy-warden: <cause>".
kube::Error resolveExtensionOwner(const kube::Context& ctx, kube::Reader& reader, kube::OwnerReference& owner_ref);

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
                                 std::string_view k8s_version, const kube::Scheme& scheme);

}  // namespace warden::controllers
