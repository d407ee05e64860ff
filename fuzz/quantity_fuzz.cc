// Parses arbitrary bytes as a quantity. Whatever parses must write a text that
// parses back to the same value and the same text; whatever fails must fail
// with one of the three parse errors. The integer-or-percentage reader gets
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/core/int_or_string.h"
#include "kube/core/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto q = kube::Quantity::Parse(in);
  if (!q.ok()) {
    const kube::Error& err = q.error();
    if (!err.Is(kube::ErrQuantityFormat()) && !err.Is(kube::ErrQuantitySuffix()) &&
        !err.Is(kube::ErrQuantityNumeric())) {
      std::abort();
    }
  } else {
    const std::string text = q->String();
    auto again = kube::Quantity::Parse(text);
    if (!again.ok() || again->Cmp(*q) != 0 || again->String() != text) std::abort();
    if ((q->Sign() == 0) != q->IsZero()) std::abort();
    const int64_t value = q->Value();
    const int64_t milli = q->MilliValue();
    if ((value > 0) != (q->Sign() > 0) || (milli < 0) != (q->Sign() < 0)) std::abort();
    if (q->ToJSON() != nlohmann::json(text)) std::abort();
  }

  const auto v = kube::IntOrString::Parse(in);
  (void)v.IntValue();
  (void)kube::GetScaledValueFromIntOrPercent(kube::IntOrString::FromString(std::string(in)), 1000, true);
  return 0;
}
