// The Gatekeeper controller: keeps the cluster's Gatekeeper installation in
// line with the existence of OpaPolicy objects.
//
// SetupWithManager registers the controller "gatekeeper-controller" with
// OpaPolicy as its primary kind and watches on the managed Gatekeeper
// objects, the operator's ExtensionIntegration and the two tuning
// ConfigMaps. Events of those secondary kinds all map to one fixed request
// ("" / "mock-opa-policy"), so a burst of changes waiting in the queue costs
// one reconcile; events of an OpaPolicy queue a request naming it. Whatever
// the request, a reconcile treats the whole installation.
//
// Threads: the controller runs one worker, so Reconcile is called for one
// request at a time; State, Config, AppStatus and the record of the pass's
// own writes belong to that worker and are used without locks. The detach
// lock is the only state shared with the detach controller. The watches'
// mapping (gatekeeper_watches.h) runs on the cache's informer threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctrl/cache/cache.h"
#include "ctrl/context.h"
#include "ctrl/manager/manager.h"
#include "ctrl/reconcile.h"
#include "kube/client/client.h"
#include "kube/client/forwarding_client.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/discovery/server_version.h"
#include "kube/log/logger.h"
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"
#include "warden/conditionmanager/app_condition_manager.h"
#include "warden/controllers/detachconfig/detachlock.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/dynamicconfig/setting.h"
#include "warden/controllers/gatekeeper_status.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/remembering_client.h"
#include "warden/state/state.h"

namespace warden::controllers {

// The controller's name.
inline constexpr const char* kGatekeeperControllerName = "gatekeeper-controller";

// What one install or removal pass leaves for the status step: the settings
// outcome (none after the removal branch or an early failure), whether a
// Gatekeeper installed by somebody else was detected (ApplyResult's flag,
// carried up from create-or-update), and the pass's error.
struct GatekeeperOutcome {
  std::optional<dynamicconfig::SettingStateWrapper> settings;
  bool detected = false;
  kube::Error err;
};

// The Gatekeeper controller's record, built once at start-up. It answers the
// client operations itself, with the client its passes work through (see
// RememberingClient).
class GatekeeperReconciler : public ctrl::Reconciler, public kube::ForwardingClient {
 public:
  // The manager's client: reads through the shared cache, writes to the API
  // server.
  std::shared_ptr<kube::Client> Client;
  // Reads straight from the API server; may be null. Serves the reads of
  // objects the cache is known to lag behind on (see RememberingClient).
  std::shared_ptr<kube::Reader> APIReader;
  // The cache Client reads; may be null. Tells how far it has followed the
  // server (see RememberingClient).
  std::shared_ptr<ctrl::CacheReader> Cache;
  // The shared scheme the client works with.
  std::shared_ptr<const kube::Scheme> ClientScheme;
  std::shared_ptr<kube::RESTMapper> RestMapper;
  // Named "controllers" then "gatekeeper-controller".
  kube::log::Logger Log;
  // The last Gatekeeper state reached.
  state::GatekeeperState State = state::Unknown;
  std::shared_ptr<conditionmanager::ApplicationConditionManager> ConditionManager;
  std::shared_ptr<ApplicationStatus> AppStatus;
  // The tuning, re-read in place by every install reconcile.
  std::shared_ptr<dynamicconfig::Config> Config;
  // The API server's version text the desired objects are built for.
  std::string K8sVersion;
  // Where K8sVersion comes from, when set (shared with the detach
  // controller): every pass takes the text held there, at no cost, and a
  // pass that fails because a kind is not served has the version read again
  // (rate-limited); when it changed, the pass runs once more for the new
  // version, so a control-plane upgrade is followed without a restart. Null:
  // K8sVersion stays as set.
  std::shared_ptr<kube::ServerVersionTracker> ServerVersion;
  // The lock shared with the detach controller; may be null, then reconciles
  // neither test nor count.
  std::shared_ptr<detachconfig::DetachLock> DetachLock;

