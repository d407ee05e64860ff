/*
 * Decodes optional members of JSON objects into typed fields for the API decoders. The Read
 * functions fetch a value through one lookup that treats null like a missing member, check its
 * JSON type and range, and only then write the output, so a failed read leaves the target as it
 * was. The Meta functions look members up themselves and answer a zero value where a Read function
 * would fail.
 */
#include "warden/apis/json_fields.h"

#include <limits>

#include "kube/core/format.h"

namespace warden::apis {

namespace {

// The pointer refers into `obj` and lasts only as long as that value stays unchanged. A non-object
// `obj` has no members to find, so it also gives null.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

kube::Error TypeError(std::string_view what, std::string_view expected) {
  return kube::Error::New(kube::Format("%s must be %s", what, expected), kube::Error::Kind::kDecode);
}

kube::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(kube::Quote(key), "a string");
  *out = v->get<std::string>();
  return {};
}

kube::Error ReadInt32(const nlohmann::json& obj, const char* key, int32_t* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return {};
  // The library counts unsigned values as integers too, so they are tested first and compared as
  // uint64_t: 2147483648 fails here and falls through to the error. Floats such as 3.0 match
  // neither branch.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      *out = static_cast<int32_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
      *out = static_cast<int32_t>(i);
      return {};
    }
  }
  return TypeError(kube::Quote(key), "a 32-bit integer");
}

kube::Error ReadInt64(const nlohmann::json& obj, const char* key, int64_t* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return {};
  // Unsigned values are kept out of this branch because reading 9223372036854775808 as int64_t
  // would turn it negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  return TypeError(kube::Quote(key), "a 64-bit integer");
}

kube::Error ReadTime(const nlohmann::json& obj, const char* key, kube::Time* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) {
    *out = kube::Time();
    return {};
  }
  if (!v->is_string()) return TypeError(kube::Quote(key), "a time text");
  kube::Result<kube::Time> t = kube::Time::FromJSON(*v);
  if (!t.ok()) return kube::Error::WithCause(kube::Format("%q: %s", key, t.error()), t.error());
  *out = *t;
  return {};
}

kube::Error ReadStringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return TypeError(kube::Quote(key), "an object of strings");
  // Filled aside and moved in at the end, replacing the old map whole. A null inside the object is
  // refused, unlike a null member.
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return TypeError(kube::Format("%q of %q", it.key(), key), "a string");
    m.emplace(it.key(), it->get<std::string>());
  }
  *out = std::move(m);
  return {};
}

kube::Error ReadObject(const nlohmann::json& obj, const char* key, nlohmann::json* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) {
    *out = nlohmann::json::object();
    return {};
  }
  if (!v->is_object()) return TypeError(kube::Quote(key), "an object");
  *out = *v;
  return {};
}

// Only null and {} count as empty; [], "" and 0 do not.
bool IsEmptyJSON(const nlohmann::json& j) { return j.is_null() || (j.is_object() && j.empty()); }

std::string MetaString(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t MetaInt(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return 0;
  auto it = meta.find(key);
  // Signed and unsigned integers both pass; a float or a numeric string gives 0.
  if (it == meta.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace warden::apis
