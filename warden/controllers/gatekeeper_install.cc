#include "warden/controllers/gatekeeper_install.h"

#include <algorithm>
#include <iterator>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/format.h"
#include "kube/core/time.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/operator_metrics.h"
#include "warden/controllers/webhook.h"
#include "warden/platform.h"
#include "warden/settingstatus/status.h"

namespace warden::controllers {

namespace {

// Why the webhook is enabled: Gatekeeper answers.
constexpr const char* kWebhookReadyReason = "deployments and service are ready";

// The settings-status condition types this flow keeps in its wrapper.
constexpr const char* kReadyCondition = "Ready";
constexpr const char* kInstallCondition = "InstallGatekeeper";

// The text of the hidden link that marks an admission error in a cause
// chain. It never shows in a message: the error on top prints the wrapped
// error's text.
constexpr const char* kAdmissionMark = "gatekeeper admission failure, retriable";

// A fresh settings wrapper: nothing read yet, "Ready" false.
dynamicconfig::SettingStateWrapper newSettingState() {
  dynamicconfig::SettingStateWrapper ss;
  ss.SettingsExist = false;
  ss.Phase = settingstatus::kSettingStateUnspecified;
  ss.ObservedGeneration = 0;
  settingstatus::Condition ready;
  ready.Type = kReadyCondition;
  ready.Status = "False";
  ready.LastUpdateTime = kube::Time::Now();
  ss.Conditions[kReadyCondition] = std::move(ready);
  return ss;
}

// Records the pass's install condition in `ss`, which Parse has filled:
// false until the pass installed everything; the failure, when there was
// one, also as the settings' phase and message; and once installed, whether
// the policy settings were applied or Gatekeeper runs with the defaults.
void recordInstall(dynamicconfig::SettingStateWrapper& ss, const InstallProgress& progress) {
  settingstatus::Condition& install = ss.Conditions[kInstallCondition];
  install.Type = kInstallCondition;
  install.Status = "False";
  install.LastUpdateTime = kube::Time::Now();
  if (!progress.failure.empty()) {
    ss.Phase = settingstatus::kSettingStateError;
    ss.Message = progress.failure;
    install.Reason = "FailedToInstallGatekeeper";
    install.Message = progress.failure;
    return;
  }
  if (progress.stage != InstallStage::kInstalled) return;
  install.Status = "True";
  install.Reason = "SuccessfullyInstalledGatekeeper";

  settingstatus::Condition& ready = ss.Conditions[kReadyCondition];
  ready.LastUpdateTime = kube::Time::Now();
  if (ss.Phase == settingstatus::kSettingStateError) {
    ready.Reason = "FailedToReadPolicySettings";
    ready.Message = "Gatekeeper installed with default values";
  } else {
    ss.Phase = settingstatus::kSettingStateApplied;
    ss.Message = "Successfully applied policy settings";
    ready.Status = "True";
    ready.Reason = "AppliedPolicySettings";
  }
}

}  // namespace

// ---- Admission errors ----

kube::Error admissionError(const kube::Error& err) {
  if (!err) return {};
  return kube::Error::WithCause(err.message(), kube::Error::WithCause(kAdmissionMark, err));
}

bool isAdmissionError(const kube::Error& err) {
  if (!err) return false;
  for (kube::Error e = err; e; e = e.cause()) {
    if (e.message() == kAdmissionMark) return true;
  }
  for (std::string_view fragment : admissionErrors) {
    if (err.message().find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool isAdmissionOrRetryError(const kube::Error& err) {
  if (!err) return false;
  if (kube::IsConflict(err)) return true;
  return isAdmissionError(err);
}

// ---- Removal ----

kube::Error deleteGatekeeper(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                             std::string_view k8sVersion) {
  std::vector<kube::Object> objects = buildResourcesForDelete(k8sVersion);
  kube::Result<bool> terminating = isNamespaceTerminating(ctx, client, "", kGatekeeperNamespace);
  if (!terminating.ok()) return terminating.error();
  return batchDelete(ctx, client, log, *terminating, objects);
}

kube::Error disableGatekeeper(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log) {
  kube::Result<kube::Object> vwc =
      client.Get(ctx, ValidatingWebhookConfigurationGVK(), "", kValidatingWebhookConfiguration);
  if (!vwc.ok()) return kube::IgnoreNotFound(vwc.error());
  if (kvtManaged(&*vwc)) {
    if (kube::Error err =
            client.Delete(ctx, ValidatingWebhookConfigurationGVK(), "", kValidatingWebhookConfiguration)) {
      return kube::Errorf("disabling webhookconfiguration: %w", err);
    }
    RecordWebhookRules(0);
    log.Info("gatekeeper enforcement disabled");
  } else {
    log.Info("ValidatingWebHookConfiguration not owned by ZARN, skipping disable", {{"name", vwc->GetName()}});
  }
  return {};
}

// ---- The reconciler's install and removal steps ----

void GatekeeperReconciler::updateGkState(state::GatekeeperState next, std::string_view reason) {
  if (next == State) return;
  State = next;
  RecordGatekeeperState(next);
  if (next == state::GatekeeperDeleting || next == state::GatekeeperDeleted) RecordWebhookRules(0);
  Log.Info("update gatekeeper state", {{"state", state::String(next)}, {"reason", reason}});
}

kube::Result<bool> GatekeeperReconciler::shouldInstallWebhook(const ctrl::Context& ctx) {
  kube::Result<bool> deploymentReady =
      isDeploymentReady(ctx, passClient(), kGatekeeperNamespace, kGatekeeperDeployment);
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
  if (outcome.err && followServerVersion(outcome.err)) outcome = installOrRemove(ctx, policies);
  return outcome;
}

bool GatekeeperReconciler::followServerVersion(const kube::Error& err) {
  if (!ServerVersion || !kube::IsKindNotServed(err)) return false;
  kube::Result<kube::ServerVersionTracker::Refreshed> refreshed = ServerVersion->Refresh();
  if (!refreshed.ok()) {
    Log.Error(refreshed.error(), "unable to read the server version again");
    return false;
  }
  // Compared with the text this pass was built for: the detach controller
  // may have read the new text first.
  if (refreshed->current == K8sVersion) return false;
  Log.Info("Kubernetes server version changed", {{"previous", K8sVersion}, {"version", refreshed->current}});
  K8sVersion = refreshed->current;
  return true;
}

GatekeeperOutcome GatekeeperReconciler::installOrRemove(const ctrl::Context& ctx,
                                                        const intents::OpaPolicyList& policies) {
  if (policies.Items.empty()) return {std::nullopt, false, remove(ctx)};

  updateGkState(state::GatekeeperInstalling, "opa policies found");
  kube::OwnerReference ownerRef;
  if (kube::Error err = resolveExtensionOwner(ctx, passClient(), ownerRef)) return {std::nullopt, false, err};

  dynamicconfig::SettingStateWrapper ss = newSettingState();
  dynamicconfig::Parse(ctx, Config.get(), passClient(), Log, &ss);
  Log.V(1).Info("configuration read");
  InstallProgress progress = install(ctx, policies, ownerRef);
  recordInstall(ss, progress);
  if (progress.stage == InstallStage::kInstalled) {
    if (progress.prior) {
      Log.Info(
          "Gatekeeper installation was skipped because a prior installation of Gatekeeper was detected. View the "
          "logs above to find the exact conflicting resources.");
    }
    updateGkState(state::WebhookEnabled, kWebhookReadyReason);
  }
  return {std::move(ss), progress.prior, progress.err};
}

kube::Error GatekeeperReconciler::remove(const ctrl::Context& ctx) {
  const char* reason = "no opa policies found";
  updateGkState(state::GatekeeperDeleting, reason);
  if (kube::Error err = deleteGatekeeper(ctx, passClient(), Log, K8sVersion)) return err;
  settingstatus::settingStatus store(kOperatorName, passClient(), passClient(),
                                     dynamicconfig::kPolicySettingsConfigMap);
  if (kube::Error err = store.Delete(ctx)) Log.Error(err, "failed to delete settings status");
  updateGkState(state::GatekeeperDeleted, reason);
  return {};
}

InstallProgress GatekeeperReconciler::install(const ctrl::Context& ctx, const intents::OpaPolicyList& policies,
                                              const kube::OwnerReference& ownerRef) {
  InstallProgress progress;
  auto failed = [&progress](std::string failure, kube::Error err) {
    progress.failure = std::move(failure);
    progress.err = std::move(err);
    return progress;
  };

  kube::Result<std::vector<kube::Object>> desired =
      ClientScheme ? buildResources(*ClientScheme, Config.get(), K8sVersion, ownerRef)
                   : kube::Result<std::vector<kube::Object>>(kube::Error::New("nil scheme"));
  if (!desired.ok()) return failed("Internal error, failed to build Gatekeeper resources", desired.error());
  Log.V(1).Info("desired objects built", {{"count", desired->size()}});

  // Everything but the validating webhook configuration now; that one waits
  // until Gatekeeper can answer its calls. The objects are split in place,
  // the webhook configuration moved out, rather than the batch copied.
  const kube::GroupVersionKind& webhookGVK = ValidatingWebhookConfigurationGVK();
  auto webhookAt = std::stable_partition(desired->begin(), desired->end(), assets::ExcludeGVKPredicate(webhookGVK));
  std::vector<kube::Object> webhooks(std::make_move_iterator(webhookAt), std::make_move_iterator(desired->end()));
  desired->erase(webhookAt, desired->end());
  std::vector<kube::Object>& withoutWebhook = *desired;
  ApplyResult applied = batchCreateOrUpdate(passClient(), Log, withoutWebhook);
  if (applied.err) return failed(kube::Format("Failed to install Gatekeeper: %s", applied.err.message()), applied.err);
  progress.prior = applied.detected;

  if (kube::Error err = patchExemptNamespaces(ctx, passClient(), Log)) {
    Log.Error(err, kube::Format("error while patching exempt namespaces, %s", err.message()));
  }

  progress.stage = InstallStage::kApplied;
  kube::Result<bool> ready = shouldInstallWebhook(ctx);
  if (!ready.ok() || !*ready) {
    Log.Info("waiting for healthy gatekeeper...");
    progress.err = ready.error();
    return progress;
  }
  updateGkState(state::WebhookEnabling, kWebhookReadyReason);

  std::vector<dynamicconfig::RuleWithOperations> webhookRules =
      RestMapper ? getRequiredWebhookRules(policies, *RestMapper, Log) : std::vector<dynamicconfig::RuleWithOperations>{};
  kube::Object* manifest = assets::ByGVK(webhooks, webhookGVK.group, webhookGVK.version, webhookGVK.kind);
  if (manifest == nullptr) {
    return failed("Internal error, failed to install Gatekeeper webhook",
                  kube::Error::New("could not find ValidatingWebhookConfiguration manifest"));
  }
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
  progress.prior = progress.prior || webhook.detected;
  if (webhook.detected) {
    RecordWebhookRules(0);
  } else {
    RecordWebhookRules(Config && !Config->WebhookRules.empty() ? Config->WebhookRules.size() : webhookRules.size());
  }
  progress.stage = InstallStage::kInstalled;
  return progress;
}

}  // namespace warden::controllers
