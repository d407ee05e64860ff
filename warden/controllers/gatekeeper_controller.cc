#include "warden/controllers/gatekeeper_controller.h"

#include <set>
#include <vector>

#include "ctrl/controller/builder.h"
#include "ctrl/log.h"
#include "kube/core/error.h"
#include "kube/core/format.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/controllers/dynamicconfig/featureflag.h"
#include "warden/controllers/dynamicconfig/setting.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/operator_metrics.h"
#include "warden/platform.h"

namespace warden::controllers {

namespace {

// Runs `fn` when the scope ends, whichever way.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

// A mapping function that produces the fixed request for objects `watched`
// accepts.
template <typename Pred>
ctrl::MapFunc mapWhen(kube::log::Logger log, Pred watched) {
  return [log = std::move(log), watched = std::move(watched)](const kube::Object& obj) {
    std::vector<ctrl::Request> requests;
    if (watched(obj)) {
      log.Info("resource triggered reconciliation", {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
      requests.push_back(ctrl::Request{"", kMockOpaPolicyName});
    } else {
      log.V(1).Info("object not watched by policy-warden",
                    {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
    }
    return requests;
  };
}

// The two marks of a Gatekeeper object the operator manages.
bool isManagedGatekeeperObject(const kube::Object& obj) {
  return kvtManaged(&obj) && isGatekeeperResource(&obj);
}

}  // namespace

kube::Result<ConditionManagerAndStatus> InitializeConditionManager() {
  conditionmanager::ApplicationConditionSet set =
      conditionmanager::NewApplicationConditionSet(conditionmanager::WithDerivativeConditions({kGatekeeperReadiness}));
  auto status = std::make_shared<ApplicationStatus>();
  std::shared_ptr<conditionmanager::ApplicationConditionManager> manager = set.Manage(status);
  if (kube::Error err = manager->InitializeApplicationConditions()) return err;
  return ConditionManagerAndStatus{std::move(manager), std::move(status)};
}

// ---- Reconcile ----

std::pair<ctrl::Result, kube::Error> GatekeeperReconciler::Reconcile(const ctrl::Context& ctx,
                                                                     const ctrl::Request& request) {
  kube::log::Logger log = Log.WithValues({{"gatekeeper-controller", request.ToLog()}});
  log.V(1).Info("reconcile called");

  // The lock test and the count are one step: a detach that has seen no
  // reconcile counted cannot be followed by one that passed the test
  // before the lock was set.
  if (DetachLock && !DetachLock->TryIncreaseRunCounter()) {
    log.V(1).Info("cluster is being detached, so the controller is blocked", {{"controller", kOperatorName}});
    return {ctrl::Result{}, kube::Error()};
  }
  auto uncount = [lock = DetachLock.get()] {
    if (lock != nullptr) lock->DecreaseRunCounter();
  };
  ScopeExit<decltype(uncount)> done(uncount);
  passClient().BeginPass();

  // Each policy is decoded into its record as it comes out of the cache, so
  // the generic form of only one is held at a time.
  intents::OpaPolicyList policies;
  kube::Result<kube::ObjectList> listed =
      Client->ListEach(ctx, intents::OpaPolicyGVK(), kube::ListOptions{}, [&](kube::Object& item) -> kube::Error {
        kube::Result<intents::OpaPolicy> policy = intents::OpaPolicy::FromObject(item);
        if (!policy.ok()) return kube::Errorf("decoding OpaPolicy %q: %w", item.GetName(), policy.error());
        policies.Items.push_back(std::move(*policy));
        return {};
      });
  if (!listed.ok()) return {ctrl::Result{}, listed.error()};
  policies.APIVersion = listed->gvk.APIVersion();
  policies.Kind = listed->gvk.kind;

  kube::Error err = reconcileInstallation(ctx, policies);
  if (!err) RecordSuccessfulReconcile();
  return {ctrl::Result{}, err};
}

kube::Error GatekeeperReconciler::reconcileInstallation(const ctrl::Context& ctx,
                                                        const intents::OpaPolicyList& policies) {
  GatekeeperOutcome outcome = reconcileGatekeeper(ctx, policies);
  // The status of both kinds is published whatever became of the pass; a
  // failure of the pass is reported to the queue after it.
  if (kube::Error err = updateSettingStatus(ctx, outcome.settings ? &*outcome.settings : nullptr)) return err;
  if (kube::Error err = calculateAndUpdateStatus(ctx, policies, outcome.priorInstallation)) return err;
  return outcome.err;
}

RememberingClient& GatekeeperReconciler::passClient() {
  // Made anew when Client or APIReader was set since (tests set them again).
  if (!passClient_ || !passClient_->Wraps(Client, APIReader)) {
    passClient_ = std::make_unique<RememberingClient>(Client, APIReader);
  }
  return *passClient_;
}

// ---- Watches ----

kube::Error SetupWithManager(std::shared_ptr<GatekeeperReconciler> r, ctrl::Manager& mgr) {
  kube::log::Logger root = ctrl::Log();
  auto gkResources = ctrl::EnqueueRequestsFromMapFunc(gkResourceToOpaPolicy(root));
  return ctrl::ControllerManagedBy(mgr)
      .Named(kGatekeeperControllerName)
      .For(intents::OpaPolicyGVK())
      .Watches({"", "v1", "Namespace"}, gkResources)
      .Watches({"apps", "v1", "Deployment"}, gkResources)
      .Watches({"", "v1", "Service"}, gkResources)
      .Watches({"", "v1", "Secret"}, gkResources)
      .Watches({"", "v1", "Endpoints"}, ctrl::EnqueueRequestsFromMapFunc(gkEndpointsToOpaPolicy(root)))
      .Watches({"", "v1", "ServiceAccount"}, gkResources)
      .Watches({"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, gkResources)
      .Watches({"rbac.authorization.k8s.io", "v1", "ClusterRole"}, gkResources)
      .Watches({"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"},
               std::make_shared<vweventhandler>(gkResourceToOpaPolicy(root)))
      .Watches({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, gkResources)
      .Watches(clusters::ExtensionIntegrationGVK(), ctrl::EnqueueRequestsFromMapFunc(extIntToOpaPolicy(root)))
      .Watches({"", "v1", "ConfigMap"}, ctrl::EnqueueRequestsFromMapFunc(configMapToOpaPolicy(root)))
      .Complete(std::move(r));
}

std::vector<std::pair<kube::GroupVersionKind, std::string>> installReads(std::string_view k8sVersion) {
  std::set<std::pair<kube::GroupVersionKind, std::string>> reads = {
      {{kClustersGroup, "v1alpha1", "Extension"}, kPlatformNamespace}};
  for (const kube::Object& obj : buildResourcesForDelete(k8sVersion)) {
    reads.emplace(obj.GetGroupVersionKind(), obj.GetNamespace());
  }
  return {reads.begin(), reads.end()};
}

ctrl::MapFunc gkResourceToOpaPolicy(kube::log::Logger log) {
  return mapWhen(std::move(log), isManagedGatekeeperObject);
}

ctrl::MapFunc gkEndpointsToOpaPolicy(kube::log::Logger log) {
  // The endpoints controller gives an Endpoints object its Service's labels
  // but never its annotations, so the managed annotation cannot be asked
  // for here: the Service's label is the mark.
  return mapWhen(std::move(log), [](const kube::Object& obj) { return isGatekeeperResource(&obj); });
}

ctrl::MapFunc extIntToOpaPolicy(kube::log::Logger log) {
  return mapWhen(std::move(log), [](const kube::Object& obj) { return obj.GetName() == kOperatorName; });
}

ctrl::MapFunc configMapToOpaPolicy(kube::log::Logger log) {
  return mapWhen(std::move(log), [](const kube::Object& obj) {
    std::string name = obj.GetName();
    return name == dynamicconfig::kFeatureFlagsConfigMap || name == dynamicconfig::kPolicySettingsConfigMap;
  });
}

// ---- vweventhandler ----

void vweventhandler::Create(const ctrl::CreateEvent&, ctrl::RateLimitingInterface&) {}
void vweventhandler::Update(const ctrl::UpdateEvent&, ctrl::RateLimitingInterface&) {}
void vweventhandler::Generic(const ctrl::GenericEvent&, ctrl::RateLimitingInterface&) {}

void vweventhandler::Delete(const ctrl::DeleteEvent& event, ctrl::RateLimitingInterface& queue) {
  if (isManagedGatekeeperObject(event.object)) mapAndEnqueue(queue, event.object);
}

void vweventhandler::mapAndEnqueue(ctrl::RateLimitingInterface& queue, const kube::Object& obj) {
  for (const ctrl::Request& request : toRequests(obj)) queue.Add(request);
}

}  // namespace warden::controllers
