// Field readers shared by the decoders of the platform's API groups: each
// reads one optional member of a JSON object into a field, leaving the field
// as it is when the member is missing or null, and fails with a decoding
// error naming the member when its value has the wrong type ("\"name\" must
// be a string"). Stateless.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/format.h"
#include "kube/core/result.h"
#include "kube/core/time.h"

namespace warden::apis {

// `what` must be `expected` ("an object", "a string", ...).
kube::Error TypeError(std::string_view what, std::string_view expected);

kube::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out);
// An integer within the signed 32-bit range.
kube::Error ReadInt32(const nlohmann::json& obj, const char* key, int32_t* out);
kube::Error ReadInt64(const nlohmann::json& obj, const char* key, int64_t* out);
// An RFC 3339 text; "", or the member missing or null, reads as the zero time.
kube::Error ReadTime(const nlohmann::json& obj, const char* key, kube::Time* out);
// An object whose members are all strings.
kube::Error ReadStringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>* out);
// An object member; missing or null gives {}.
kube::Error ReadObject(const nlohmann::json& obj, const char* key, nlohmann::json* out);

bool IsEmptyJSON(const nlohmann::json& j);
// The string member `key` of `meta`; "" when missing or not a string.
std::string MetaString(const nlohmann::json& meta, const char* key);
int64_t MetaInt(const nlohmann::json& meta, const char* key);

// Decodes "items" of a list document with `decode`; errors name the item.
template <typename T, typename F>
kube::Error ReadItems(const nlohmann::json& j, F decode, std::vector<T>* out) {
  auto it = j.find("items");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError("\"items\"", "an array");
  for (size_t i = 0; i < it->size(); ++i) {
    kube::Result<T> item = decode((*it)[i]);
    if (!item.ok()) return kube::Errorf("item %d: %w", i, item.error());
    out->push_back(std::move(*item));
  }
  return {};
}

}  // namespace warden::apis
