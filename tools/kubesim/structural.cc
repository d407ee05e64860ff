/*
 * Three recursive walks step through a schema and a value side by side, looking up each field's
 * schema through the same helper. The pruning walk removes what the schema does not cover and
 * records the paths, the defaulting walk adds absent fields, and the validating walk leaves the
 * value alone and gathers causes. Pruning has to run before defaulting, because a null it drops
 * leaves an absent field that a default can then fill. The root flag holds for the outermost call
 * alone, so a nested apiVersion, kind or metadata gets no exemption from it.
 */
#include "tools/kubesim/structural.h"

#include <cmath>
#include <string_view>

namespace kubesim {

namespace {

using kube::Json;

// Returns a pointer into the schema, valid only while the schema lives unchanged. A schema that is
// not an object has no members, so callers need not check first.
const Json* Member(const Json& schema, const char* key) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

// Only a literal true counts; an absent key, or a string such as "true", reads as false.
bool Flag(const Json& schema, const char* key) {
  const Json* v = Member(schema, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The root path is empty, so "spec" stays "spec", and "color" below it becomes "spec.color". List
// indexes are appended by the callers without a dot.
std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The schema of the object's field `key`, null when the schema declares none.
const Json* PropertySchema(const Json& schema, const std::string& key) {
  if (const Json* props = Member(schema, "properties"); props != nullptr && props->is_object()) {
    auto it = props->find(key);
    if (it != props->end()) return &*it;
  }
  // Reached only for keys that properties does not name. A boolean additionalProperties is no
  // schema and yields null here; Prune looks at that form itself.
  if (const Json* extra = Member(schema, "additionalProperties"); extra != nullptr && extra->is_object()) {
    return extra;
  }
  return nullptr;
}

// Fields an embedded resource keeps whatever its schema says.
bool EmbeddedResourceField(const Json& schema, std::string_view key) {
  return Flag(schema, "x-kubernetes-embedded-resource") && (key == "apiVersion" || key == "kind" || key == "metadata");
}

// Edits value in place and appends the path of each undeclared field to pruned, outer path first,
// as in "spec.items[0].x".
void Prune(const Json& schema, Json& value, const std::string& path, bool root, std::vector<std::string>& pruned) {
  if (value.is_array()) {
    const Json* items = Member(schema, "items");
    // Without an items schema there is nothing to judge the elements by, so the list stays whole.
    if (items == nullptr) return;
    for (size_t i = 0; i < value.size(); ++i) {
      Prune(*items, value[i], path + "[" + std::to_string(i) + "]", false, pruned);
    }
    return;
  }
  if (!value.is_object()) return;
  const bool keep_unknown = Flag(schema, "x-kubernetes-preserve-unknown-fields");
  const Json* extra = Member(schema, "additionalProperties");
  // additionalProperties: true admits any key but describes none, so such fields are kept without
  // descending into them.
  const bool any_key = extra != nullptr && extra->is_boolean() && extra->get<bool>();
  // The loop header does not advance: erase already returns the next element, and a further step
  // would skip a field.
  for (auto it = value.begin(); it != value.end();) {
    const std::string key = it.key();
    if (root && (key == "apiVersion" || key == "kind" || key == "metadata")) {
      ++it;
      continue;
    }
    const Json* field = PropertySchema(schema, key);
    if (field == nullptr) {
      if (keep_unknown || any_key || EmbeddedResourceField(schema, key)) {
        ++it;
        continue;
      }
      pruned.push_back(Join(path, key));
      it = value.erase(it);
      continue;
    }
    // A null stays only where the field may be null and has no default.
    if (it.value().is_null() && (!Flag(*field, "nullable") || Member(*field, "default") != nullptr)) {
      // Not recorded in pruned, since the field is declared. With a default of 3, a null size goes
      // here and Default then puts 3 in its place, even if the field is nullable.
      it = value.erase(it);
      continue;
    }
    Prune(*field, it.value(), Join(path, key), false, pruned);
    ++it;
  }
}

// Fills the fields of this level before descending, so a default that is itself an object gets its
// own nested defaults. With a default of {} for spec and 3 for spec.size, an absent spec becomes
// {"size":3}; without the default for spec it stays absent.
void Default(const Json& schema, Json& value) {
  if (value.is_array()) {
    if (const Json* items = Member(schema, "items")) {
      for (Json& item : value) Default(*items, item);
    }
    return;
  }
  if (!value.is_object()) return;
  if (const Json* props = Member(schema, "properties"); props != nullptr && props->is_object()) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      const Json* fallback = Member(it.value(), "default");
      if (fallback != nullptr && !value.contains(it.key())) value[it.key()] = *fallback;
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (const Json* field = PropertySchema(schema, it.key())) Default(*field, it.value());
  }
}

// The JSON type name of a value, as the schema's type errors name it.
std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// A type name not listed here accepts every value.
bool HasType(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    // A float with a whole value is an integer here: 3.0 passes and 3.5 does not. Infinity equals
    // its own floor, hence the finiteness test.
    return std::isfinite(d) && std::floor(d) == d;
  }
  return true;
}

std::string Shown(const Json& v) { return v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump(); }

// Appends to causes instead of stopping at the first, so one call reports mistakes in several
// fields.
void Validate(const Json& schema, const Json& value, const std::string& path, bool root,
              std::vector<kube::StatusCause>& causes) {
  if (value.is_null() && Flag(schema, "nullable")) return;
  const Json* type = Member(schema, "type");
  if (Flag(schema, "x-kubernetes-int-or-string")) {
    if (!value.is_string() && !HasType(value, "integer")) {
      causes.push_back({"FieldValueTypeInvalid",
                        "Invalid value: " + Shown(value) + ": " + path + " in body must be of type integer,string: \"" +
                            TypeName(value) + "\"",
                        path});
    }
    // The type keyword is not consulted for such a field; a string or a whole number is enough.
    return;
  }
  if (type != nullptr && type->is_string() && !HasType(value, type->get<std::string>())) {
    causes.push_back({"FieldValueTypeInvalid",
                      "Invalid value: " + Shown(value) + ": " + path + " in body must be of type " +
                          type->get<std::string>() + ": \"" + TypeName(value) + "\"",
                      path});
    // A value of the wrong type gives one cause; its enum and contents are not looked at.
    return;
  }
  if (const Json* values = Member(schema, "enum"); values != nullptr && values->is_array()) {
    bool found = false;
    std::string listed;
    for (const Json& allowed : *values) {
      // The loop runs on after a match because the message needs the full list, in the schema's
      // order.
      found = found || allowed == value;
      listed += (listed.empty() ? "" : ", ") + Shown(allowed);
    }
    if (!found) {
      causes.push_back(
          {"FieldValueNotSupported", "Unsupported value: " + Shown(value) + ": supported values: " + listed, path});
    }
  }
  if (value.is_array()) {
    if (const Json* items = Member(schema, "items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        Validate(*items, value[i], path + "[" + std::to_string(i) + "]", false, causes);
      }
    }
    return;
  }
  if (!value.is_object()) return;
  // Required fields are checked before descending, so a missing spec.color is reported ahead of a
  // bad spec.tags[1]. A field present as null counts as present.
  if (const Json* required = Member(schema, "required"); required != nullptr && required->is_array()) {
    for (const Json& key : *required) {
      if (key.is_string() && !value.contains(key.get<std::string>())) {
        causes.push_back({"FieldValueRequired", "Required value", Join(path, key.get<std::string>())});
      }
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (root && (it.key() == "apiVersion" || it.key() == "kind" || it.key() == "metadata")) continue;
    // A field without a schema passes silently; dealing with undeclared fields is left to pruning.
    if (const Json* field = PropertySchema(schema, it.key()))
      Validate(*field, it.value(), Join(path, it.key()), false, causes);
  }
}

}  // namespace

std::vector<std::string> PruneAndDefault(const Json& schema, Json& obj) {
  std::vector<std::string> pruned;
  Prune(schema, obj, "", true, pruned);
  Default(schema, obj);
  return pruned;
}

std::vector<std::string> Prune(const Json& schema, Json& obj) {
  std::vector<std::string> pruned;
  Prune(schema, obj, "", true, pruned);
  return pruned;
}

// An empty result means the object matches. Defaults should be in place beforehand, or a required
// field that a default would fill is reported as missing.
std::vector<kube::StatusCause> ValidateAgainstSchema(const Json& schema, const Json& obj) {
  std::vector<kube::StatusCause> causes;
  Validate(schema, obj, "", true, causes);
  return causes;
}

}  // namespace kubesim
