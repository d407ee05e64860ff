/*
 * Looks up one entry in a ConfigMap's binaryData, decodes it from base64 and trims it. Each stage
 * returns its own error, so a caller can tell a failed read from a missing flag or a bad encoding.
 */
#include "warden/controllers/dynamicconfig/featureflag.h"

#include "kube/core/base64.h"
#include "kube/core/format.h"
#include "warden/builtin_kinds.h"
#include "warden/platform.h"

namespace warden::dynamicconfig {

kube::Result<std::string> ReadFeatureFlagValue(const kube::Context& ctx, kube::Reader& reader, std::string_view key) {
  kube::Result<kube::Object> cm = reader.Get(ctx, ConfigMapGVK(), kPlatformNamespace, kFeatureFlagsConfigMap);
  if (!cm.ok()) return kube::Errorf("getting feature flag config: %w", cm.error());
  auto binary = cm->json().find("binaryData");
  if (binary == cm->json().end() || !binary->is_object() || binary->empty()) {
    return kube::Error::New("no feature flags are present in feature flag configmap");
  }
  auto entry = binary->find(std::string(key));
  if (entry == binary->end()) return kube::Error::New("requested feature flag is not present in feature flag configmap");
  if (!entry->is_string()) return kube::Errorf("decoding feature flag %s: not a base64 text", key);
  kube::Result<std::string> bytes = kube::Base64Decode(entry->get_ref<const std::string&>());
  if (!bytes.ok()) return kube::Errorf("decoding feature flag %s: %w", key, bytes.error());
  // A ConfigMap made from files carries each file's final line break.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = bytes->find_first_not_of(kSpace);
  // An entry of white space alone succeeds with an empty string. Without this return, substr would
  // get npos as its start and throw.
  if (first == std::string::npos) return std::string();
  // For "2\n" both searches stop at 0, giving length 0 - 0 + 1 = 1. White space inside the value
  // stays.
  return bytes->substr(first, bytes->find_last_not_of(kSpace) - first + 1);
}

}  // namespace warden::dynamicconfig
