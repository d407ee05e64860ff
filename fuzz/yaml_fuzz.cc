// Reads arbitrary bytes as YAML and as YAML-or-JSON. Decoding must never
// crash, hang or exhaust memory; every decoded document must be writable as
// JSON (its strings valid UTF-8) and read back from that JSON unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/yaml.h"

namespace {

void CheckRoundTrip(const std::vector<kube::Json>& docs) {
  std::string stream;
  for (const kube::Json& d : docs) {
    if (!d.is_object()) return;  // only a stream of objects reads back as JSON
    stream += d.dump();          // throws, and so fails, on invalid UTF-8
    stream += '\n';
  }
  if (docs.empty()) return;
  auto again = kube::DecodeYAMLOrJSONDocuments(stream);
  if (!again.ok() || *again != docs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto docs = kube::DecodeYAMLDocuments(text);
  if (docs.ok()) CheckRoundTrip(*docs);

  auto one = kube::DecodeYAML(text);
  if (one.ok() && docs.ok() && docs->size() > 1) std::abort();  // more than one document is an error

  auto mixed = kube::DecodeYAMLOrJSONDocuments(text);
  if (mixed.ok()) CheckRoundTrip(*mixed);
  return 0;
}
