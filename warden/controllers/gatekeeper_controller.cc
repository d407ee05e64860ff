/*
 * Drives a Gatekeeper installation from the list of OpaPolicy objects: a non-empty list leads to
 * an install pass, an empty one to removal. A reconcile first counts itself in the detach lock,
 * then decodes the policies and hands them to the install-or-remove step, whose outcome (settings,
 * detection flag, error) feeds the two status writers before the error goes back to the queue. The
 * work after the listing goes through one remembering client, which is told when a pass begins.
 * K8sVersion, Config and State are members that the steps share, so their order matters: the
 * version is taken before objects are built, and the tuning is parsed before it is applied. The
 * last function connects the reconciler to the watched kinds.
 */
#include "warden/controllers/gatekeeper_controller.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "ctrl/controller/builder.h"
#include "ctrl/log.h"
#include "kube/core/error.h"
#include "kube/core/format.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/gatekeeper_install.h"
#include "warden/controllers/gatekeeper_readiness.h"
#include "warden/controllers/gatekeeper_watches.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/operator_metrics.h"
#include "warden/controllers/owner_references.h"
#include "warden/controllers/server_version_change.h"
#include "warden/controllers/webhook.h"
#include "warden/platform.h"
#include "warden/settingstatus/status.h"

namespace warden::controllers {

namespace {

// Why the webhook is enabled: Gatekeeper answers.
constexpr const char* kWebhookReadyReason = "deployments and service are ready";

// Runs `fn` when the scope ends, whichever way.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  // A copy would run `fn_` a second time when it is destroyed, which for the use below would lower
  // the detach lock's run count twice after one increase.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace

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
  // Created only after the lock test has passed, so the early return above never lowers a count it
  // did not raise. The raw pointer relies on the DetachLock member staying in place until
  // Reconcile returns; it is null when no lock is configured, and then nothing was counted.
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
        // A policy that cannot be decoded is an error rather than skipped. Skipping it could leave
        // the list empty, and an empty list means that Gatekeeper is removed.
        if (!policy.ok()) return kube::Errorf("decoding OpaPolicy %q: %w", item.GetName(), policy.error());
        policies.Items.push_back(std::move(*policy));
        return {};
      });
  // Must return before the installation is touched: after a failed listing `policies` may be empty
  // or partial, which would look like a request for removal or for fewer webhook rules.
  if (!listed.ok()) return {ctrl::Result{}, listed.error()};
  policies.APIVersion = listed->gvk.APIVersion();
  policies.Kind = listed->gvk.kind;

  kube::Error err = reconcileInstallation(ctx, policies);
  // Success here means the absence of an error, so a pass that ended while still waiting for
  // Gatekeeper to become ready counts as well.
  if (!err) RecordSuccessfulReconcile();
  return {ctrl::Result{}, err};
}

kube::Error GatekeeperReconciler::reconcileInstallation(const ctrl::Context& ctx,
                                                        const intents::OpaPolicyList& policies) {
  // The settings are absent after a removal or when the owner lookup failed; the null pointer
  // passed on below then makes updateSettingStatus do nothing.
  GatekeeperOutcome outcome = reconcileGatekeeper(ctx, policies);
  // The status of both kinds is published whatever became of the pass; a
  // failure of the pass is reported to the queue after it.
  if (kube::Error err = updateSettingStatus(ctx, outcome.settings ? &*outcome.settings : nullptr)) return err;
  if (kube::Error err = calculateAndUpdateStatus(ctx, policies, outcome.detected)) return err;
  return outcome.err;
}

// Builds the client on first use and returns the same one until a wrapped member changes. A
// rebuild destroys the old client, so do not keep the returned reference across a change of
// Client, APIReader or Cache.
RememberingClient& GatekeeperReconciler::passClient() {
  // Made anew when Client, APIReader or Cache was set since (tests set them
  // again).
  if (!passClient_ || !passClient_->Wraps(Client, APIReader, Cache)) {
    passClient_ = std::make_unique<RememberingClient>(Client, APIReader, Cache);
  }
  return *passClient_;
}

// ---- Install and removal ----

void GatekeeperReconciler::updateGkState(state::GatekeeperState next, std::string_view reason) {
  // Only changes are logged and recorded, but each pass walks through the states again: from
  // WebhookEnabled, the next install pass goes back to Installing, then WebhookEnabling, then
  // WebhookEnabled, and each of these steps counts as a change.
  if (next == State) return;
  State = next;
  RecordGatekeeperState(next);
  if (next == state::GatekeeperDeleting || next == state::GatekeeperDeleted) RecordWebhookRules(0);
  Log.Info("update gatekeeper state", {{"state", state::String(next)}, {"reason", reason}});
}

