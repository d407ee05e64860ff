// The platform's policy settings: the JSON document of the ConfigMap
// "policy-settings" (data key "setting", with its generation under
// "generation"), the records it decodes into, its flattening into
// feature-flag keys, and the record in which one reconcile collects how
// reading the settings went.
//
// Reads go through the reader handed in (the manager's cache in the
// operator); nothing here writes or logs. Functions keep no state and may be
// called from any thread; a SettingStateWrapper belongs to one reconcile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/result.h"
#include "warden/settingstatus/status.h"

namespace warden::dynamicconfig {

inline constexpr const char* kPolicySettingsConfigMap = "policy-settings";
inline constexpr const char* kPolicySettingsKey = "setting";
inline constexpr const char* kPolicySettingsGenerationKey = "generation";

// The keys under which both the settings map and the feature flags carry each
// tuning value.
inline constexpr const char* kManagerCPULimitKey =
    "kvt.extension-flag.policy-warden.deployment.controller-manager.limits.cpu";
inline constexpr const char* kManagerMemLimitKey =
    "kvt.extension-flag.policy-warden.deployment.controller-manager.limits.memory";
inline constexpr const char* kManagerCPUReqKey =
    "kvt.extension-flag.policy-warden.deployment.controller-manager.requests.cpu";
inline constexpr const char* kManagerMemReqKey =
    "kvt.extension-flag.policy-warden.deployment.controller-manager.requests.memory";
inline constexpr const char* kManagerReplicaKey =
    "kvt.extension-flag.policy-warden.deployment.controller-manager.replicas";
inline constexpr const char* kAuditCPULimitKey = "kvt.extension-flag.policy-warden.deployment.audit.limits.cpu";
inline constexpr const char* kAuditMemLimitKey = "kvt.extension-flag.policy-warden.deployment.audit.limits.memory";
inline constexpr const char* kAuditCPUReqKey = "kvt.extension-flag.policy-warden.deployment.audit.requests.cpu";
inline constexpr const char* kAuditMemReqKey = "kvt.extension-flag.policy-warden.deployment.audit.requests.memory";
inline constexpr const char* kAuditReplicaKey = "kvt.extension-flag.policy-warden.deployment.audit.replicas";
inline constexpr const char* kWebhookFailurePolicyKey =
    "kvt.extension-flag.policy-warden.webhook.validation.failure-policy";
inline constexpr const char* kWebhookTimeoutKey = "kvt.extension-flag.policy-warden.webhook.validation.timeout-seconds";

// The settings document. Every field is optional; a missing key leaves the
// zero value (empty text, 0, empty list).
struct ResourceRequirements {
  std::string CPU;     // "cpu", a quantity text
  std::string Memory;  // "memory", a quantity text
  bool operator==(const ResourceRequirements&) const = default;
};

struct DeploymentConfig {
  int64_t Replicas = 0;           // "replicas"
  ResourceRequirements Limits;    // "limits"
  ResourceRequirements Requests;  // "requests"
  bool operator==(const DeploymentConfig&) const = default;
};

struct Rule {
  std::vector<std::string> APIGroups;    // "apiGroups"
  std::vector<std::string> APIVersions;  // "apiVersions"
  std::vector<std::string> Operations;   // "operations"
  std::vector<std::string> Resources;    // "resources"
  bool operator==(const Rule&) const = default;
};

struct ValidatingWebhook {
  std::string FailurePolicy;  // "failurePolicy"
  int64_t TimeoutSeconds = 0;  // "timeoutSeconds"
  std::vector<Rule> Rules;    // "rules"
  bool operator==(const ValidatingWebhook&) const = default;
};

struct Gatekeeper {
  DeploymentConfig ControllerManager;    // "controllerManager"
  DeploymentConfig Audit;                // "audit"
  dynamicconfig::ValidatingWebhook ValidatingWebhook;  // "validatingWebhook"
  bool operator==(const Gatekeeper&) const = default;
};

struct GatekeeperSetting {
  dynamicconfig::Gatekeeper Gatekeeper;  // "gatekeeper"
  bool operator==(const GatekeeperSetting&) const = default;
};

// Decodes a settings document. Keys not listed above are ignored; a key
// matches a field case-insensitively when the exact key is absent. JSON null
// anywhere reads as the zero value. Errors (Kind kDecode), which make the
// whole document unreadable: text that is not one JSON value (invalid UTF-8
// included), nesting deeper than kube::kMaxDepth, a value of the wrong JSON
// type, and a number that is not an integer within the signed 64-bit range
// (1.5, 1e3 and 2.0 are refused). The error text names the place:
// `gatekeeper.audit.replicas: cannot read number 1.5 as an integer`.
kube::Result<GatekeeperSetting> DecodeGatekeeperSetting(std::string_view text);

// Feature-flag key to text: the values a settings document actually gives.
using SettingsMap = std::map<std::string, std::string>;

// The settings flattened to feature-flag keys: one entry per non-empty text
// and per integer greater than 0 (written in base 10). The rules are not
// flattened. Null gives the empty map.
SettingsMap convertGatekeeperSettingToMap(const GatekeeperSetting* setting);

// What readPolicySettings found. On any error: no setting, the empty map,
// generation 0 and the error.
struct PolicySettings {
  std::optional<GatekeeperSetting> setting;
  SettingsMap settings;
  int64_t generation = 0;
  kube::Error err;
};

// Reads "policy-settings" in the platform namespace. Errors:
//   "getting policy settings configmap: <cause>" (not-found included; the
//   cause stays reachable)
//   "no data is present in the policy settings configmap" (no data map, or
//   an empty one, which the API server leaves out)
//   "setting key is not present in the policy settings configmap"
//   "unmarshalling gatekeeper config into struct: <decoding error>"
// The generation is the base-10 integer (optional sign) under "generation";
// a missing key or a text that does not parse gives 0 and no error.
PolicySettings readPolicySettings(const kube::Context& ctx, kube::Reader& reader);

// How reading the policy settings went in one reconcile; what the operator
// later publishes as its entry in the setting status store.
struct SettingStateWrapper {
  bool SettingsExist = false;                                     // the settings were read and decoded
  settingstatus::SettingState Phase = settingstatus::kSettingStateUnspecified;
  int64_t ObservedGeneration = 0;                                 // generation of the settings read
  std::string Message;                                            // explains the phase
  settingstatus::ConditionMap Conditions;                         // "Ready", "ReadPolicySettings", "InstallGatekeeper"
};

}  // namespace warden::dynamicconfig
