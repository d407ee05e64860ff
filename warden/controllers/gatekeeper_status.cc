// The status step of the Gatekeeper controller: Gatekeeper's readiness as
// the condition "Gatekeeper Readiness", published with the derived "Ready"
// and "Healthy" into the operator's ExtensionIntegration, and the settings
// outcome into the setting status store. Runs on the reconcile worker only.
#include <string>
#include <utility>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/semantic.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/platform.h"
#include "warden/settingstatus/status.h"

namespace warden::controllers {

namespace {

// The Gatekeeper release the operator installs, reported as the
// application version.
constexpr const char* kGatekeeperVersion = "v3.19.1";

constexpr const char* kPriorInstallationMessage =
    "A previous Gatekeeper installation was detected. External Gatekeeper installations might interfere with "
    "ZARN policies. To manage this cluster with KVT policies, you must first uninstall the previous Gatekeeper "
    "installation.";

// The member `key` of `j` when `j` is an object holding it, else null.
const kube::Json* member(const kube::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Whether the status of the ExtensionIntegration `obj` already holds
// `version` and `conditions`: the version as text, the conditions under
// semantic equality (times as instants, an absent list equal to an empty
// one). Stored conditions that do not read as conditions never match, so
// they are overwritten.
bool statusMatches(const kube::Json& obj, const clusters::Conditions& conditions, std::string_view version) {
  const kube::Json* status = member(obj, "status");
  const kube::Json* storedVersion = status ? member(*status, "applicationVersion") : nullptr;
  if (storedVersion == nullptr || storedVersion->is_null()) {
    if (!version.empty()) return false;
  } else if (!storedVersion->is_string() || storedVersion->get_ref<const std::string&>() != version) {
    return false;
  }
  const kube::Json* storedConditions = status ? member(*status, "applicationConditions") : nullptr;
  clusters::Conditions stored;
  if (storedConditions != nullptr) {
    kube::Result<clusters::Conditions> decoded = clusters::ConditionsFromJSON(*storedConditions);
    if (!decoded.ok()) return false;
    stored = std::move(*decoded);
  }
  return kube::SemanticEqual(clusters::ConditionsToJSON(stored), clusters::ConditionsToJSON(conditions));
}

// Puts `version` and `conditions` into the status of `obj`, each left out
// when empty; every other field stays as it is.
void setStatusFields(kube::Json& obj, const clusters::Conditions& conditions, std::string_view version) {
  kube::Json& status = obj["status"];
  if (!status.is_object()) status = kube::Json::object();
  if (version.empty()) {
    status.erase("applicationVersion");
  } else {
    status["applicationVersion"] = std::string(version);
  }
  if (conditions.empty()) {
    status.erase("applicationConditions");
  } else {
    status["applicationConditions"] = clusters::ConditionsToJSON(conditions);
  }
}

}  // namespace

// ---- Readiness ----

kube::Result<bool> isDeploymentReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                     std::string_view name) {
  kube::Result<kube::Object> got = client.Get(ctx, DeploymentGVK(), ns, name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) return false;
    return got.error();
  }
  const kube::Json* status = member(got->json(), "status");
  const kube::Json* conditions = status ? member(*status, "conditions") : nullptr;
  if (conditions == nullptr || !conditions->is_array()) return false;
  for (const kube::Json& c : *conditions) {
    const kube::Json* type = member(c, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "Available") continue;
    // Only the first "Available" entry counts.
    const kube::Json* s = member(c, "status");
    return s != nullptr && s->is_string() && s->get_ref<const std::string&>() == clusters::kConditionTrue;
  }
  return false;
}

kube::Result<bool> isEndpointReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                   std::string_view name) {
  kube::Result<kube::Object> got = client.Get(ctx, EndpointsGVK(), ns, name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) return false;
    return got.error();
  }
  const kube::Json* subsets = member(got->json(), "subsets");
  if (subsets == nullptr || !subsets->is_array()) return false;
  for (const kube::Json& subset : *subsets) {
    // Addresses listed under notReadyAddresses do not serve traffic.
    const kube::Json* addresses = member(subset, "addresses");
    if (addresses != nullptr && addresses->is_array() && !addresses->empty()) return true;
  }
  return false;
}

// ---- ExtensionIntegration ----

