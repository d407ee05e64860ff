// The fleet-management service's feature flags: one flag per key of the
// binaryData of the ConfigMap "kvt-feature-flags" in the platform namespace.
// Stateless; safe from any thread the reader allows.
#pragma once

#include <string>
#include <string_view>

#include "kube/client/client.h"
#include "kube/core/result.h"

namespace warden::dynamicconfig {

inline constexpr const char* kFeatureFlagsConfigMap = "kvt-feature-flags";

// The text of flag `key`: the bytes of its binaryData entry without the
// white space around them (a flag made from a file, "2\n", reads "2").
// Each call reads the ConfigMap anew. A flag under "data" is not a flag.
// Errors:
//   "getting feature flag config: <cause>" (not-found included; the cause
//   stays reachable)
//   "no feature flags are present in feature flag configmap" (no binaryData,
//   or an empty one, which the API server leaves out)
//   "requested feature flag is not present in feature flag configmap"
//   "decoding feature flag <key>: <cause>" (an entry that is not base64, which
//   the API server never sends)
kube::Result<std::string> ReadFeatureFlagValue(const kube::Context& ctx, kube::Reader& reader, std::string_view key);

}  // namespace warden::dynamicconfig
