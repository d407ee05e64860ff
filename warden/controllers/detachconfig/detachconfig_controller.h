// The detach controller: the operator's answer to the platform letting go of
// the cluster. For every DetachConfig it finds, it sets the detach lock, so
// that the Gatekeeper controller starts no new reconcile; once no Gatekeeper
// reconcile is running any more it runs the cleanup (at start-up: stripping
// the owner references from the Gatekeeper objects) and records progress and
// outcome in the DetachConfig's status, as the entry "policy-warden" of its
// "extensionStatus" list.
//
// The entry moves from absent to "Unspecified" ("status initialized"), then
// to "Succeeded" (empty message) or "Failed" (the cleanup's error). A
// "Succeeded" entry is final: later reconciles stop at once. Only that entry
// is changed; everything else of the status is written back as it was read.
//
// The lock is set on every reconcile that finds a DetachConfig, whichever
// extensions it lists, and is never cleared here; removing the DetachConfig leaves it
// set until the process ends.
//
// detectDetachConfig is the start-up's look, before any controller runs, for
// a DetachConfig that names the operator; it sets the lock for each one.
//
// The cache can still hold a DetachConfig as it was before the reconciler's
// own last status write when the next reconcile runs (the write's event is on
// its way). Acting on that copy would run the cleanup, or initialise the
// entry, a second time and end in a conflict; such a reconcile does nothing
// and the write's own event brings the next one.
//
// Threads: the controller runs one worker, so Reconcile is called for one
// request at a time, concurrently with the Gatekeeper controller's worker.
// The detach lock is the only state the two share; the reconciler's other
// public fields are set before the manager starts and only read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ctrl/context.h"
#include "ctrl/manager/manager.h"
#include "ctrl/reconcile.h"
#include "kube/client/client.h"
#include "kube/client/forwarding_client.h"
#include "kube/config/rest_config.h"
#include "kube/core/error.h"
#include "kube/core/scheme.h"
#include "kube/discovery/server_version.h"
#include "kube/log/logger.h"
#include "warden/apis/intents/v1alpha1/detachconfig_types.h"
#include "warden/controllers/detachconfig/detachlock.h"

namespace warden::detachconfig {

// The logger name of the detach controller's records.
inline constexpr const char* kDetachConfigControllerName = "detachConfig-controller";

// The error a reconcile returns while a Gatekeeper reconcile is running.
inline constexpr const char* kErrWaitForControllers = "wait for all other controllers to stop";
// The message of the "Failed" entry; %s is the cleanup's error text.
inline constexpr const char* kFailedCleanupMessage = "failed to remove owner refs from gatekeeper-system ns, err: %s";
// The message of a new "Unspecified" entry.
inline constexpr const char* kStatusInitializedMessage = "status initialized";

// How long detectDetachConfig waits for its list at most.
inline constexpr std::chrono::seconds DetectDetachConfigTimeout{30};

class DetachConfigReconciler;

// The work of the detach, called with the reconcile's context and the
// reconciler; no error means the detach is done.
using CleanupFunc = std::function<kube::Error(const ctrl::Context&, DetachConfigReconciler&)>;

// The detach controller's record, built once at start-up. It answers the
// client operations itself, each forwarded unchanged to Client.
class DetachConfigReconciler : public ctrl::Reconciler, public kube::ForwardingClient {
 public:
  // The manager's client: reads through the shared cache, writes to the API
  // server.
  std::shared_ptr<kube::Client> Client;
  // Reads straight from the API server; may be null. The cleanup reads
  // through it: the objects a Gatekeeper reconcile created just before the
  // detach may not be in the cache yet.
  std::shared_ptr<kube::Reader> APIReader;
  // Named "controllers" then "detachConfig-controller".
  kube::log::Logger Log;
  // The shared scheme; the reconcile does not use it, the cleanup may.
  std::shared_ptr<const kube::Scheme> Scheme;
  // The lock shared with the Gatekeeper controller; must be set before the
  // controller runs.
  std::shared_ptr<detachconfig::DetachLock> DetachLock;
  // The detach's work; may be empty, then the entry goes straight to
  // "Succeeded".
  detachconfig::CleanupFunc CleanupFunc;
  // The API server's version text, for the cleanup.
  std::string K8sVersion;
  // Where K8sVersion comes from, when set (shared with the Gatekeeper
  // controller); the cleanup may read it again when a kind is not served.
  // Null: K8sVersion stays as set.
  std::shared_ptr<kube::ServerVersionTracker> ServerVersion;

