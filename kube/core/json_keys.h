// Looking up JSON object members by key without regard to ASCII case, the
// way Go's encoding/json matches struct fields. Pure functions: safe to call
// from any number of threads on values no one is changing.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kube {

// True when `a` and `b` are equal after folding ASCII letters to lower case;
// other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The member of `obj` named `key`: the member whose key is exactly `key`
// when there is one, else the first member (in the object's key order)
// whose key equals `key` ignoring ASCII case. Null when there is no such
// member or `obj` is not an object. A member holding JSON null is returned
// as it is; callers that treat null as absent check for it.
const nlohmann::json* FindKeyIgnoringCase(const nlohmann::json& obj, std::string_view key);

}  // namespace kube
