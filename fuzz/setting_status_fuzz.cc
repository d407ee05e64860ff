// Reads arbitrary bytes as a setting's "status" document. Decoding must never
// crash, hang or exhaust memory; a decoded document must encode, decode back
// to the same records, and compare equal to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "warden/settingstatus/status.h"

namespace ss = warden::settingstatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kube::Result<ss::ConsumerStatuses> decoded = ss::DecodeConsumerStatuses(text);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  kube::Result<std::string> encoded = ss::EncodeConsumerStatuses(*decoded);
  if (!encoded.ok()) std::abort();
  kube::Result<ss::ConsumerStatuses> again = ss::DecodeConsumerStatuses(*encoded);
  if (!again.ok() || *again != *decoded) std::abort();
  for (const auto& [consumer, status] : *decoded) {
    if (!ss::EqualStatus(&status, &status)) std::abort();
  }
  return 0;
}
