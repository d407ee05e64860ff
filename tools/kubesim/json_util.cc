/*
 * Bounds the nesting of client JSON with a flat scan before the recursive code sees it, and reads
 * fields by checking the type before converting, so a missing key and a wrong type both give the
 * fallback.
 */
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

kube::Json ParseJSON(std::string_view text) {
  if (TooDeep(text)) return kube::Json(kube::Json::value_t::discarded);
  // The false turns exceptions off: bad text comes back as a discarded value.
  return kube::Json::parse(text, nullptr, false);
}

std::string DumpJSON(const kube::Json& j) { return j.dump(-1, ' ', false, kube::Json::error_handler_t::replace); }

std::string StringField(const kube::Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t IntField(const kube::Json& obj, const char* key, int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

bool BoolField(const kube::Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

const kube::Json& ObjectField(const kube::Json& obj, const char* key) {
  // Static, so the returned reference outlives the call; a found field's reference lasts only as
  // long as obj keeps it.
  static const kube::Json kEmpty = kube::Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

}  // namespace kubesim
