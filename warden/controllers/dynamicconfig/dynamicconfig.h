// The tuning of the Gatekeeper installation: resource limits and requests and
// replica counts of Gatekeeper's two deployments, the failure policy, time-out
// and rules of its validating webhook, and the container image.
//
// One Config exists per process. It is built once at start-up by
// DefaultConfig and then refreshed in place by Parse at every reconcile that
// installs Gatekeeper; the code that builds the desired objects reads it later
// in the same reconcile. A Config is a plain value with no synchronisation:
// it belongs to the Gatekeeper controller's single worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/quantity.h"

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
  std::string Image;                 // complete reference of container "manager"
};

// A new Config holding the defaults: limits 1000m CPU and 512Mi memory,
// requests 100m and 256Mi, 3 controller-manager replicas and 1 audit replica,
// failure policy "Ignore", time-out 10 seconds, no rules. `image` names a
// repository; when it is empty or begins with "{{" (an unfilled template
// placeholder) DefaultGatekeeperRepository is used instead. Image is then
// "<repository>@sha256:<DefaultGatekeeperDigest>".
Config DefaultConfig(std::string_view image);

}  // namespace warden::dynamicconfig
