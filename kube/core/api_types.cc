/*
 * Puts JSON objects through the shape that Go's structs would give them, driven by tables of types
 * and fields. The group, version and kind are looked up first, and an object without an entry
 * passes through unchanged. Two separate recursive walks start from the root type: RoundTrip
 * builds a new value, checking types, filling in zero values and listing unknown fields, while
 * Drop and DropStruct prune the caller's object in place and report no errors. Both use the same
 * helpers to decide what omitempty and omitzero leave out. The tables are only read; the state of
 * a round trip lives in its RoundTrip object.
 */
#include "kube/core/api_types.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "kube/core/base64.h"
#include "kube/core/json_decode.h"
#include "kube/core/quantity.h"

namespace kube {

namespace api_types {

// Gives the index of the type in the table, or kNoType. All three parts must match exactly, so a
// known kind under another version is not found.
int16_t RootType(const GroupVersionKind& gvk) {
  const Table& table = Generated();
  for (size_t i = 0; i < table.root_count; ++i) {
    const RootInfo& r = table.roots[i];
    if (gvk.kind == r.kind && gvk.version == r.version && gvk.group == r.group) return r.type;
  }
  return kNoType;
}

const FieldInfo* FindField(const TypeInfo& type, std::string_view json) {
  // The fields of all types share one array; a type owns the run of field_count entries from
  // first_field, so the scan must stop there or it would match a neighbour's fields.
  const FieldInfo* first = Generated().fields + type.first_field;
  for (const FieldInfo* f = first; f != first + type.field_count; ++f) {
    if (json == f->json) return f;
  }
  return nullptr;
}

}  // namespace api_types

namespace {

using api_types::FieldInfo;
using api_types::Generated;
using api_types::Shape;
using api_types::TypeInfo;

using api_types::FindField;
using api_types::kNoType;
using api_types::RootType;

// Does no range check: callers starting from a looked-up root must rule out kNoType before coming
// here.
const TypeInfo& TypeAt(int16_t t) { return Generated().types[t]; }

// Go's name of a type, as its decoding errors print it.
std::string GoTypeName(int16_t t) {
  const TypeInfo& type = TypeAt(t);
  switch (type.shape) {
    case Shape::kString:
      return "string";
    case Shape::kBool:
      return "bool";
    case Shape::kInt32:
      return "int32";
    case Shape::kInt64:
      return "int64";
    case Shape::kUint32:
      return "uint32";
    case Shape::kUint64:
      return "uint64";
    case Shape::kNumber:
      return "float64";
    case Shape::kBytes:
      return "[]uint8";
    case Shape::kList:
      // Recursion spells out nested types: a list of maps of strings gives "[]map[string]string".
      return "[]" + GoTypeName(type.elem);
    case Shape::kMap:
      return "map[string]" + GoTypeName(type.elem);
    case Shape::kStruct:
      return std::string("v1.") + type.name;
    case Shape::kTime:
      return "v1.Time";
    case Shape::kDuration:
      return "v1.Duration";
    case Shape::kQuantity:
      return Quantity::kTypeName;
    case Shape::kIntOrString:
      return "intstr.IntOrString";
    case Shape::kRaw:
      return "runtime.RawExtension";
    case Shape::kSchemaOrArray:
      return "v1.JSONSchemaPropsOrArray";
    case Shape::kSchemaOrBool:
      return "v1.JSONSchemaPropsOrBool";
    case Shape::kSchemaOrStringArray:
      return "v1.JSONSchemaPropsOrStringArray";
  }
  return "?";
}

// Go's name of a JSON value's kind, as its decoding errors print it: a
// fraction comes with its value.
std::string JSONKindName(const Json& v) {
  // A float without a fraction counts too: 1.0 reads "number 1.0", while the integer 1 takes the
  // name from TypeName.
  if (v.is_number_float()) return "number " + v.dump();
  return jsondecode::TypeName(v);
}

// Whether Go's encoder leaves out a value of this shape under omitempty:
// false, 0, "", and empty lists, maps and byte strings. Structs (times,
// quantities and the other types that marshal themselves included) never.
bool OmitsWhenEmpty(const Json& v, Shape shape) {
  // Null counts as empty for each shape listed here. ZeroValue and Struct rely on this: they pass
  // a null Json to ask whether an absent field of the shape would be left out.
  switch (shape) {
    case Shape::kString:
    case Shape::kBytes:
      // The type tests come before the reads because DropStruct passes unchecked input, and
      // reading a number as a string would throw. A value of the wrong type is simply not empty.
      return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    case Shape::kBool:
      return v.is_null() || (v.is_boolean() && !v.get<bool>());
    case Shape::kInt32:
    case Shape::kInt64:
    case Shape::kUint32:
    case Shape::kUint64:
    case Shape::kNumber:
      // Large integers may lose digits as a double, but no nonzero integer turns into 0, so the
      // test holds for 64-bit values too.
      return v.is_null() || (v.is_number() && v.get<double>() == 0);
    case Shape::kList:
    case Shape::kMap:
      return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
    default:
      return false;
  }
}

// The value Go encodes for a type's zero value.
Json ZeroValue(int16_t t) {
  const TypeInfo& type = TypeAt(t);
  switch (type.shape) {
    case Shape::kString:
      return "";
    case Shape::kBool:
      return false;
    case Shape::kInt32:
    case Shape::kInt64:
    case Shape::kUint32:
    case Shape::kUint64:
    case Shape::kIntOrString:
      return 0;
    case Shape::kNumber:
      return 0;
    case Shape::kDuration:
      return "0s";
    case Shape::kQuantity:
      return "0";
    // Builds the zero struct field by field under the same rules Struct applies to absent fields,
    // so an empty object that went through Struct compares equal to it in OmitsWhenZero. The
    // recursion follows only non-pointer fields, and lists and maps end it with null.
    case Shape::kStruct: {
      Json out = Json::object();
      const FieldInfo* first = Generated().fields + type.first_field;
      for (const FieldInfo* f = first; f != first + type.field_count; ++f) {
        if (f->flags & api_types::kFieldOmitZero) continue;
        if (f->flags & api_types::kFieldPointer) {
          // A nil pointer without omitempty is written as null; with omitempty the key is missing.
          if (!(f->flags & api_types::kFieldOmitEmpty)) out[f->json] = nullptr;
          continue;
        }
        if ((f->flags & api_types::kFieldOmitEmpty) && OmitsWhenEmpty(Json(), TypeAt(f->type).shape)) continue;
        out[f->json] = ZeroValue(f->type);
      }
      return out;
    }
    default:  // nil lists, maps and byte strings, zero times, raw values
      return nullptr;
  }
}

// Whether Go's encoder leaves out `v` of type `t` under omitzero: null, or
// the type's zero value.
bool OmitsWhenZero(const Json& v, int16_t t) { return v.is_null() || v == ZeroValue(t); }

// One decode and encode of a value, as Go's encoding/json does it.
class RoundTrip {
 public:
  // The first error met. Once it is set, the value being built is incomplete and must not be used.
  Error err;
  // Paths of undeclared fields. They do not count as errors.
  std::vector<std::string> unknown;

