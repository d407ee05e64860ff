// Reads arbitrary bytes as a watch stream. Decoding must never crash or hang,
// and must not depend on how the network splits the stream: the outcomes of
// the whole input fed at once and of the same input cut into pieces (sizes
// taken from the input itself) must be the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/watch_decoder.h"

namespace {

// "TYPE <object JSON>" per event, "error <text>" for the error that ends it.
std::vector<std::string> Decode(std::string_view stream, const std::vector<size_t>& cuts) {
  kube::WatchDecoder d;
  std::vector<std::string> out;
  auto drain = [&]() {
    for (;;) {
      auto ev = d.Next();
      if (!ev.ok()) {
        out.push_back("error " + ev.error().message());
        return false;
      }
      if (!*ev) return true;
      out.push_back(std::string(kube::WatchEventTypeName((*ev)->type)) + " " + (*ev)->object.Dump());
    }
  };
  size_t pos = 0;
  for (size_t cut : cuts) {
    if (pos >= stream.size()) break;
    size_t n = std::min(cut, stream.size() - pos);
    d.Feed(stream.substr(pos, n));
    pos += n;
    if (!drain()) return out;
  }
  d.Feed(stream.substr(pos));
  if (!drain()) return out;
  d.Finish();
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the piece sizes; the rest is the stream.
  size_t header = size > 0 ? std::min<size_t>(data[0] % 16, size - 1) : 0;
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= header; ++i) cuts.push_back(1 + data[i] % 64);
  size_t skip = size > 0 ? header + 1 : 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + skip, size - skip);

  auto whole = Decode(stream, {});
  auto pieces = Decode(stream, cuts);
  if (whole != pieces) std::abort();
  return 0;
}
