// Reading a JSON document into a record the way Go's encoding/json fills a
// struct: a member matches a field's key ignoring ASCII case, a member
// holding JSON null leaves the field as it is, and a value of the wrong type
// is an error naming where it stands ("spec.kinds[0]: cannot read number 1
// as a string"). Every error is of kind kDecode. `path` arguments name the
// object read ("" for the document itself). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/result.h"

namespace kube::jsondecode {

// One JSON value, nesting at most kMaxDepth levels; the parser's message
// without its exception tag on failure.
Result<nlohmann::json> Parse(std::string_view text);
// Parse, keeping the members of every object in the order written.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// The member of `obj` for `key` (see FindKeyIgnoringCase); null when there
// is none or it holds JSON null.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key);
// `path` and `key` joined with a dot.
std::string Join(const std::string& path, const char* key);
// Go's name of a JSON value's kind: "string", "bool", "array", "object",
// "null" or "number".
const char* TypeName(const nlohmann::json& v);
const char* TypeName(const nlohmann::ordered_json& v);
// "<path>: cannot read <type of v> as <want>".
Error WrongType(const std::string& path, const nlohmann::json& v, const char* want);

// Each reads member `key` of `obj` into `out` when it is there; absent or
// null leaves `out` as it is. A list replaces `out` whole; a null item reads
// as "". ReadObject answers the member, or null when absent.
Error ReadString(const nlohmann::json& obj, const char* key, const std::string& path, std::string* out);
Error ReadInt64(const nlohmann::json& obj, const char* key, const std::string& path, int64_t* out);
Error ReadStringList(const nlohmann::json& obj, const char* key, const std::string& path,
                     std::vector<std::string>* out);
Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, const char* key, const std::string& path);

}  // namespace kube::jsondecode
