// The simulated cluster's state and the rules every write follows, whoever
// makes it (an API request or a background controller): create, update and
// delete with uids, timestamps, resourceVersions, generations, status
// subresources, finalizers, namespace lifecycle, CustomResourceDefinitions
// that add and remove resources, and garbage collection by owner reference.
//
// Create and Update are the one way objects are written: the API server's
// handlers, the simulator's direct writes and the background controllers all
// pass them the object as it came, and each write is checked (its kind, its
// address, field validation, RBAC escalation; tools/kubesim/write.h) and
// decoded by its kind's type once, here.
//
// All state sits behind the store's lock: every call below takes the open
// transaction (Store::Tx) of the caller, so a request's checks and writes are
// one atomic step. Errors are API Status errors (kube::NewNotFound, ...) ready
// to be sent to a client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "kube/core/error.h"
#include "kube/core/result.h"
#include "tools/kubesim/field_manager.h"
#include "tools/kubesim/resources.h"
#include "tools/kubesim/store.h"
#include "tools/kubesim/write.h"

namespace kubesim {

struct ClusterOptions {
  // The git version the server reports; also decides the policy/v1beta1 kinds.
  std::string version = "v1.27.3";
  // Events kept for resuming watches.
  size_t event_window = 1000;
  // How long a deleted namespace stays in phase Terminating at least.
  std::chrono::milliseconds namespace_termination{2000};
  // Delete objects whose owners (by ownerReferences uid) are all gone.
  bool garbage_collection = true;
  // Fill in resource quotas' status (hard and used) after they are
  // written, as the quota controller does.
  bool quota_controller = false;
};

// What an admission check sees of a write.
struct AdmissionRequest {
  const ResourceInfo& resource;
  const char* operation;          // "CREATE" or "UPDATE"
  const kube::Json& object;       // the object as it will be stored
  const kube::Json* old_object;   // the stored object for an update, else null
};
// Refuses a write by returning an error (sent to the client as is).
using AdmissionHook = std::function<kube::Error(Store::Tx&, const AdmissionRequest&)>;

struct DeleteOptions {
  std::string propagation_policy;  // "", "Orphan", "Background" or "Foreground"
  std::string precondition_uid;
  std::string precondition_resource_version;
  bool dry_run = false;
};

struct DeleteResult {
  ObjectPtr object;      // the removed object, or the object now being deleted
  bool deleted = false;  // false while finalizers (or namespace termination) hold it
};

class Cluster {
 public:
  // A cluster holding the namespaces every cluster has (default,
  // kube-node-lease, kube-public, kube-system).
  explicit Cluster(const ClusterOptions& options);
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const ClusterOptions& options() const { return options_; }
  Store& store() { return store_; }
  Store::Tx Begin() { return store_.Begin(); }
  // Installs the admission check run on every create and update; call before
  // the cluster is shared between threads.
  void SetAdmission(AdmissionHook hook) { admission_ = std::move(hook); }

  // The following require the caller's open transaction.
  const ResourceRegistry& registry(const Store::Tx&) const { return registry_; }
  // The git version the server reports: ClusterOptions::version until
  // SetVersion.
  const std::string& Version(const Store::Tx&) const { return version_; }
  // A control-plane upgrade (or downgrade) to `version`: the server reports
  // it and serves the built-in resources of that version from now on.
  // Stored objects of resources no longer served stay in the store, out of
  // reach, as they stay in a real cluster's storage.
  void SetVersion(Store::Tx&, std::string version);
  // Any served version of the resource stored under `group_resource`.
  std::optional<ResourceInfo> ResourceFor(const Store::Tx&, std::string_view group_resource) const;
  // True when an owner of `obj` that is gone is of a kind this server does
  // not serve: the garbage collector cannot tell whether such an owner
  // exists and, as the real one does, leaves the object alone (retrying
  // until the kind is known).
  bool OwnerKindUnknown(const Store::Tx& tx, const StoredObject& obj) const;

