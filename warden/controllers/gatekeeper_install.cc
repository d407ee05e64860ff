#include "warden/controllers/gatekeeper_install.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/format.h"
#include "kube/core/time.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/operator_metrics.h"
#include "warden/controllers/webhook.h"
#include "warden/platform.h"
#include "warden/settingstatus/status.h"

namespace warden::controllers {

namespace {

const kube::GroupVersionKind kVWCGVK{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"};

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
  ss.Phase = settingstatus::SettingStateUnspecified;
  ss.ObservedGeneration = 0;
  settingstatus::Condition ready;
  ready.Type = kReadyCondition;
  ready.Status = "False";
  ready.LastUpdateTime = kube::Time::Now();
  ss.Conditions[kReadyCondition] = std::move(ready);
  return ss;
}

// Records an install failure with text `text` in `ss`.
void installFailure(dynamicconfig::SettingStateWrapper& ss, const std::string& text) {
  ss.Phase = settingstatus::SettingStateError;
  ss.Message = text;
  settingstatus::Condition& install = ss.Conditions[kInstallCondition];
  install.Type = kInstallCondition;
  install.Reason = "FailedToInstallGatekeeper";
  install.Message = text;
  install.LastUpdateTime = kube::Time::Now();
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
  kube::Result<kube::Object> vwc = client.Get(ctx, kVWCGVK, "", kValidatingWebhookConfiguration);
  if (!vwc.ok()) return kube::IgnoreNotFound(vwc.error());
  if (kvtManaged(&*vwc)) {
    if (kube::Error err = client.Delete(ctx, kVWCGVK, "", kValidatingWebhookConfiguration)) {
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

std::pair<bool, kube::Error> GatekeeperReconciler::shouldInstallWebhook(const ctrl::Context& ctx) {
  auto [deploymentReady, deploymentErr] = isDeploymentReady(ctx, *this, kGatekeeperNamespace, kGatekeeperDeployment);
  if (!deploymentReady || deploymentErr) {
    Log.Info("deployment not ready");
    return {false, deploymentErr};
  }
  auto [endpointReady, endpointErr] = isEndpointReady(ctx, *this, kGatekeeperNamespace, kGatekeeperWebhookService);
  if (endpointReady && !endpointErr) return {true, kube::Error()};
  Log.Info("service endpoints not ready");
  return {false, endpointErr};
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
  dynamicconfig::SettingStateWrapper ss = newSettingState();

  if (policies.Items.empty()) {
    const char* reason = "no opa policies found";
    updateGkState(state::GatekeeperDeleting, reason);
    if (kube::Error err = deleteGatekeeper(ctx, *this, Log, K8sVersion)) return {std::nullopt, false, err};
    settingstatus::settingStatus store(kOperatorName, *this, *this, dynamicconfig::PolicySettingsConfigMap);
    if (kube::Error err = store.Delete(ctx)) Log.Error(err, "failed to delete settings status");
    updateGkState(state::GatekeeperDeleted, reason);
    return {std::nullopt, false, kube::Error()};
  }

  updateGkState(state::GatekeeperInstalling, "opa policies found");

  kube::OwnerReference ownerRef;
  if (kube::Error err = resolveExtensionOwner(ctx, *this, ownerRef)) return {std::nullopt, false, err};

  dynamicconfig::Parse(ctx, Config.get(), *this, Log, &ss);

  settingstatus::Condition install;
  install.Type = kInstallCondition;
  install.Status = "False";
  install.LastUpdateTime = kube::Time::Now();
  ss.Conditions[kInstallCondition] = std::move(install);

  kube::Result<std::vector<kube::Object>> desired =
      ClientScheme ? buildResources(*ClientScheme, Config.get(), K8sVersion, ownerRef)
                   : kube::Result<std::vector<kube::Object>>(kube::Error::New("nil scheme"));
  if (!desired.ok()) {
    installFailure(ss, "Internal error, failed to build Gatekeeper resources");
    return {std::move(ss), false, desired.error()};
  }

  // Everything but the validating webhook configuration now; that one waits
  // until Gatekeeper can answer its calls.
  std::vector<kube::Object> withoutWebhook = assets::FilterByPredicate(*desired, assets::ExcludeGVKPredicate(kVWCGVK));
  ApplyResult applied = batchCreateOrUpdate(*this, Log, withoutWebhook);
  if (applied.err) {
    installFailure(ss, kube::Format("Failed to install Gatekeeper: %s", applied.err.message()));
    return {std::move(ss), false, applied.err};
  }
  bool prior = applied.detected;

  if (kube::Error err = patchExemptNamespaces(ctx, *this, Log)) {
    Log.Error(err, kube::Format("error while patching exempt namespaces, %s", err.message()));
  }

  auto [ready, readyErr] = shouldInstallWebhook(ctx);
  if (!ready || readyErr) {
    Log.Info("waiting for healthy gatekeeper...");
    return {std::move(ss), prior, readyErr};
  }

  const char* readyReason = "deployments and service are ready";
  updateGkState(state::WebhookEnabling, readyReason);

  std::vector<dynamicconfig::RuleWithOperations> webhookRules =
      RestMapper ? getRequiredWebhookRules(policies, *RestMapper, Log) : std::vector<dynamicconfig::RuleWithOperations>{};

  kube::Object* manifest = assets::ByGVK(*desired, kVWCGVK.group, kVWCGVK.version, kVWCGVK.kind);
  if (manifest == nullptr) {
    installFailure(ss, "Internal error, failed to install Gatekeeper webhook");
    return {std::move(ss), prior, kube::Error::New("could not find ValidatingWebhookConfiguration manifest")};
  }
  if (!ClientScheme->Recognizes(manifest->GetGroupVersionKind())) {
    installFailure(ss, "Internal error, failed to install Gatekeeper webhook");
    return {std::move(ss), prior,
            kube::Errorf("unexpected type: %s (wanted *ValidatingWebhookConfiguration)", "*unstructured.Unstructured")};
  }

  ApplyResult webhook = installWebhook(*this, Log, *manifest, webhookRules, Config.get());
  if (webhook.err) {
    installFailure(ss, kube::Format("Failed to install Gatekeeper webhook: %s", webhook.err.message()));
    return {std::move(ss), prior, webhook.err};
  }
  // A validating webhook configuration of somebody else's is a prior
  // installation like any object of the batch: the webhook in force is not
  // ours and carries none of the rules derived from the policies, so
  // Gatekeeper must not be reported ready.
  prior = prior || webhook.detected;
  if (webhook.detected) {
    RecordWebhookRules(0);
  } else {
    RecordWebhookRules(Config && !Config->WebhookRules.empty() ? Config->WebhookRules.size() : webhookRules.size());
  }

  settingstatus::Condition& installed = ss.Conditions[kInstallCondition];
  installed.Status = "True";
  installed.Reason = "SuccessfullyInstalledGatekeeper";
  installed.LastUpdateTime = kube::Time::Now();

  settingstatus::Condition& readyCondition = ss.Conditions[kReadyCondition];
  if (ss.Phase == settingstatus::SettingStateError) {
    readyCondition.Reason = "FailedToReadPolicySettings";
    readyCondition.Message = "Gatekeeper installed with default values";
    readyCondition.LastUpdateTime = kube::Time::Now();
  } else {
    ss.Phase = settingstatus::SettingStateApplied;
    ss.Message = "Successfully applied policy settings";
    readyCondition.Status = "True";
    readyCondition.Reason = "AppliedPolicySettings";
    readyCondition.LastUpdateTime = kube::Time::Now();
  }

  if (prior) {
    Log.Info(
        "Gatekeeper installation was skipped because a prior installation of Gatekeeper was detected. View the logs "
        "above to find the exact conflicting resources.");
  }
  updateGkState(state::WebhookEnabled, readyReason);
  return {std::move(ss), prior, kube::Error()};
}

}  // namespace warden::controllers
