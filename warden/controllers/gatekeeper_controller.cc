#include "warden/controllers/gatekeeper_controller.h"

#include <vector>

#include "ctrl/controller/builder.h"
#include "ctrl/log.h"
#include "kube/core/error.h"
#include "kube/core/format.h"
#include "warden/controllers/operator_metrics.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/controllers/dynamicconfig/featureflag.h"
#include "warden/controllers/dynamicconfig/setting.h"
#include "warden/controllers/helper.h"
#include "warden/platform.h"

namespace warden::controllers {

namespace {

// The condition type of Gatekeeper's readiness.
constexpr const char* kGatekeeperReadiness = "Gatekeeper Readiness";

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
      requests.push_back(ctrl::Request{"", MockOpaPolicyName});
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
  writtenThisPass_.clear();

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

  kube::Error err = reconcileInstallation(ctx, policies, log);
  if (!err) RecordSuccessfulReconcile();
  return {ctrl::Result{}, err};
}

kube::Error GatekeeperReconciler::reconcileInstallation(const ctrl::Context& ctx,
                                                        const intents::OpaPolicyList& policies,
                                                        const kube::log::Logger&) {
  GatekeeperOutcome outcome = reconcileGatekeeper(ctx, policies);
  // The status of both kinds is published whatever became of the pass; a
  // failure of the pass is reported to the queue after it.
  if (kube::Error err = updateSettingStatus(ctx, outcome.settings ? &*outcome.settings : nullptr)) return err;
  if (kube::Error err = calculateAndUpdateStatus(ctx, policies, outcome.priorInstallation)) return err;
  return outcome.err;
}

// ---- Client operations ----

kube::Result<kube::Object> GatekeeperReconciler::Get(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                                     std::string_view ns, std::string_view name) {
  if (!APIReader) return Client->Get(ctx, gvk, ns, name);
  ObjectKey key{gvk.group, gvk.kind, std::string(ns), std::string(name)};
  auto written = writtenThisPass_.find(key);
  const bool stale = cacheBehind_.erase(key) > 0 || (written != writtenThisPass_.end() && !written->second);
  if (!stale) {
    kube::Result<kube::Object> cached = Client->Get(ctx, gvk, ns, name);
    auto known = lastKnownVersion_.find(key);
    if (known == lastKnownVersion_.end()) return cached;
    if (cached.ok() && cached->GetResourceVersion() == known->second) {
      lastKnownVersion_.erase(known);  // the cache has caught up
      return cached;
    }
    if (!cached.ok() && !kube::IsNotFound(cached.error())) return cached;
  }
  kube::Result<kube::Object> fresh = APIReader->Get(ctx, gvk, ns, name);
  if (fresh.ok()) {
    lastKnownVersion_[key] = fresh->GetResourceVersion();
  } else if (kube::IsNotFound(fresh.error())) {
    lastKnownVersion_.erase(key);
  }
  return fresh;
}
kube::Result<kube::ObjectList> GatekeeperReconciler::List(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                                          const kube::ListOptions& options) {
  return Client->List(ctx, gvk, options);
}
kube::Error GatekeeperReconciler::Create(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = Client->Create(ctx, obj);
  if (!err) rememberWrite(obj, true);
  if (kube::IsAlreadyExists(err)) rememberStale(obj);
  // "not found" for a create is the object's namespace: the cache still
  // shows one the server no longer has (deleted while the watch was down),
  // so the namespace was never created again. The next read of it goes to
  // the server, which makes the next pass create it.
  if (kube::IsNotFound(err) && !obj.GetNamespace().empty()) {
    cacheBehind_.insert({"", "Namespace", "", obj.GetNamespace()});
  }
  return err;
}
kube::Error GatekeeperReconciler::Update(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = Client->Update(ctx, obj);
  if (!err) rememberWrite(obj, true);
  if (kube::IsConflict(err) || kube::IsNotFound(err)) rememberStale(obj);
  return err;
}
kube::Error GatekeeperReconciler::Patch(const kube::Context& ctx, kube::Object& obj, const kube::Json& merge_patch) {
  kube::Error err = Client->Patch(ctx, obj, merge_patch);
  if (!err) rememberWrite(obj, true);
  if (kube::IsConflict(err) || kube::IsNotFound(err)) rememberStale(obj);
  return err;
}
kube::Error GatekeeperReconciler::Delete(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                         std::string_view ns, std::string_view name,
                                         const kube::DeleteOptions& options) {
  kube::Error err = Client->Delete(ctx, gvk, ns, name, options);
  if (!err || kube::IsNotFound(err)) {
    writtenThisPass_[{gvk.group, gvk.kind, std::string(ns), std::string(name)}] = false;
    lastKnownVersion_.erase({gvk.group, gvk.kind, std::string(ns), std::string(name)});
  }
  return err;
}
kube::Error GatekeeperReconciler::UpdateStatus(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = Client->UpdateStatus(ctx, obj);
  if (!err) rememberWrite(obj, true);
  if (kube::IsConflict(err) || kube::IsNotFound(err)) rememberStale(obj);
  return err;
}

void GatekeeperReconciler::rememberWrite(const kube::Object& obj, bool exists) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  ObjectKey key{gvk.group, gvk.kind, obj.GetNamespace(), obj.GetName()};
  writtenThisPass_[key] = exists;
  if (APIReader && !obj.GetResourceVersion().empty()) lastKnownVersion_[key] = obj.GetResourceVersion();
}

void GatekeeperReconciler::rememberStale(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  cacheBehind_.insert({gvk.group, gvk.kind, obj.GetNamespace(), obj.GetName()});
}

bool GatekeeperReconciler::existsAfterThisPass(const ctrl::Context& ctx, const kube::GroupVersionKind& gvk,
                                               std::string_view ns, std::string_view name) {
  auto it = writtenThisPass_.find({gvk.group, gvk.kind, std::string(ns), std::string(name)});
  if (it != writtenThisPass_.end()) return it->second;
  return Get(ctx, gvk, ns, name).ok();
}

// ---- Watches ----

kube::Error SetupWithManager(std::shared_ptr<GatekeeperReconciler> r, ctrl::Manager& mgr) {
  kube::log::Logger root = ctrl::Log();
  auto gkResources = ctrl::EnqueueRequestsFromMapFunc(gkResourceToOpaPolicy(root));
  return ctrl::ControllerManagedBy(mgr)
      .Named(GatekeeperControllerName)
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
    return name == dynamicconfig::FeatureFlagsConfigMap || name == dynamicconfig::PolicySettingsConfigMap;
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
