/*
 * Picks one readiness row from the cluster's state and brings the status of the
 * ExtensionIntegration in line with a given list of conditions and a version. The decision stops
 * at the first row that applies, so later objects are not even read. Publishing is read, compare,
 * write: statusMatches and setStatusFields work as a pair, what the second puts in being what the
 * first accepts, so a repeated call with the same input writes nothing. The conditions themselves
 * live in the ApplicationStatus that InitializeConditionManager ties to the manager.
 */
#include "warden/controllers/gatekeeper_status.h"

#include <string>
#include <utility>

#include "kube/core/semantic.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/gatekeeper_readiness.h"
#include "warden/platform.h"

namespace warden::controllers {

namespace {

// The test holds its own copy of this text, so a change here has to be made there too.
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
  // An absent or null version counts as empty, which mirrors setStatusFields removing the key for
  // an empty version.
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
  // Both sides pass through the typed conditions and back to JSON, so a stored field the type does
  // not know, or an explicit empty severity, causes no write.
  return kube::SemanticEqual(clusters::ConditionsToJSON(stored), clusters::ConditionsToJSON(conditions));
}

// Puts `version` and `conditions` into the status of `obj`, each left out
// when empty; every other field stays as it is.
void setStatusFields(kube::Json& obj, const clusters::Conditions& conditions, std::string_view version) {
  // Indexing adds a null member when there is no status; the next line turns that, or any other
  // value that is no object, into an empty object.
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

kube::Result<ConditionManagerAndStatus> InitializeConditionManager() {
  conditionmanager::ApplicationConditionSet set =
      conditionmanager::NewApplicationConditionSet(conditionmanager::WithDerivativeConditions({kGatekeeperReadiness}));
  // The manager and the caller share this one object, so what the manager sets can be read through
  // AppStatus.
  auto status = std::make_shared<ApplicationStatus>();
  std::shared_ptr<conditionmanager::ApplicationConditionManager> manager = set.Manage(status);
  if (kube::Error err = manager->InitializeApplicationConditions()) return err;
  return ConditionManagerAndStatus{std::move(manager), std::move(status)};
}

const ReadinessRow& decideReadiness(const ctrl::Context& ctx, RememberingClient& client,
                                    const intents::OpaPolicyList& policies, bool detected) {
  // The rows are static because the function returns a reference to one of them, which must
  // outlive the call.
  static constexpr ReadinessRow kDisabled{clusters::kConditionTrue, "gatekeeper disabled",
                                          "failed to update gatekeeper status when gatekeeper is disabled"};
  static constexpr ReadinessRow kPriorInstallation{
      clusters::kConditionUnknown, kPriorInstallationMessage,
      "failed to update gatekeeper status when gatekeeper installation is detected"};
  static constexpr ReadinessRow kDeploymentNotReady{
      clusters::kConditionFalse, "gatekeeper deployment is not ready",
      "failed to update gatekeeper status when gatekeeper deployment is not ready"};
  static constexpr ReadinessRow kEndpointsNotReady{
      clusters::kConditionFalse, "gatekeeper service endpoints are not ready",
      "failed to update gatekeeper status when gatekeeper service is not ready"};
  static constexpr ReadinessRow kNoValidatingWebhook{
      clusters::kConditionFalse, "gatekeeper validating webhook is not installed",
      "failed to update gatekeeper status when gatekeeper validating webhook is not installed"};
  static constexpr ReadinessRow kNoMutatingWebhook{
      clusters::kConditionFalse, "gatekeeper mutating webhook is not installed",
      "failed to update gatekeeper status when gatekeeper mutating webhook is not installed"};
  static constexpr ReadinessRow kReady{clusters::kConditionTrue, "gatekeeper is ready",
                                       "failed to update gatekeeper status when gatekeeper is ready"};

  if (policies.Items.empty()) return kDisabled;
  if (detected) return kPriorInstallation;
  // value_or(false) gives a failed read the same row as a plain "not ready".
  if (!isDeploymentReady(ctx, client, kGatekeeperNamespace, kGatekeeperDeployment).value_or(false)) {
    return kDeploymentNotReady;
  }
  if (!isEndpointReady(ctx, client, kGatekeeperNamespace, kGatekeeperWebhookService).value_or(false)) {
    return kEndpointsNotReady;
  }
  // Webhook configurations are cluster-scoped, hence the empty namespace.
  if (!client.ExistsAfterThisPass(ctx, ValidatingWebhookConfigurationGVK(), "", kValidatingWebhookConfiguration)) {
    return kNoValidatingWebhook;
  }
  if (!client.ExistsAfterThisPass(ctx, MutatingWebhookConfigurationGVK(), "", kMutatingWebhookConfiguration)) {
    return kNoMutatingWebhook;
  }
  return kReady;
}

kube::Error updateExtensionIntegration(const ctrl::Context& ctx, kube::Client& client,
                                       const clusters::Conditions& conditions, std::string_view version,
                                       const kube::log::Logger& log) {
  kube::Result<kube::Object> got =
      client.Get(ctx, clusters::ExtensionIntegrationGVK(), kPlatformNamespace, kOperatorName);
  if (!got.ok()) {
    // A missing object counts as success: there is nothing to publish to, and a later call writes
    // once it exists.
    if (kube::IsNotFound(got.error())) {
      log.Info("gatekeeper extension integration resource not found");
      return {};
    }
    return got.error();
  }
  // The object is edited as it was read, so its other fields and its resource version go back with
  // the update.
  kube::Object obj = std::move(*got);
  if (statusMatches(obj.json(), conditions, version)) return {};

  setStatusFields(obj.json(), conditions, version);
  log.V(1).Info("updating gatekeeper extension integration",
                {{"ApplicationConditions", clusters::ConditionsToJSON(conditions)},
                 {"ApplicationVersion", std::string(version)}});
  // A failed update returns here, before the status write is tried.
  if (kube::Error err = client.Update(ctx, obj)) return err;

  // Where the kind's definition gives it a status subresource, the server
  // keeps the stored status on an ordinary update and answers with it; the
  // two fields then go through the subresource, on top of what the update
  // returned.
  if (statusMatches(obj.json(), conditions, version)) return {};
  // Reached when the update's answer still holds the old status. Both fields are set again because
  // that answer has replaced what was put into `obj` before.
  setStatusFields(obj.json(), conditions, version);
  return client.UpdateStatus(ctx, obj);
}

}  // namespace warden::controllers