kube::Result<bool> GatekeeperReconciler::shouldInstallWebhook(const ctrl::Context& ctx) {
  kube::Result<bool> deploymentReady =
      isDeploymentReady(ctx, passClient(), kGatekeeperNamespace, kGatekeeperDeployment);
  // A failed read and a deployment that is not ready log the same line; the returned result keeps
  // them apart, as an error or as false. Either way the endpoints are not read.
  if (!deploymentReady.ok() || !*deploymentReady) {
    Log.Info("deployment not ready");
    return deploymentReady;
  }
  kube::Result<bool> endpointReady =
      isEndpointReady(ctx, passClient(), kGatekeeperNamespace, kGatekeeperWebhookService);
  if (!endpointReady.ok() || !*endpointReady) Log.Info("service endpoints not ready");
  return endpointReady;
}

GatekeeperOutcome GatekeeperReconciler::reconcileGatekeeper(const ctrl::Context& ctx,
                                                            const intents::OpaPolicyList& policies) {
  if (ServerVersion) K8sVersion = ServerVersion->Current();
  GatekeeperOutcome outcome = installOrRemove(ctx, policies);
  // After a control-plane upgrade the objects built for the old version fail
  // (a kind no longer served); built for the version now in force, the pass
  // can succeed at once.
  if (outcome.err && followServerVersion(ServerVersion.get(), outcome.err, K8sVersion, Log)) {
    // Replaces the first outcome whole, so settings and detection flag also come from the second
    // run. There is no third run: if this one fails too, its error goes to the queue.
    outcome = installOrRemove(ctx, policies);
  }
  return outcome;
}

GatekeeperOutcome GatekeeperReconciler::installOrRemove(const ctrl::Context& ctx,
                                                        const intents::OpaPolicyList& policies) {
  // Removal yields no settings outcome and no detection flag, only its own error.
  if (policies.Items.empty()) return {std::nullopt, false, remove(ctx)};

  updateGkState(state::GatekeeperInstalling, "opa policies found");
  kube::OwnerReference ownerRef;
  // The owner reference is an input to building the objects, so it has to be known before anything
  // is applied. On failure the state stays at Installing and no settings outcome is left to
  // publish.
  if (kube::Error err = resolveExtensionOwner(ctx, passClient(), ownerRef)) return {std::nullopt, false, err};

  dynamicconfig::SettingStateWrapper ss = newSettingState();
  // Refreshes Config in place and notes in `ss` how that went. The pass goes on to install
  // whatever was noted, so this call has to precede install, which reads Config both for the
  // objects and for the webhook.
  dynamicconfig::Parse(ctx, Config.get(), passClient(), Log, &ss);
  Log.V(1).Info("configuration read");
  // install writes its condition into `ss` by reference, so it must have finished before `ss` is
  // moved into the outcome.
  ApplyResult applied = install(ctx, policies, ownerRef, ss);
  return {std::move(ss), applied.detected, applied.err};
}

kube::Error GatekeeperReconciler::remove(const ctrl::Context& ctx) {
  const char* reason = "no opa policies found";
  updateGkState(state::GatekeeperDeleting, reason);
  // On failure the state stays at Deleting and the settings status is left alone; the retried pass
  // starts the removal again.
  if (kube::Error err = deleteGatekeeper(ctx, passClient(), Log, K8sVersion)) return err;
  settingstatus::settingStatus store(kOperatorName, passClient(), passClient(),
                                     dynamicconfig::kPolicySettingsConfigMap);
  // A failure here is logged and does not fail the pass; a later pass that still finds no policies
  // tries the deletion again.
  if (kube::Error err = store.Delete(ctx)) Log.Error(err, "failed to delete settings status");
  updateGkState(state::GatekeeperDeleted, reason);
  return {};
}

