/*
 * Reads single members of a JSON object into C++ values, with an error that names the key when the
 * type is wrong. A shared lookup treats a missing key and an explicit null alike, and neither is
 * an error.
 */
#include "warden/apis/clusters/v1alpha1/json_fields.h"

#include <limits>

#include "kube/core/format.h"

namespace warden::clusters::internal {

namespace {

const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // The returned pointer refers into `obj`, so it must not outlive it.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

kube::Error TypeError(std::string_view what, std::string_view expected) {
  return kube::Error::New(kube::Format("%s must be %s", what, expected), kube::Error::Kind::kDecode);
}

kube::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(kube::Quote(key), "a string");
  *out = v->get<std::string>();
  return {};
}

kube::Error ReadInt32(const nlohmann::json& obj, const char* key, int32_t* out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr) return {};
  // Unsigned values are tested first because is_number_integer is also true for them:
  // 18446744073709551615 read as int64_t would become -1 and pass the range check. A value such as
  // 2147483648 fails the inner test and falls through to the error.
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

kube::Error ReadTime(const nlohmann::json& obj, const char* key, kube::Time* out) {
  const nlohmann::json* v = Member(obj, key);
  // Unlike the string and integer readers, which leave `*out` alone when the key is absent, this
  // one resets it to the zero time.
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

}  // namespace warden::clusters::internal
