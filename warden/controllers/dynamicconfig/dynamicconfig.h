// The tuning of the Gatekeeper installation: resource limits and requests and
// replica counts of Gatekeeper's two deployments, the failure policy, time-out
// and rules of its validating webhook, and the container image.
//
// One Config exists per process. It is built once at start-up by
// DefaultConfig and then refreshed in place by Parse at every reconcile that
// installs Gatekeeper; the code that builds the desired objects reads it later
// in the same reconcile. A Config is a plain value with no synchronisation:
// it belongs to the Gatekeeper controller's single worker.
//
// Each tuning value comes from the first source that yields a valid value:
// the platform's policy settings (setting.h), the feature flags
// (featureflag.h), the default. The image comes from the dependent-images
// ConfigMap alone (image.h).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/quantity.h"
#include "kube/log/logger.h"
#include "warden/controllers/dynamicconfig/setting.h"

namespace warden::dynamicconfig {

// The image repository used when no image option is given at start-up.
inline constexpr const char* DefaultGatekeeperRepository = "registry.zarn.halden.io/gatekeeper/gatekeeper";
// The sha256 digest of the Gatekeeper v3.19.1 image, pinned when the operator
// is built; DefaultConfig appends it to whichever repository is used.
inline constexpr const char* DefaultGatekeeperDigest =
    "1b8aa551bc01e74e6542073eb8702a00fd37a44f12fc854e73a8c69f44dc554d";

// The admission failure-policy values of a webhook.
inline constexpr const char* kFailurePolicyIgnore = "Ignore";
inline constexpr const char* kFailurePolicyFail = "Fail";

// One admission rule with operations (admissionregistration.k8s.io/v1
// RuleWithOperations): which operations on which resources a webhook sees.
struct RuleWithOperations {
  std::vector<std::string> Operations;   // "CREATE", "UPDATE", "DELETE", "CONNECT", "*"
  std::vector<std::string> APIGroups;
  std::vector<std::string> APIVersions;
  std::vector<std::string> Resources;
  std::optional<std::string> Scope;      // "Cluster", "Namespaced", "*"; unset: not written