  // One reconcile of the DetachConfig the request names (cluster-scoped:
  // namespace ""):
  //   - not found: nothing happens, no error;
  //   - read error: logged ("failed to get DetachConfig", key
  //     "NamespacedName") and returned;
  //   - found: "DetachConfig found" (verbosity 1) and the lock is set;
  //   - a Gatekeeper reconcile still counted: the error "wait for all other
  //     controllers to stop", nothing written;
  //   - an object whose content does not decode: the error "decoding
  //     DetachConfig <name>: <cause>", nothing written;
  //   - entry "policy-warden" reads "Succeeded": "detach process is
  //     completed already", no error;
  //   - no entry: the entry "Unspecified" / "status initialized" is
  //     appended and the status written; the result asks for an immediate
  //     requeue (a write error is returned instead);
  //   - else the cleanup runs: its failure writes "Failed" with the message
  //     kFailedCleanupMessage and returns the write's error only; success
  //     (or no cleanup) writes "Succeeded" with an empty message and logs
  //     "update DetachConfig succeeded" (key "status" = the entry).
  // Status writes go through the status subresource with the object's
  // resourceVersion as read, so a stale read ends in a conflict error.
  std::pair<ctrl::Result, kube::Error> Reconcile(const ctrl::Context& ctx, const ctrl::Request& request) override;

  kube::StatusWriter& Status() { return *this; }

 protected:
  kube::Client& Target() override { return *Client; }

 private:
  // Writes `entry` into the status of `read` (at `index`, or appended when
  // -1) and remembers the version written over.
  kube::Error WriteEntry(const ctrl::Context& ctx, const kube::Object& read, int index,
                         const intents::ExtensionStatus& entry);

  std::mutex writtenMu_;
  // Per DetachConfig name: the resourceVersion of the copy the last status
  // write replaced.
  std::map<std::string, std::string> writtenOver_;
};

// Registers the detach controller with `mgr`: DetachConfig is its one kind,
// and every event of any DetachConfig (added, changed, removed, and each
// object present when the watch starts) queues the request naming it. The
// builder's error is returned unchanged.
kube::Error SetupWithManager(std::shared_ptr<DetachConfigReconciler> r, ctrl::Manager& mgr);

// The start-up detach check. Lists every DetachConfig directly from the API
// server (a client of its own on `config`, no cache) within
// DetectDetachConfigTimeout of `ctx` (an earlier deadline of `ctx` wins),
// and for each one whose spec lists an extension named "policy-warden" logs
// "Set DetachLock for a valid DetachConfig" and sets `lock` - once per such
// object. Nothing else of an object is looked at.
//
// Errors, each first logged through the "setup" logger:
//   "creating a direct client: <cause>"    record "create", key "client" = "direct client"
//   "failed to list DetachConfig: <cause>" record "list", key "object" = "DetachConfig";
//       the cause is "context deadline exceeded" when the time ran out, the
//       scheme's refusal when `scheme` does not know DetachConfig, or the
//       server's answer (a kind it does not serve, an objects list that does
//       not decode)
// `lock` is unchanged on an error.
kube::Error detectDetachConfig(const ctrl::Context& ctx, const kube::RestConfig& config,
                               std::shared_ptr<const kube::Scheme> scheme, DetachLock& lock);

}  // namespace warden::detachconfig