kube::Error updateExtensionIntegration(const ctrl::Context& ctx, kube::Client& client,
                                       const clusters::Conditions& conditions, std::string_view version,
                                       const kube::log::Logger& log) {
  kube::Result<kube::Object> got =
      client.Get(ctx, clusters::ExtensionIntegrationGVK(), kPlatformNamespace, kOperatorName);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) {
      log.Info("gatekeeper extension integration resource not found");
      return {};
    }
    return got.error();
  }
  kube::Object obj = std::move(*got);
  if (statusMatches(obj.json(), conditions, version)) return {};

  setStatusFields(obj.json(), conditions, version);
  log.V(1).Info("updating gatekeeper extension integration",
                {{"ApplicationConditions", clusters::ConditionsToJSON(conditions)},
                 {"ApplicationVersion", std::string(version)}});
  if (kube::Error err = client.Update(ctx, obj)) return err;

  // Where the kind's definition gives it a status subresource, the server
  // keeps the stored status on an ordinary update and answers with it; the
  // two fields then go through the subresource, on top of what the update
  // returned.
  if (statusMatches(obj.json(), conditions, version)) return {};
  setStatusFields(obj.json(), conditions, version);
  return client.UpdateStatus(ctx, obj);
}

// ---- GatekeeperReconciler ----

kube::Error GatekeeperReconciler::calculateAndUpdateStatus(const ctrl::Context& ctx,
                                                           const intents::OpaPolicyList& policies,
                                                           bool priorInstallation) {
  struct Row {
    const char* status;
    const char* message;
    const char* failure;  // logged when publishing fails
  };
  static constexpr Row kDisabled{clusters::kConditionTrue, "gatekeeper disabled",
                                 "failed to update gatekeeper status when gatekeeper is disabled"};
  static constexpr Row kPriorInstallation{
      clusters::kConditionUnknown, kPriorInstallationMessage,
      "failed to update gatekeeper status when gatekeeper installation is detected"};
  static constexpr Row kDeploymentNotReady{
      clusters::kConditionFalse, "gatekeeper deployment is not ready",
      "failed to update gatekeeper status when gatekeeper deployment is not ready"};
  static constexpr Row kEndpointsNotReady{clusters::kConditionFalse, "gatekeeper service endpoints are not ready",
                                          "failed to update gatekeeper status when gatekeeper service is not ready"};
  static constexpr Row kNoValidatingWebhook{
      clusters::kConditionFalse, "gatekeeper validating webhook is not installed",
      "failed to update gatekeeper status when gatekeeper validating webhook is not installed"};
  static constexpr Row kNoMutatingWebhook{
      clusters::kConditionFalse, "gatekeeper mutating webhook is not installed",
      "failed to update gatekeeper status when gatekeeper mutating webhook is not installed"};
  static constexpr Row kReady{clusters::kConditionTrue, "gatekeeper is ready",
                              "failed to update gatekeeper status when gatekeeper is ready"};

  // The first row that applies; errors of the checks only select a row.
  auto decide = [&]() -> const Row& {
    if (policies.Items.empty()) return kDisabled;
    if (priorInstallation) return kPriorInstallation;
    if (!isDeploymentReady(ctx, passClient(), kGatekeeperNamespace, kGatekeeperDeployment).value_or(false)) {
      return kDeploymentNotReady;
    }
    if (!isEndpointReady(ctx, passClient(), kGatekeeperNamespace, kGatekeeperWebhookService).value_or(false)) {
      return kEndpointsNotReady;
    }
    if (!passClient().ExistsAfterThisPass(ctx, ValidatingWebhookConfigurationGVK(), "",
                                          kValidatingWebhookConfiguration)) {
      return kNoValidatingWebhook;
    }
    if (!passClient().ExistsAfterThisPass(ctx, MutatingWebhookConfigurationGVK(), "", kMutatingWebhookConfiguration)) {
      return kNoMutatingWebhook;
    }
    return kReady;
  };
  const Row& row = decide();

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
      err = ConditionManager->MarkTrueWithReason(c.conditionType, "Healthy", "%s", c.conditionMsg);
    } else if (c.isInCondition == clusters::kConditionFalse) {
      err = ConditionManager->MarkFalse(c.conditionType, "Unhealthy", "%s", c.conditionMsg);
    } else {
      err = ConditionManager->MarkUnknown(c.conditionType, "Skipped", "%s", c.conditionMsg);
    }
    if (err) return err;
  }
  return updateExtensionIntegration(ctx, passClient(), AppStatus->GetApplicationConditions(), kGatekeeperVersion, Log);
}

kube::Error GatekeeperReconciler::updateSettingStatus(const ctrl::Context& ctx,
                                                      const dynamicconfig::SettingStateWrapper* ss) {
  if (ss == nullptr || !ss->SettingsExist) return {};
  if (ss->Phase == settingstatus::kSettingStateUnspecified) return {};
  settingstatus::settingStatus store(kOperatorName, passClient(), passClient(),
                                     dynamicconfig::kPolicySettingsConfigMap);
  if (kube::Error err = store.Update(ctx, ss->Phase, ss->ObservedGeneration, ss->Message, ss->Conditions)) {
    Log.Error(err, "failed to update policy settings status");
    return err;
  }
  return {};
}

}  // namespace warden::controllers