  // The API's JSON form, keys "operations", "apiGroups", "apiVersions",
  // "resources" and "scope"; empty lists and an unset scope are left out, as
  // the API server leaves them out.
  nlohmann::json ToJSON() const;
  bool operator==(const RuleWithOperations&) const = default;
};

// The tuning values, in this order. Quantities are held parsed; whoever
// writes them into a deployment uses kube::Quantity::String(), the API's
// canonical text.
struct Config {
  kube::Quantity ManagerCPULimit;   // gatekeeper-controller-manager, container "manager"
  kube::Quantity ManagerMemLimit;
  kube::Quantity ManagerCPUReq;
  kube::Quantity ManagerMemReq;
  int32_t ManagerReplica = 0;
  kube::Quantity AuditCPULimit;     // gatekeeper-audit, container "manager"
  kube::Quantity AuditMemLimit;
  kube::Quantity AuditCPUReq;
  kube::Quantity AuditMemReq;
  int32_t AuditReplica = 0;
  std::string WebhookFailurePolicy;  // "Ignore" or "Fail"
  int32_t WebhookTimeout = 0;        // seconds
  // When not empty, the validating webhook's rules instead of the rules
  // derived from the policies.
  std::vector<RuleWithOperations> WebhookRules;
  std::string Image;  // complete reference of container "manager"
};

// A new Config holding the defaults: limits 1000m CPU and 512Mi memory,
// requests 100m and 256Mi, 3 controller-manager replicas and 1 audit replica,
// failure policy "Ignore", time-out 10 seconds, no rules. `image` names a
// repository; when it is empty or begins with "{{" (an unfilled template
// placeholder) DefaultGatekeeperRepository is used instead. Image is then
// "<repository>@sha256:<DefaultGatekeeperDigest>".
Config DefaultConfig(std::string_view image);

// Refreshes `config` in place (the operation is a free function so that a
// null config can be answered); never fails: every failure is logged and
// answered by falling back to the next source.
//
//  - A null `config` logs "nil config" at verbosity 1 and changes nothing.
//  - Image: the dependent-images reference when it can be read and is not
//    empty. When the read fails, or the document names no image (the
//    "gatekeeper" key missing or empty), that is logged at error level as
//    "reading dependent images configmap" and Image keeps its previous value
//    (the reference built at start-up, or the last one read): the
//    deployments must never be given an empty image, which the API server
//    refuses.
//  - The twelve tuning values are reset to their defaults, then each takes
//    the settings map's value when it is valid, else the feature flag's when
//    it is valid. Values the API server would refuse are not valid, so that
//    no source can stop every installation: quantities follow the API's
//    grammar and are not negative, and a request is not above the limit of
//    its resource as read from all sources (a limit set below the default
//    request makes the request equal to the limit); replica counts are
//    base-10 digits with an optional sign from 0 up to the signed 32-bit
//    maximum, the webhook time-out from 1 to 30; the failure policy is
//    exactly "Ignore" or "Fail".
//  - WebhookRules becomes the settings' rules (possibly none) when the
//    settings are readable and is kept otherwise.
//
// Only the policy settings reach `state`: its ObservedGeneration becomes the
// settings' generation (0 when unreadable); readable settings set
// SettingsExist, Phase "Pending" and Message "Applying policy settings"; the
// condition "ReadPolicySettings" is stored afresh. Each invalid settings value
// (and unreadable settings, through the rules: "nil setting") sets Phase
// "Error", Message to the value's failure text and the condition's Reason
// "FailedToReadPolicySettings" with the same message; the last failure
// stays. Without failure the condition ends "True" with Reason
// "SuccessfullyReadPolicySettings". Feature-flag failures are only logged
// (verbosity 1). A null `state` is allowed: the outcome is then dropped.
void Parse(const kube::Context& ctx, Config* config, kube::Reader& reader, const kube::log::Logger& logger,
           SettingStateWrapper* state);

// The value readers Parse uses, one source each. A settings-map reader answers
// whether the key is present; when it is, `value` or `err` holds the outcome.
// Each logs at verbosity 1: "value read from config" (key, value) for a
// valid value, and its own fallback message for a failure.
template <typename T>
struct SettingValue {
  bool found = false;
  T value{};
  kube::Error err;
};

// What a value must satisfy beyond its grammar, so that Parse can pass over
// values the API server would refuse. A quantity check answers an error for
// a quantity (read from `text`) it refuses; an int32 is refused outside its
// range with `parsing "<text>": value out of range [min, max]`.
using QuantityCheck = std::function<kube::Error(const kube::Quantity& q, std::string_view text)>;
struct Int32Range {
  int32_t min = std::numeric_limits<int32_t>::min();
  int32_t max = std::numeric_limits<int32_t>::max();
};

// "fail to parse quantity from policy settings, fallback to feature flags"
SettingValue<kube::Quantity> readQuantityFromPolicySetting(const SettingsMap& settings, const std::string& key,
                                                           const kube::log::Logger& logger,
                                                           const QuantityCheck& check = nullptr);
// "fail to read feature flag value" / "fail to parse quantity, fallback to default"
kube::Result<kube::Quantity> readQuantityFromFeatureFlag(const kube::Context& ctx, kube::Reader& reader,
                                                         const std::string& key, const kube::log::Logger& logger,
                                                         const QuantityCheck& check = nullptr);
// "fail to parse int32 from policy settings, fallback to feature flags"
SettingValue<int32_t> readInt32FromPolicySetting(const SettingsMap& settings, const std::string& key,
                                                 const kube::log::Logger& logger, Int32Range range = {});
// "fail to read feature flag value" / "fail to parse, fallback to default"
kube::Result<int32_t> readInt32FromFeatureFlag(const kube::Context& ctx, kube::Reader& reader, const std::string& key,
                                               const kube::log::Logger& logger, Int32Range range = {});
// "fail to parse, fallback to feature flag" (key only)
SettingValue<std::string> readWebhookFailureFromPolicySetting(const SettingsMap& settings,
                                                              const kube::log::Logger& logger);
// "fail to read feature flag value" / "fail to parse, fallback to default" (key only)
kube::Result<std::string> readWebhookFailurePolicy(const kube::Context& ctx, kube::Reader& reader,
                                                   const kube::log::Logger& logger);
// The settings' validating-webhook rules as admission rules, in order, with
// operations, groups, versions and resources copied and no scope. A null
// setting is the error "nil setting".
kube::Result<std::vector<RuleWithOperations>> readWebhookRulesFromPolicySetting(const GatekeeperSetting* setting);

// Parsers of the two non-quantity value kinds. Errors: `parsing "<text>":
// invalid syntax`, `parsing "<text>": value out of range`; "invalid
// FailurePolicyType".
kube::Result<int32_t> ParseInt32(std::string_view text);
kube::Result<std::string> ParseFailurePolicy(std::string_view text);

}  // namespace warden::dynamicconfig
