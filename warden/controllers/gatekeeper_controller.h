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
// own writes belong to that worker and are used without locks. The detach lock is the only state shared with the
// detach controller. The mapping functions and vweventhandler run on the
// cache's informer threads and keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ctrl/context.h"
#include "ctrl/handler/event_handler.h"
#include "ctrl/manager/manager.h"
#include "ctrl/reconcile.h"
#include "kube/client/client.h"
#include "kube/client/forwarding_client.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/discovery/server_version.h"
#include "kube/log/logger.h"
#include "warden/apis/clusters/v1alpha1/condition_types.h"
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"
#include "warden/conditionmanager/app_condition_manager.h"
#include "warden/controllers/detachconfig/detachlock.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/dynamicconfig/setting.h"
#include "warden/controllers/remembering_client.h"
#include "warden/state/state.h"

namespace warden::controllers {

// The controller's name.
inline constexpr const char* kGatekeeperControllerName = "gatekeeper-controller";
// The name of the one request every mapped event becomes.
inline constexpr const char* kMockOpaPolicyName = "mock-opa-policy";
// The application condition that sums up Gatekeeper's readiness.
inline constexpr const char* kGatekeeperReadiness = "Gatekeeper Readiness";

// The in-memory application conditions published to the operator's
// ExtensionIntegration; the condition accessor the condition manager works
// on. Used by the reconcile worker only.
class ApplicationStatus : public conditionmanager::ApplicationConditionsAccessor {
 public:
  // The held list.
  clusters::Conditions GetApplicationConditions() override { return ApplicationConditions; }
  // Stores a copy of `conditions`.
  void SetApplicationConditions(const clusters::Conditions& conditions) override {
    ApplicationConditions = clusters::DeepCopy(conditions);
  }

  clusters::Conditions ApplicationConditions;
};

struct ConditionManagerAndStatus {
  std::shared_ptr<conditionmanager::ApplicationConditionManager> ConditionManager;
  std::shared_ptr<ApplicationStatus> AppStatus;
};

// The condition manager of the Gatekeeper controller (Ready, Healthy, and
// "Gatekeeper Readiness" as their one derivative) over a new, empty
// ApplicationStatus, with its conditions initialised. Errors: the manager's
// initialisation error.
kube::Result<ConditionManagerAndStatus> InitializeConditionManager();

// One requested change of an application condition: its type, the status
// text ("True", "False" or "Unknown") and the message.
struct conditionWrapper {
  std::string conditionType;
  std::string isInCondition;
  std::string conditionMsg;
};

// What one install or removal pass leaves for the status step: the settings
// outcome (none after the removal branch or an early failure), whether a
// Gatekeeper installed by somebody else was met, and the pass's error.
struct GatekeeperOutcome {
  std::optional<dynamicconfig::SettingStateWrapper> settings;
  bool priorInstallation = false;
  kube::Error err;
};

// How far one install pass got: the stage reached, whether a Gatekeeper
// installed by somebody else was met, the pass's error, and the text of the
// install failure the settings status reports (empty when none).
enum class InstallStage { kNothingApplied, kApplied, kInstalled };
struct InstallProgress {
  InstallStage stage = InstallStage::kNothingApplied;
  bool prior = false;
  kube::Error err;
  std::string failure;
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

  // ---- Install and removal (gatekeeper_install.cc) ----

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

  // ---- Status (gatekeeper_status.cc) ----

  // Decides the "Gatekeeper Readiness" condition and publishes it.
  kube::Error calculateAndUpdateStatus(const ctrl::Context& ctx, const intents::OpaPolicyList& policies,
                                       bool priorInstallation);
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
  // Gatekeeper is ready, installs the validating webhook configuration.
  InstallProgress install(const ctrl::Context& ctx, const intents::OpaPolicyList& policies,
                          const kube::OwnerReference& ownerRef);
  // When `err` says a kind is not served and ServerVersion is set: reads the
  // version again (rate-limited) and, when it differs from K8sVersion, logs
  // "Kubernetes server version changed" (keys "previous" and "version") and
  // takes it into K8sVersion. True when K8sVersion changed.
  bool followServerVersion(const kube::Error& err);

