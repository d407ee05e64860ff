// What the Gatekeeper controller publishes about Gatekeeper: its readiness as
// the application condition "Gatekeeper Readiness", from which the condition
// manager derives "Ready" and "Healthy", written with the Gatekeeper version
// into the status of the operator's ExtensionIntegration.
//
// Threads: ApplicationStatus, the condition manager and the readiness
// decision are used by the controller's one reconcile worker only, without
// locks; updateExtensionIntegration keeps no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"
#include "warden/apis/clusters/v1alpha1/condition_types.h"
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"
#include "warden/conditionmanager/app_condition_manager.h"
#include "warden/controllers/remembering_client.h"

namespace warden::controllers {

// The application condition that sums up Gatekeeper's readiness.
inline constexpr const char* kGatekeeperReadiness = "Gatekeeper Readiness";
// The Gatekeeper release the operator installs, reported as the application
// version.
inline constexpr const char* kGatekeeperVersion = "v3.19.1";

// The in-memory application conditions published to the operator's
// ExtensionIntegration; the condition accessor the condition manager works
// on.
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

// One row of the readiness decision: the status text and message of
// "Gatekeeper Readiness", and the record logged when publishing it fails.
struct ReadinessRow {
  const char* status;
  const char* message;
  const char* failure;
};

// The first row that applies, in this order: no policies ("True", disabled);
// `detected`, a prior installation met by the pass ("Unknown"); the
// controller-manager deployment not ready; the webhook service's endpoints
// not ready; the validating, then the mutating webhook configuration absent
// once this pass is counted in (each "False"); else "True", ready. Reads go through
// `client`; their errors only select a row.
const ReadinessRow& decideReadiness(const ctrl::Context& ctx, RememberingClient& client,
                                    const intents::OpaPolicyList& policies, bool detected);

// Writes `conditions` and `version` into the status of the ExtensionIntegration
// "halden-system-zarn" / "policy-warden" when either differs.
kube::Error updateExtensionIntegration(const ctrl::Context& ctx, kube::Client& client,
                                       const clusters::Conditions& conditions, std::string_view version,
                                       const kube::log::Logger& log);

}  // namespace warden::controllers
