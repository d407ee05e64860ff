/*
 * Finds an object member by looking up the exact key first and scanning the members for a
 * case-folded match when that fails.
 */
#include "kube/core/json_keys.h"

#include <cctype>
#include <cstddef>

namespace kube {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for most negative values, so bytes from 0x80 up need the cast.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const nlohmann::json* FindKeyIgnoringCase(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace kube
