// JSON helpers for values that come from clients: reading fields without
// trusting their types, parsing with a nesting limit (deeper documents would
// exhaust the stack of the recursive writer), and writing text without
// throwing. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kube/core/object.h"

namespace kubesim {

// Deepest nesting of arrays and objects accepted in a request body.
inline constexpr int kMaxJSONDepth = 1000;

// Parses `text`; a discarded value when it is not JSON or nests deeper than
// kMaxJSONDepth.
kube::Json ParseJSON(std::string_view text);
// Minified JSON text of `j`; invalid UTF-8 in strings is replaced rather
// than thrown about.
std::string DumpJSON(const kube::Json& j);

// The field `key` of `obj` when `obj` is an object and the field has the
// type asked for; `fallback` otherwise.
std::string StringField(const kube::Json& obj, const char* key, const std::string& fallback = "");
int64_t IntField(const kube::Json& obj, const char* key, int64_t fallback);
bool BoolField(const kube::Json& obj, const char* key, bool fallback);
// The object `obj[key]`, or an empty object.
const kube::Json& ObjectField(const kube::Json& obj, const char* key);

}  // namespace kubesim