  // The reconcile entry point. Logs "reconcile called" (verbosity 1, key
  // "gatekeeper-controller" = the request); returns at once, without error,
  // while the detach lock is set ("cluster is being detached, so the
  // controller is blocked"); otherwise counts itself in the lock until it
  // returns, lists every OpaPolicy through the client (its error is
  // returned) and treats the installation. The result never asks for a
  // requeue; an error makes the queue retry with back-off.
  std::pair<ctrl::Result, kube::Error> Reconcile(const ctrl::Context& ctx, const ctrl::Request& request) override;

  kube::StatusWriter& Status() { return *this; }
  std::shared_ptr<const kube::Scheme> Scheme() const { return ClientScheme; }
  std::shared_ptr<kube::RESTMapper> RESTMapper() const { return RestMapper; }

  // ---- Install and removal ----

  // Removes Gatekeeper when `policies` is empty, else applies the desired
  // objects, exempts the system namespaces and, once Gatekeeper is ready,
  // installs the validating webhook configuration. Follows the server's
  // version as ServerVersion says.
  GatekeeperOutcome reconcileGatekeeper(const ctrl::Context& ctx, const intents::OpaPolicyList& policies);
  // Records `next` and logs "update gatekeeper state" when it differs from
  // State.
  void updateGkState(state::GatekeeperState next, std::string_view reason);
  // Whether Gatekeeper's deployment and webhook service are ready; a failed
  // read is the error.
  kube::Result<bool> shouldInstallWebhook(const ctrl::Context& ctx);

  // ---- Status ----

  // Decides the "Gatekeeper Readiness" condition (decideReadiness, with
  // `detected` the pass's flag of a prior installation) and publishes it.
  kube::Error calculateAndUpdateStatus(const ctrl::Context& ctx, const intents::OpaPolicyList& policies,
                                       bool detected);
  // Applies `conditions` through the condition manager and writes the
  // result into the operator's ExtensionIntegration.
  kube::Error updateGatekeeperStatus(const ctrl::Context& ctx, const std::vector<conditionWrapper>& conditions);
  // Writes the settings outcome into the settings-status store; `ss` may be
  // null.
  kube::Error updateSettingStatus(const ctrl::Context& ctx, const dynamicconfig::SettingStateWrapper* ss);

 protected:
  // The pass client over Client and APIReader.
  kube::Client& Target() override { return passClient(); }

  // The reconcile's work once the OpaPolicy objects are listed: install or
  // remove Gatekeeper (reconcileGatekeeper), then publish the settings
  // outcome (updateSettingStatus) and the readiness conditions
  // (calculateAndUpdateStatus), also after a failed pass. Returns the first
  // publishing error, else the pass's own error. Runs counted in the detach
  // lock; its error becomes the reconcile's.
  virtual kube::Error reconcileInstallation(const ctrl::Context& ctx, const intents::OpaPolicyList& policies);

 private:
  RememberingClient& passClient();

  // One install or removal pass for K8sVersion (reconcileGatekeeper less the
  // version handling): the flow, then its outcome in the settings status.
  GatekeeperOutcome installOrRemove(const ctrl::Context& ctx, const intents::OpaPolicyList& policies);
  // Removes Gatekeeper and the operator's settings status.
  kube::Error remove(const ctrl::Context& ctx);
  // Applies the desired objects, exempts the system namespaces and, once
  // Gatekeeper is ready, installs the validating webhook configuration and
  // ends in WebhookEnabled. Records the install condition, and a failure's
  // text, in `ss`. Answers whether a prior installation was detected and
  // the pass's error (none while Gatekeeper is merely not ready).
  ApplyResult install(const ctrl::Context& ctx, const intents::OpaPolicyList& policies,
                      const kube::OwnerReference& ownerRef, dynamicconfig::SettingStateWrapper& ss);

  std::unique_ptr<RememberingClient> passClient_;
};

// Builds the controller "gatekeeper-controller" with its watches and adds it
// to `mgr`. The builder's error is returned unchanged.
kube::Error SetupWithManager(std::shared_ptr<GatekeeperReconciler> r, ctrl::Manager& mgr);

}  // namespace warden::controllers