  // `path`: the field path with list indices, for unknown fields;
  // `go_path`: the field names only, and `owner` the innermost struct, as
  // Go's errors name them.
  Json Value(const Json& in, int16_t t, const std::string& path, const std::string& go_path, const std::string& owner) {
    const TypeInfo& type = TypeAt(t);
    // Null is accepted for any type. Struct deals with null fields itself, so this serves list
    // items and map values: [null] in a list of strings becomes [""].
    if (in.is_null()) return ZeroValue(t);
    // Records the error only if none is set, so the first one is reported even though lists and
    // maps go on to their remaining items. The null it returns just fills the place.
    auto mismatch = [&]() {
      if (!err) {
        err = Error::New("json: cannot unmarshal " + JSONKindName(in) + " into Go struct field " + owner + "." +
                         go_path + " of type " + GoTypeName(t));
      }
      return Json();
    };
    switch (type.shape) {
      case Shape::kString:
      case Shape::kTime:
      case Shape::kDuration:
        return in.is_string() ? in : mismatch();
      case Shape::kBool:
        return in.is_boolean() ? in : mismatch();
      case Shape::kInt32:
      case Shape::kInt64:
      case Shape::kUint32:
      case Shape::kUint64:
        return IntegerFits(in, type.shape) ? in : mismatch();
      case Shape::kNumber:
        return in.is_number() ? in : mismatch();
      case Shape::kIntOrString:
        // A number must fit int32 even though a string is also allowed: 80 and "80" pass, 80.5
        // does not.
        return in.is_string() || IntegerFits(in, Shape::kInt32) ? in : mismatch();
      case Shape::kBytes: {
        if (!in.is_string()) return mismatch();
        // Decoded only to check it; the output keeps the original text.
        Result<std::string> bytes = Base64DecodeStrict(in.get_ref<const std::string&>());
        if (!bytes.ok() && !err) err = bytes.error();
        return in;
      }
      case Shape::kQuantity: {
        if (!in.is_string() && !in.is_number()) return mismatch();
        Result<Quantity> q = Quantity::Parse(in.is_string() ? in.get_ref<const std::string&>() : JSONNumberText(in));
        if (!q.ok()) {
          if (!err) err = q.error();
          return in;
        }
        // Returns Quantity's own text instead of the input, so a number in the input comes out as
        // a string.
        return q->String();
      }
      case Shape::kRaw:
        return in;
      case Shape::kList: {
        if (!in.is_array()) return mismatch();
        Json out = Json::array();
        for (size_t i = 0; i < in.size(); ++i) {
          // The index goes into path only. For an image field inside the first container, path is
          // spec.containers[0].image and go_path is spec.containers.image.
          out.push_back(Value(in[i], type.elem, path + "[" + std::to_string(i) + "]", go_path, owner));
        }
        return out;
      }
      case Shape::kMap: {
        if (!in.is_object()) return mismatch();
        Json out = Json::object();
        for (auto it = in.begin(); it != in.end(); ++it) {
          // As with list indices, the map key extends path but not go_path.
          out[it.key()] = Value(it.value(), type.elem, path + "." + it.key(), go_path, owner);
        }
        return out;
      }
      case Shape::kStruct:
        return in.is_object() ? Struct(in, type, path, go_path) : mismatch();
      case Shape::kSchemaOrArray:
        if (in.is_object()) return Struct(in, TypeAt(type.elem), path, go_path);
        if (in.is_array()) {
          Json out = Json::array();
          for (size_t i = 0; i < in.size(); ++i) {
            const Json& item = in[i];
            // Items go straight to Struct, not through Value, so a null item is a mismatch here,
            // whereas in a plain list it becomes the zero value.
            if (!item.is_object()) return mismatch();
            out.push_back(Struct(item, TypeAt(type.elem), path + "[" + std::to_string(i) + "]", go_path));
          }
          return out;
        }
        return mismatch();
      case Shape::kSchemaOrBool:
        if (in.is_boolean()) return in;
        return in.is_object() ? Struct(in, TypeAt(type.elem), path, go_path) : mismatch();
      case Shape::kSchemaOrStringArray:
        if (in.is_object()) return Struct(in, TypeAt(type.elem), path, go_path);
        if (in.is_array()) {
          for (const Json& item : in) {
            if (!item.is_string()) return mismatch();
          }
          return in;
        }
        return mismatch();
    }
    return in;
  }