  std::unique_ptr<RememberingClient> passClient_;
};

// ---- Readiness (gatekeeper_status.cc) ----

// Whether the Deployment's first "Available" condition is "True"; a missing
// Deployment is not ready, a failed read the error.
kube::Result<bool> isDeploymentReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                     std::string_view name);
// Whether some subset of the Endpoints object has a ready address; a missing
// object is not ready, a failed read the error.
kube::Result<bool> isEndpointReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                   std::string_view name);
// Writes `conditions` and `version` into the status of the ExtensionIntegration
// "halden-system-zarn" / "policy-warden" when either differs.
kube::Error updateExtensionIntegration(const ctrl::Context& ctx, kube::Client& client,
                                       const clusters::Conditions& conditions, std::string_view version,
                                       const kube::log::Logger& log);

// Builds the controller "gatekeeper-controller" with its watches and adds it
// to `mgr`. The builder's error is returned unchanged.
kube::Error SetupWithManager(std::shared_ptr<GatekeeperReconciler> r, ctrl::Manager& mgr);

// The kinds an installation for `k8sVersion` reads through the cache, each
// with the namespace it reads them in ("" for cluster-scoped kinds): those
// of the manifest's objects, and the Extension that owns the cluster-wide
// objects. Start-up has them cached from the start; a read of a kind no
// watch caches yet would otherwise start its informer in the middle of the
// first installation and wait for its list.
std::vector<std::pair<kube::GroupVersionKind, std::string>> installReads(std::string_view k8sVersion);

// Mapping functions from a watched object to the requests it stands for:
// the one request "" / "mock-opa-policy" when the object is of interest
// (logged at info, "resource triggered reconciliation", keys "name" and
// "namespace"), else none (logged at verbosity 1, "object not watched by
// policy-warden", same keys). Records go through `log`.
//
// Of interest: for gkResourceToOpaPolicy, an object carrying both the
// managed annotation and the label "gatekeeper.sh/system" (any value); for
// gkEndpointsToOpaPolicy, one carrying the label (Endpoints inherit their
// Service's labels, never its annotations: asking for both marks would never
// let the readiness of the webhook service's endpoints through); for
// extIntToOpaPolicy, one named "policy-warden"; for configMapToOpaPolicy,
// one named "kvt-feature-flags" or "policy-settings". Namespaces are not
// looked at.
ctrl::MapFunc gkResourceToOpaPolicy(kube::log::Logger log);
ctrl::MapFunc gkEndpointsToOpaPolicy(kube::log::Logger log);
ctrl::MapFunc extIntToOpaPolicy(kube::log::Logger log);
ctrl::MapFunc configMapToOpaPolicy(kube::log::Logger log);

// The handler of the ValidatingWebhookConfiguration watch: only the deletion
// of an object carrying the managed annotation and the label
// "gatekeeper.sh/system" queues requests (those toRequests returns); every
// other event is ignored.
class vweventhandler : public ctrl::EventHandler {
 public:
  explicit vweventhandler(ctrl::MapFunc toRequests) : toRequests(std::move(toRequests)) {}

  void Create(const ctrl::CreateEvent& event, ctrl::RateLimitingInterface& queue) override;
  void Update(const ctrl::UpdateEvent& event, ctrl::RateLimitingInterface& queue) override;
  void Delete(const ctrl::DeleteEvent& event, ctrl::RateLimitingInterface& queue) override;
  void Generic(const ctrl::GenericEvent& event, ctrl::RateLimitingInterface& queue) override;

  // Adds every request toRequests returns for `obj` to `queue`, in order.
  void mapAndEnqueue(ctrl::RateLimitingInterface& queue, const kube::Object& obj);

  const ctrl::MapFunc toRequests;
};

}  // namespace warden::controllers
