#include "warden/controllers/gatekeeper_install.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/format.h"
#include "kube/core/time.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/namespace_state.h"
#include "warden/controllers/object_marks.h"
#include "warden/controllers/operator_metrics.h"
#include "warden/controllers/ordered_deletion.h"
#include "warden/controllers/owner_references.h"
#include "warden/platform.h"
#include "warden/settingstatus/status.h"

namespace warden::controllers {

namespace {

// The settings-status condition types this flow keeps in its wrapper.
constexpr const char* kReadyCondition = "Ready";
constexpr const char* kInstallCondition = "InstallGatekeeper";

}  // namespace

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

void startInstallCondition(dynamicconfig::SettingStateWrapper& ss) {
  settingstatus::Condition& install = ss.Conditions[kInstallCondition];
  install.Type = kInstallCondition;
  install.Status = "False";
  install.LastUpdateTime = kube::Time::Now();
}

void recordInstallFailure(dynamicconfig::SettingStateWrapper& ss, const std::string& failure) {
  ss.Phase = settingstatus::kSettingStateError;
  ss.Message = failure;
  settingstatus::Condition& install = ss.Conditions[kInstallCondition];
  install.Reason = "FailedToInstallGatekeeper";
  install.Message = failure;
  install.LastUpdateTime = kube::Time::Now();
}

void recordInstalled(dynamicconfig::SettingStateWrapper& ss) {
  settingstatus::Condition& install = ss.Conditions[kInstallCondition];
  install.Status = "True";
  install.Reason = "SuccessfullyInstalledGatekeeper";
  install.LastUpdateTime = kube::Time::Now();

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

std::vector<std::pair<kube::GroupVersionKind, std::string>> installReads(std::string_view k8sVersion) {
  std::set<std::pair<kube::GroupVersionKind, std::string>> reads = {
      {ExtensionGVK(), kPlatformNamespace}};
  for (const kube::Object& obj : buildResourcesForDelete(k8sVersion)) {
    reads.emplace(obj.GetGroupVersionKind(), obj.GetNamespace());
  }
  return {reads.begin(), reads.end()};
}

}  // namespace warden::controllers
