// The JSON shape of the built-in Kubernetes kinds, as their Go API types give
// it, and the two things that shape decides:
//
//   TypedRoundTrip  what the API server stores of an object: it decodes the
//                   object into the kind's Go type and encodes it again, so a
//                   field the type lacks goes, a non-pointer field tagged
//                   omitempty that holds its zero value (false, 0, "", an
//                   empty list or map) goes, a non-pointer field that is
//                   absent and not omitempty comes back as its zero value
//                   (null for lists, maps and times), and a value of the
//                   wrong JSON type is refused;
//   DropUnstored    the part of that a client can apply to what it wants
//                   before comparing it with what the server holds: only the
//                   removals. It never adds zero values, since the server's
//                   defaults replace many of them.
//
// The table is generated from the Go types (scripts/gen-api-types.py) at the
// Kubernetes version kTypesVersion names. Kinds outside it (custom
// resources) have no typed shape: both functions leave them alone.
//
// Pure functions of their arguments: safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/gvk.h"
#include "kube/core/result.h"

namespace kube {

namespace api_types {

enum class Shape : uint8_t {
  kString,
  kBool,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kNumber,
  kBytes,   // []byte: base64 text
  kList,    // elem: the element type
  kMap,     // elem: the value type; keys are strings
  kStruct,  // fields
  kTime,    // metav1.Time, metav1.MicroTime: RFC 3339 text, null when zero
  kDuration,
  kQuantity,
  kIntOrString,
  kRaw,                  // any JSON (runtime.RawExtension, apiextensions JSON, FieldsV1)
  kSchemaOrArray,        // elem: JSONSchemaProps; a schema or a list of them
  kSchemaOrBool,         // elem: JSONSchemaProps; a schema or a bool
  kSchemaOrStringArray,  // elem: JSONSchemaProps; a schema or a list of strings
};

inline constexpr uint8_t kFieldPointer = 1;
inline constexpr uint8_t kFieldOmitEmpty = 2;
// How server-side apply owns the field's value. A list is atomic unless it
// is a set or a map; a map or struct is granular unless it is atomic.
inline constexpr uint8_t kFieldAtomic = 4;
inline constexpr uint8_t kFieldListSet = 8;
inline constexpr uint8_t kFieldListMap = 16;
// Tagged omitzero: the encoder leaves the field out when it holds its type's
// zero value (for a time: the zero time, encoded null).
inline constexpr uint8_t kFieldOmitZero = 32;

struct FieldInfo {
  const char* json;
  int16_t type;
  uint8_t flags;
  // For a list map: the element fields that identify an element, comma
  // separated, each with its default as JSON when it has one
  // ("containerPort,protocol=\"TCP\"").
  const char* keys = nullptr;
};

struct TypeInfo {
  const char* name;  // the Go type's name, for structs
  Shape shape;
  int16_t elem;
  int16_t first_field;
  int16_t field_count;
};

struct RootInfo {
  const char* group;
  const char* version;
  const char* kind;
  int16_t type;
};

struct Table {
  const TypeInfo* types;
  size_t type_count;
  const FieldInfo* fields;
  const RootInfo* roots;
  size_t root_count;
};

// The generated table.
const Table& Generated();

inline constexpr int16_t kNoType = -1;
// The root type of a kind, or kNoType.
int16_t RootType(const GroupVersionKind& gvk);
// A struct's field by its JSON name, or null.
const FieldInfo* FindField(const TypeInfo& type, std::string_view json);
// The Kubernetes version the table was generated from ("v1.36.3").
extern const char* const kTypesVersion;

}  // namespace api_types

using Json = nlohmann::json;

// True when the kind has a typed shape in the table.
bool HasTypedShape(const GroupVersionKind& gvk);

// What TypedRoundTrip gives: the object as the server would store it, and
// the fields it dropped because the type lacks them, each as a path such as
// "spec.template.spec.containers[0].foo".
struct RoundTripped {
  Json object;
  std::vector<std::string> unknown_fields;
};

// The API server's decode and encode of `obj` as the kind `gvk`. Error, for
// a value of the wrong JSON type, Go's decoding message:
// "json: cannot unmarshal string into Go struct field DeploymentSpec.spec.replicas of type int32".
// A kind without a typed shape comes back unchanged.
Result<RoundTripped> TypedRoundTrip(const Json& obj, const GroupVersionKind& gvk);

// Removes from `obj` what the server would not store of it: fields its kind
// lacks, and non-pointer omitempty fields holding their zero value. Values
// of an unexpected JSON type are left as they are. Returns false, leaving
// `obj` alone, for a kind without a typed shape.
bool DropUnstored(Json& obj, const GroupVersionKind& gvk);

// Removes from `obj` the fields its kind lacks, and only those: zero values
// stay (what a server-side apply owns, though they are not stored). Returns
// false, leaving `obj` alone, for a kind without a typed shape.
bool DropUnknown(Json& obj, const GroupVersionKind& gvk);

}  // namespace kube
