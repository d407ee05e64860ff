#include "kube/core/resource_version.h"

#include <algorithm>

namespace kube {

namespace {

bool Ordered(std::string_view rv) {
  if (rv.empty() || rv.front() == '0') return false;
  return std::all_of(rv.begin(), rv.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<int> CompareResourceVersions(std::string_view a, std::string_view b) {
  if (!Ordered(a) || !Ordered(b)) return std::nullopt;
  // Without leading zeros the longer number is the larger; numbers of one
  // length compare as their digits do (no length limit, no overflow).
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace kube