ApplyResult GatekeeperReconciler::install(const ctrl::Context& ctx, const intents::OpaPolicyList& policies,
                                          const kube::OwnerReference& ownerRef, dynamicconfig::SettingStateWrapper& ss) {
  startInstallCondition(ss);
  bool detected = false;
  // Captures `detected` by reference, so a failure reports what is known at that moment: false
  // until the batch has been applied without error, afterwards the batch's flag.
  auto failed = [&](const std::string& failure, kube::Error err) {
    recordInstallFailure(ss, failure);
    return ApplyResult{OperationResult::kUnchanged, detected, std::move(err)};
  };

  // A missing scheme becomes an ordinary build error, so it takes the same failure path and is
  // recorded in `ss`.
  kube::Result<std::vector<kube::Object>> desired =
      ClientScheme ? buildResources(*ClientScheme, Config.get(), K8sVersion, ownerRef)
                   : kube::Result<std::vector<kube::Object>>(kube::Error::New("nil scheme"));
  if (!desired.ok()) return failed("Internal error, failed to build Gatekeeper resources", desired.error());
  Log.V(1).Info("desired objects built", {{"count", desired->size()}});

  // Everything but the validating webhook configuration now; that one waits
  // until Gatekeeper can answer its calls. The objects are split in place,
  // the webhook configuration moved out, rather than the batch copied.
  const kube::GroupVersionKind& webhookGVK = ValidatingWebhookConfigurationGVK();
  // The partition is stable, so the remaining objects keep the order in which they were built. For
  // example, Namespace, webhook configuration, Deployment becomes Namespace, Deployment, with the
  // webhook configuration behind them at `webhookAt`.
  auto webhookAt = std::stable_partition(desired->begin(), desired->end(), assets::ExcludeGVKPredicate(webhookGVK));
  std::vector<kube::Object> webhooks(std::make_move_iterator(webhookAt), std::make_move_iterator(desired->end()));
  // The tail now holds moved-from objects; without the erase they would be applied as part of the
  // batch.
  desired->erase(webhookAt, desired->end());
  std::vector<kube::Object>& withoutWebhook = *desired;
  ApplyResult applied = batchCreateOrUpdate(passClient(), Log, withoutWebhook);
  if (applied.err) return failed(kube::Format("Failed to install Gatekeeper: %s", applied.err.message()), applied.err);
  detected = applied.detected;

  // A failure to exempt the namespaces is only logged: the pass goes on to the readiness check and
  // can still succeed.
  if (kube::Error err = patchExemptNamespaces(ctx, passClient(), Log)) {
    Log.Error(err, kube::Format("error while patching exempt namespaces, %s", err.message()));
  }

  kube::Result<bool> ready = shouldInstallWebhook(ctx);
  // Bypasses `failed`, so no install failure is recorded in `ss`, even for a read error. When
  // Gatekeeper is merely not ready the error is empty and nothing is requeued; the webhook waits
  // for a later pass, such as one brought by the watches on deployments and endpoints. The state
  // stays at Installing.
  if (!ready.ok() || !*ready) {
    Log.Info("waiting for healthy gatekeeper...");
    return {OperationResult::kUnchanged, detected, ready.error()};
  }
  updateGkState(state::WebhookEnabling, kWebhookReadyReason);

  // Without a REST mapper no rules are derived from the policies, and the list handed to
  // installWebhook is empty.
  std::vector<dynamicconfig::RuleWithOperations> webhookRules =
      RestMapper ? getRequiredWebhookRules(policies, *RestMapper, Log) : std::vector<dynamicconfig::RuleWithOperations>{};
  // Points into `webhooks`, which must therefore stay unchanged until installWebhook has returned.
  // Null means that the built objects held no such configuration.
  kube::Object* manifest = assets::ByGVK(webhooks, webhookGVK.group, webhookGVK.version, webhookGVK.kind);
  if (manifest == nullptr) {
    return failed("Internal error, failed to install Gatekeeper webhook",
                  kube::Error::New("could not find ValidatingWebhookConfiguration manifest"));
  }
  // ClientScheme cannot be null here, because a null scheme already ended the pass when the
  // objects were built.
  if (!ClientScheme->Recognizes(manifest->GetGroupVersionKind())) {
    return failed(
        "Internal error, failed to install Gatekeeper webhook",
        kube::Errorf("unexpected type: %s (wanted *ValidatingWebhookConfiguration)", "*unstructured.Unstructured"));
  }
  ApplyResult webhook = installWebhook(passClient(), Log, *manifest, webhookRules, Config.get());
  if (webhook.err) {
    return failed(kube::Format("Failed to install Gatekeeper webhook: %s", webhook.err.message()), webhook.err);
  }
  // A validating webhook configuration of somebody else's is a prior
  // installation like any object of the batch: the webhook in force is not
  // ours and carries none of the rules derived from the policies, so
  // Gatekeeper must not be reported ready.
  detected = detected || webhook.detected;
  if (webhook.detected) {
    RecordWebhookRules(0);
  } else {
    // Rules set in Config take precedence in the count: 2 configured and 5 derived rules record 2,
    // while an empty Config list records 5.
    RecordWebhookRules(Config && !Config->WebhookRules.empty() ? Config->WebhookRules.size() : webhookRules.size());
  }
  recordInstalled(ss);
  // Detection is not an error. The pass still runs to its end, and the flag travels in the result
  // to decideReadiness, which takes it into account.
  if (detected) {
    Log.Info(
        "Gatekeeper installation was skipped because a prior installation of Gatekeeper was detected. View the "
        "logs above to find the exact conflicting resources.");
  }
  updateGkState(state::WebhookEnabled, kWebhookReadyReason);
  return {OperationResult::kUnchanged, detected, kube::Error()};
}

