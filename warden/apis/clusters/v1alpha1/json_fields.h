// Field readers shared by the decoders of this API group: each reads one
// optional member of a JSON object into a field, leaving the field as it is
// when the member is missing or null, and fails with a decoding error naming
// the member when its value has the wrong type. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/core/error.h"
#include "kube/core/time.h"

namespace warden::clusters::internal {

// `what` must be `expected` ("an object", "a string", ...).
kube::Error TypeError(std::string_view what, std::string_view expected);

kube::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out);
// An integer within the signed 32-bit range.
kube::Error ReadInt32(const nlohmann::json& obj, const char* key, int32_t* out);
// An RFC 3339 text; "" reads as the zero time.
kube::Error ReadTime(const nlohmann::json& obj, const char* key, kube::Time* out);

}  // namespace warden::clusters::internal
