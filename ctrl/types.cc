/*
 * Combines the hashes of namespace and name asymmetrically, so swapped values normally hash
 * differently.
 */
#include "ctrl/types.h"

#include <functional>

namespace ctrl {

size_t NamespacedNameHash::operator()(const NamespacedName& n) const noexcept {
  size_t h = std::hash<std::string>()(n.namespace_);
  return h ^ (std::hash<std::string>()(n.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace ctrl
