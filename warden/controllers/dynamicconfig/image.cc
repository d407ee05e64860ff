/*
 * Reads a YAML document out of a ConfigMap and takes one image reference from it. The reader
 * handles the fetch and the lookup of the data key, then hands the text to the decoder, which
 * needs no cluster access. Decoding errors come back wrapped with the reader's own prefix.
 */
#include "warden/controllers/dynamicconfig/image.h"

#include "kube/core/format.h"
#include "kube/core/yaml.h"
#include "warden/builtin_kinds.h"
#include "warden/platform.h"

namespace warden::dynamicconfig {

kube::Result<DependentImages> DecodeDependentImages(std::string_view text) {
  kube::Result<std::vector<nlohmann::json>> docs = kube::DecodeYAMLDocuments(text);
  if (!docs.ok()) return docs.error();
  DependentImages images;
  if (docs->empty() || docs->front().is_null()) return images;
  const nlohmann::json& doc = docs->front();
  if (!doc.is_object()) return kube::Error::New("dependent images: the document is not a mapping", kube::Error::Kind::kDecode);
  auto it = doc.find("gatekeeper");
  // In YAML a bare "gatekeeper:" line has a null value, so it counts as missing here instead of
  // failing the string check below.
  if (it == doc.end() || it->is_null()) return images;
  if (!it->is_string()) {
    return kube::Error::New("dependent images: \"gatekeeper\" is not a string", kube::Error::Kind::kDecode);
  }
  images.Gatekeeper = it->get<std::string>();
  return images;
}

kube::Result<std::string> readDependentImages(const kube::Context& ctx, kube::Reader& reader) {
  kube::Result<kube::Object> cm =
      reader.Get(ctx, ConfigMapGVK(), kPlatformNamespace, kDependentImagesConfigMap);
  if (!cm.ok()) return kube::Errorf("getting dependent images configmap: %w", cm.error());
  auto data = cm->json().find("data");
  if (data == cm->json().end() || !data->is_object() || data->empty()) {
    return kube::Error::New("no data is present in the dependent images configmap");
  }
  auto doc = data->find(kDependentImagesKey);
  if (doc == data->end()) return kube::Error::New("dependent-images.yaml key is not present in the configmap");
  if (!doc->is_string()) return kube::Error::New("unmarshalling dependent images yaml into struct: not a text");
  kube::Result<DependentImages> images = DecodeDependentImages(doc->get_ref<const std::string&>());
  if (!images.ok()) return kube::Errorf("unmarshalling dependent images yaml into struct: %w", images.error());
  // Success does not mean there is a reference: the string is empty when the document lacks one,
  // so callers have to test for that themselves.
  return images->Gatekeeper;
}

}  // namespace warden::dynamicconfig