// ---- Status ----

kube::Error GatekeeperReconciler::calculateAndUpdateStatus(const ctrl::Context& ctx,
                                                           const intents::OpaPolicyList& policies,
                                                           bool detected) {
  // The chosen row supplies the condition's status and message, and also the text logged if
  // publishing fails.
  const ReadinessRow& row = decideReadiness(ctx, passClient(), policies, detected);
  if (kube::Error err = updateGatekeeperStatus(ctx, {conditionWrapper{kGatekeeperReadiness, row.status, row.message}})) {
    Log.Error(err, row.failure);
    return err;
  }
  return {};
}

kube::Error GatekeeperReconciler::updateGatekeeperStatus(const ctrl::Context& ctx,
                                                         const std::vector<conditionWrapper>& conditions) {
  if (!ConditionManager || !AppStatus) return kube::Errorf("the condition manager is not set up");
  for (const conditionWrapper& c : conditions) {
    kube::Error err;
    if (c.isInCondition == clusters::kConditionTrue) {
      // The message is passed as an argument to "%s", so a percent sign in it is not taken for a
      // format directive.
      err = ConditionManager->MarkTrueWithReason(c.conditionType, "Healthy", "%s", c.conditionMsg);
    } else if (c.isInCondition == clusters::kConditionFalse) {
      err = ConditionManager->MarkFalse(c.conditionType, "Unhealthy", "%s", c.conditionMsg);
    } else {
      // Any status other than true or false ends up here as unknown.
      err = ConditionManager->MarkUnknown(c.conditionType, "Skipped", "%s", c.conditionMsg);
    }
    // The first condition that cannot be marked ends the call before the ExtensionIntegration is
    // written, although conditions marked earlier in the loop stay marked.
    if (err) return err;
  }
  // Read back only after the loop, so a single update carries all the conditions just marked.
  return updateExtensionIntegration(ctx, passClient(), AppStatus->GetApplicationConditions(), kGatekeeperVersion, Log);
}

kube::Error GatekeeperReconciler::updateSettingStatus(const ctrl::Context& ctx,
                                                      const dynamicconfig::SettingStateWrapper* ss) {
  // If the settings were not read there is no generation to report against, so nothing is written
  // and an entry stored earlier stays as it is.
  if (ss == nullptr || !ss->SettingsExist) return {};
  if (ss->Phase == settingstatus::kSettingStateUnspecified) return {};
  settingstatus::settingStatus store(kOperatorName, passClient(), passClient(),
                                     dynamicconfig::kPolicySettingsConfigMap);
  if (kube::Error err = store.Update(ctx, ss->Phase, ss->ObservedGeneration, ss->Message, ss->Conditions)) {
    Log.Error(err, "failed to update policy settings status");
    // Returned as well as logged, so the reconcile fails and is retried even when the install
    // itself succeeded.
    return err;
  }
  return {};
}

// ---- Watches ----

kube::Error SetupWithManager(std::shared_ptr<GatekeeperReconciler> r, ctrl::Manager& mgr) {
  kube::log::Logger root = ctrl::Log();
  auto gkResources = ctrl::EnqueueRequestsFromMapFunc(gkResourceToOpaPolicy(root));
  // A change to a kind not watched here brings no reconcile by itself, so a kind newly added to
  // the managed objects needs a watch too. The kinds sharing `gkResources` use one mapping;
  // endpoints, the ExtensionIntegration and ConfigMaps have their own, and the webhook
  // configuration has its own event handler.
  return ctrl::ControllerManagedBy(mgr)
      .Named(kGatekeeperControllerName)
      .For(intents::OpaPolicyGVK())
      .Watches(NamespaceGVK(), gkResources)
      .Watches(DeploymentGVK(), gkResources)
      .Watches(ServiceGVK(), gkResources)
      .Watches(SecretGVK(), gkResources)
      .Watches(EndpointsGVK(), ctrl::EnqueueRequestsFromMapFunc(gkEndpointsToOpaPolicy(root)))
      .Watches(ServiceAccountGVK(), gkResources)
      .Watches(ClusterRoleBindingGVK(), gkResources)
      .Watches(ClusterRoleGVK(), gkResources)
      .Watches(ValidatingWebhookConfigurationGVK(),
               std::make_shared<vweventhandler>(gkResourceToOpaPolicy(root)))
      .Watches(CustomResourceDefinitionGVK(), gkResources)
      .Watches(clusters::ExtensionIntegrationGVK(), ctrl::EnqueueRequestsFromMapFunc(extIntToOpaPolicy(root)))
      .Watches(ConfigMapGVK(), ctrl::EnqueueRequestsFromMapFunc(configMapToOpaPolicy(root)))
      .Complete(std::move(r));
}

}  // namespace warden::controllers
