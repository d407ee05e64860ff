// Names shared across the operator: the platform's domain and the annotation
// keys, API groups, namespaces and object names formed from it. Constants only.
#pragma once

namespace warden {

// The platform's DNS-style name; annotation keys and API groups are formed from it.
inline constexpr const char* kPlatformDomain = "zarn.halden.io";
// The suffix of the platform vendor's own API groups, which webhook rules never cover.
inline constexpr const char* kVendorDomain = "halden.io";

// The managed marker: every object the operator owns carries it ("true").
inline constexpr const char* kManagedAnnotation = "zarn.halden.io/managed";
// Content digest of a tuned deployment.
inline constexpr const char* kHashAnnotation = "zarn.halden.io/hash";

inline constexpr const char* kIntentsGroup = "intents.zarn.halden.io";
inline constexpr const char* kClustersGroup = "clusters.zarn.halden.io";

// Gatekeeper's namespace and the platform's namespace.
inline constexpr const char* kGatekeeperNamespace = "gatekeeper-system";
inline constexpr const char* kPlatformNamespace = "halden-system-zarn";

// The operator's own name: extension name, ExtensionIntegration name, settings
// consumer and DetachConfig entry.
inline constexpr const char* kOperatorName = "policy-warden";

// Gatekeeper's objects the operator looks at by name.
inline constexpr const char* kGatekeeperDeployment = "gatekeeper-controller-manager";
inline constexpr const char* kGatekeeperAuditDeployment = "gatekeeper-audit";
inline constexpr const char* kGatekeeperWebhookService = "gatekeeper-webhook-service";
inline constexpr const char* kValidatingWebhookConfiguration = "gatekeeper-validating-webhook-configuration";
inline constexpr const char* kMutatingWebhookConfiguration = "gatekeeper-mutating-webhook-configuration";
inline constexpr const char* kGatekeeperSystemLabel = "gatekeeper.sh/system";

}  // namespace warden