  // Encodes one object by walking the declared fields of its type, not the input's keys, so absent
  // fields can still appear in the output and unknown ones cannot. Callers must have checked that
  // `in` is an object.
  Json Struct(const Json& in, const TypeInfo& type, const std::string& path, const std::string& go_path) {
    Json out = Json::object();
    const FieldInfo* first = Generated().fields + type.first_field;
    // Runs before the descent, so the unknown fields of this object are listed ahead of those
    // nested in its declared fields.
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (FindField(type, it.key()) == nullptr) unknown.push_back(Join(path, it.key()));
    }
    for (const FieldInfo* f = first; f != first + type.field_count; ++f) {
      auto found = in.find(f->json);
      const bool pointer = f->flags & api_types::kFieldPointer;
      const bool omitempty = f->flags & api_types::kFieldOmitEmpty;
      const bool omitzero = f->flags & api_types::kFieldOmitZero;
      if (found == in.end() || found->is_null()) {
        // Absent, or null: a nil pointer, or the zero value.
        if (omitzero) continue;
        if (pointer) {
          if (!omitempty) out[f->json] = nullptr;
        } else if (!omitempty || !OmitsWhenEmpty(Json(), TypeAt(f->type).shape)) {
          out[f->json] = ZeroValue(f->type);
        }
        continue;
      }
      Json v = Value(*found, f->type, Join(path, f->json), Join(go_path, f->json), type.name);
      // Must precede the omission tests, which would otherwise judge a placeholder left by a
      // failed decode.
      if (err) return out;
      // Pointers are exempt because a pointer to zero is not nil: an explicit 0 survives in a
      // pointer field but vanishes from a plain omitempty one.
      if (!pointer && omitempty && OmitsWhenEmpty(v, TypeAt(f->type).shape)) continue;
      if (omitzero && OmitsWhenZero(v, f->type)) continue;
      out[f->json] = std::move(v);
    }
    return out;
  }

 private:
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // Tells whether a number is an integer within the range of `shape`. Floats are refused even when
  // whole, such as 1.0. For example, 3000000000 fits kUint32, whose maximum is 4294967295, but not
  // kInt32, whose maximum is 2147483647.
  static bool IntegerFits(const Json& v, Shape shape) {
    if (v.is_number_float()) return false;
    // Must come before the signed case: is_number_integer is true for unsigned values as well, and
    // reading one above the int64 maximum as int64_t would change its value.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      switch (shape) {
        case Shape::kInt32:
          return u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        case Shape::kInt64:
          return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        case Shape::kUint32:
          return u <= std::numeric_limits<uint32_t>::max();
        default:
          return true;
      }
    }
    if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      switch (shape) {
        case Shape::kInt32:
          return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
        case Shape::kUint32:
          return i >= 0 && i <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
        case Shape::kUint64:
          return i >= 0;
        default:
          return true;
      }
    }
    return false;
  }
};