  // Creates `obj`, checked and decoded as every write is (tools/kubesim/write.h).
  // Errors: BadRequest for a malformed object, Forbidden for an escalation,
  // Invalid, AlreadyExists, NotFound for a missing namespace, Forbidden for a
  // terminating one, admission refusals. `options.owner` is recorded in
  // managedFields.
  kube::Result<WriteResult> Create(Store::Tx& tx, const ResourceInfo& resource, kube::Json obj,
                                   const WriteOptions& options = {});
  // Replaces the stored object named by `obj`, checked and decoded as every
  // write is. `options.status_only` writes the status subresource: only
  // status changes. A missing resourceVersion is accepted only for resources
  // that allow unconditional updates (else Invalid); a stale one is a
  // Conflict. An update that changes nothing stores nothing and returns the
  // stored object. `options.owner` is recorded in managedFields;
  // managedFields in `obj` replace the stored ones (an empty list clears
  // them), as a client may reset them.
  kube::Result<WriteResult> Update(Store::Tx& tx, const ResourceInfo& resource, kube::Json obj,
                                   const WriteOptions& options = {});
  // Deletes an object. Objects with finalizers, and namespaces, are marked
  // with a deletionTimestamp and removed later. Errors: NotFound, Conflict
  // on failed preconditions, Forbidden for the system namespaces.
  kube::Result<DeleteResult> Delete(Store::Tx& tx, const ResourceInfo& resource, const std::string& ns,
                                    const std::string& name, const DeleteOptions& options);

  // One pass of the background controllers: namespaces in termination lose
  // their contents and, once empty and their termination time is over,
  // disappear; with garbage collection on, objects whose owners are all gone
  // are deleted and references to vanished owners dropped; resource quotas'
  // status follows their hard limits.
  void Reconcile(Store::Tx& tx);

  // The stored object as `resource` serves it (apiVersion and kind set).
  static kube::Json Decode(const StoredObject& obj, const ResourceInfo& resource);
  // The same as JSON text, without decoding the stored text.
  static std::string Encode(const StoredObject& obj, const ResourceInfo& resource);
  // "ns/name" for namespaced resources, "name" otherwise.
  static std::string Key(const ResourceInfo& resource, std::string_view ns, std::string_view name);

 private:
  void ReconcileNamespaces(Store::Tx& tx);
  void CollectGarbage(Store::Tx& tx);
  void ReconcileQuotas(Store::Tx& tx);
  // The steps of a create and an update after the decode.
  kube::Result<ObjectPtr> CreateDecoded(Store::Tx& tx, const ResourceInfo& r, kube::Json obj,
                                        const kube::Json& sent_managed_fields, const WriteOptions& options);
  kube::Result<ObjectPtr> UpdateDecoded(Store::Tx& tx, const ResourceInfo& r, kube::Json obj,
                                        const kube::Json& sent_managed_fields, const WriteOptions& options);
  kube::Error NameNewObject(const ResourceInfo& r, kube::Json& obj);
  kube::Result<kube::Json> NextObject(Store::Tx& tx, const ResourceInfo& r, kube::Json obj, const kube::Json& old,
                                      std::vector<ResourceInfo>& served);
  // The RBAC escalation check of a write by `options.requester`.
  kube::Error CheckEscalation(const Store::Tx& tx, const ResourceInfo& r, const kube::Json& obj,
                              const kube::Json* old, const WriteOptions& options) const;
  ObjectPtr Commit(Store::Tx& tx, const ResourceInfo& r, kube::Json obj, EventType type);
  ObjectPtr Erase(Store::Tx& tx, const ResourceInfo& r, const ObjectPtr& existing);
  void Orphan(Store::Tx& tx, const std::string& owner_uid);
  void DropOwnerRefs(Store::Tx& tx, const ResourceInfo& r, const ObjectPtr& obj,
                     const std::function<bool(const std::string&)>& drop);
  kube::Error CheckNamespace(Store::Tx& tx, const ResourceInfo& r, const std::string& ns, const std::string& name);
  std::string NewUID();
  std::string NewClusterIP();
  std::string RandomSuffix();

  ClusterOptions options_;
  Store store_;
  ResourceRegistry registry_;
  std::string version_;
  AdmissionHook admission_;
  std::mt19937_64 rng_;
  uint32_t next_ip_ = 1;
  std::map<std::string, std::chrono::steady_clock::time_point> terminating_;
  uint64_t last_gc_rv_ = 0;
};

}  // namespace kubesim
