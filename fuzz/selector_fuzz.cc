// Parses arbitrary bytes as a label selector and as a field selector. Whatever
// parses must print a canonical text that parses back to the same selector
// and prints the same text again; matching must not crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/core/labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const kube::StringMap labels = {{"app", "web"}, {"n", "7"}, {"empty", ""}};

  if (auto s = kube::ParseSelector(in); s.ok()) {
    const std::string text = s->String();
    auto again = kube::ParseSelector(text);
    if (!again.ok() || !(*again == *s) || again->String() != text) std::abort();
    if (s->Matches(labels) != again->Matches(labels)) std::abort();
    if (s->Empty() && !s->Matches({})) std::abort();
  } else if (s.error().message().empty()) {
    std::abort();
  }

  if (auto f = kube::ParseFieldSelector(in); f.ok()) {
    const std::string text = f->String();
    auto again = kube::ParseFieldSelector(text);
    if (!again.ok() || !(*again == *f) || again->String() != text) std::abort();
    kube::Object obj(kube::Json{{"metadata", {{"name", "gk"}, {"namespace", "gatekeeper-system"}}}});
    (void)f->Matches(obj);
  } else if (f.error().message().empty()) {
    std::abort();
  }
  return 0;
}