// `zeros`: also the fields holding a zero value the type leaves out.
void Drop(Json& v, int16_t t, bool zeros);

// Prunes one object in place: unknown keys go in either mode, and with `zeros` also the fields the
// encoder would leave out. Missing fields are not added, and values of the wrong type are kept.
void DropStruct(Json& obj, const TypeInfo& type, bool zeros) {
  // The input has not been type-checked, and the schema unions also arrive here holding a boolean
  // or a string array; those stay as they are.
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end();) {
    const FieldInfo* f = FindField(type, it.key());
    if (f == nullptr) {
      // Erasing invalidates the iterator, so the loop continues from the one erase returns and
      // advances itself only when the field is kept.
      it = obj.erase(it);
      continue;
    }
    const bool pointer = f->flags & api_types::kFieldPointer;
    const bool omitempty = f->flags & api_types::kFieldOmitEmpty;
    // Null is dropped from any omitempty field, but an empty value only from a non-pointer one: a
    // pointer field holding 0 stays, one holding null goes.
    if (zeros &&
        ((omitempty && (it.value().is_null() || (!pointer && OmitsWhenEmpty(it.value(), TypeAt(f->type).shape)))) ||
         ((f->flags & api_types::kFieldOmitZero) && OmitsWhenZero(it.value(), f->type)))) {
      it = obj.erase(it);
      continue;
    }
    Drop(it.value(), f->type, zeros);
    ++it;
  }
}

// Descends to the structs inside a value. Lists and maps keep all their entries, even ones pruned
// down to an empty object.
void Drop(Json& v, int16_t t, bool zeros) {
  const TypeInfo& type = TypeAt(t);
  switch (type.shape) {
    case Shape::kStruct:
      DropStruct(v, type, zeros);
      return;
    case Shape::kList:
      if (v.is_array()) {
        for (Json& item : v) Drop(item, type.elem, zeros);
      }
      return;
    case Shape::kMap:
      if (v.is_object()) {
        for (auto& [key, item] : v.items()) Drop(item, type.elem, zeros);
      }
      return;
    case Shape::kSchemaOrArray:
      if (v.is_array()) {
        for (Json& item : v) DropStruct(item, TypeAt(type.elem), zeros);
      } else {
        DropStruct(v, TypeAt(type.elem), zeros);
      }
      return;
    case Shape::kSchemaOrBool:
    case Shape::kSchemaOrStringArray:
      DropStruct(v, TypeAt(type.elem), zeros);
      return;
    // Scalars and raw values hold no declared fields, so keys inside a raw value are never treated
    // as unknown.
    default:
      return;
  }
}

}  // namespace

bool HasTypedShape(const GroupVersionKind& gvk) { return RootType(gvk) != kNoType; }

// Returns the re-encoded object with its unknown field paths, or the first decoding error. A type
// without a table entry comes back as it is with no unknown fields, so an empty list there does
// not mean the fields were checked.
Result<RoundTripped> TypedRoundTrip(const Json& obj, const GroupVersionKind& gvk) {
  const int16_t root = RootType(gvk);
  if (root == kNoType) return RoundTripped{obj, {}};
  if (!obj.is_object()) {
    return Error::New("json: cannot unmarshal " + JSONKindName(obj) + " into Go value of type " + GoTypeName(root));
  }
  RoundTrip rt;
  // Both paths start empty, which Join turns into names without a leading dot, such as "spec".
  Json out = rt.Struct(obj, TypeAt(root), "", "");
  if (rt.err) return rt.err;
  return RoundTripped{std::move(out), std::move(rt.unknown)};
}

// Returns false, with `obj` untouched, when the type has no table entry. True means the pruning
// ran, not that anything was removed.
bool DropUnstored(Json& obj, const GroupVersionKind& gvk) {
  const int16_t root = RootType(gvk);
  if (root == kNoType) return false;
  DropStruct(obj, TypeAt(root), true);
  return true;
}

bool DropUnknown(Json& obj, const GroupVersionKind& gvk) {
  const int16_t root = RootType(gvk);
  if (root == kNoType) return false;
  // Unlike DropUnstored, this keeps declared fields with zero values: from
  // {"replicas":null,"foo":1}, with only replicas declared, just foo is removed.
  DropStruct(obj, TypeAt(root), false);
  return true;
}

}  // namespace kube
