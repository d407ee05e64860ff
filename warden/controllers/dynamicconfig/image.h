// The Gatekeeper image reference from the ConfigMap
// "policy-warden-dependent-images" in the platform namespace: a YAML document
// under the data key "dependent-images.yaml" whose top-level key
// "gatekeeper" holds the complete reference. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "kube/client/client.h"
#include "kube/core/result.h"

namespace warden::dynamicconfig {

inline constexpr const char* kDependentImagesConfigMap = "policy-warden-dependent-images";
inline constexpr const char* kDependentImagesKey = "dependent-images.yaml";

// The dependent-images document; other keys are ignored.
struct DependentImages {
  std::string Gatekeeper;  // "gatekeeper"
};

// Decodes the document (its first one when the text holds several). An empty
// document, or one without "gatekeeper", gives an empty reference. Errors:
// YAML that does not parse, a document that is not a mapping, a "gatekeeper"
// value that is not a string.
kube::Result<DependentImages> DecodeDependentImages(std::string_view text);

// The image reference, used unchanged. Errors:
//   "getting dependent images configmap: <cause>" (the cause stays reachable)
//   "no data is present in the dependent images configmap" (none, or empty)
//   "dependent-images.yaml key is not present in the configmap"
//   "unmarshalling dependent images yaml into struct: <cause>"
kube::Result<std::string> readDependentImages(const kube::Context& ctx, kube::Reader& reader);

}  // namespace warden::dynamicconfig
