// Reads arbitrary bytes as JSON. Any document must be semantically equal to
// itself and a derivative of itself (unless nested past the comparison's
// depth limit), converting it as a label selector must not crash, and its
// digest must not change between two calls.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/core/hash.h"
#include "kube/core/labels.h"
#include "kube/core/semantic.h"

namespace {

size_t Depth(const kube::Json& j, size_t limit) {
  if (limit == 0 || (!j.is_object() && !j.is_array())) return 0;
  size_t deepest = 0;
  for (const auto& v : j) {
    size_t d = Depth(v, limit - 1);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kube::Json j = kube::Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;

  const bool shallow = Depth(j, 900) < 900;
  const kube::Json copy = j;
  if (shallow && (!kube::SemanticEqual(j, copy) || !kube::SemanticDerivative(j, copy))) std::abort();
  (void)kube::SemanticDerivative(j, kube::Json::object());
  (void)kube::SelectorFromJSON(j);

  kube::Object obj(j);
  if (kube::HashObject(obj) != kube::HashObject(kube::Object(copy))) std::abort();
  return 0;
}
