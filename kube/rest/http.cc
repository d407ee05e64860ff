/*
 * Finds a header by linear scan; lengths must match first, so a mere prefix never counts.
 */
#include "kube/rest/http.h"

#include <strings.h>

namespace kube {

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace kube
