#include "tools/kubesim/openapi.h"

#include <openssl/evp.h>

#include <cctype>
#include <deque>
#include <map>
#include <set>

#include "kube/core/api_types.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

using kube::Json;
using kube::api_types::FieldInfo;
using kube::api_types::Generated;
using kube::api_types::Shape;
using kube::api_types::TypeInfo;

constexpr const char* kRefPrefix = "#/components/schemas/";
constexpr const char* kMetaPackage = "io.k8s.apimachinery.pkg.apis.meta.v1";
constexpr const char* kExtensionsPackage = "io.k8s.apiextensions-apiserver.pkg.apis.apiextensions.v1";
constexpr const char* kGVKExtension = "x-kubernetes-group-version-kind";

// The texts the API server gives TypeMeta's fields and a custom resource's
// metadata.
constexpr const char* kAPIVersionDescription =
    "APIVersion defines the versioned schema of this representation of an object. Servers should convert "
    "recognized schemas to the latest internal value, and may reject unrecognized values. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#resources";
constexpr const char* kKindDescription =
    "Kind is a string value representing the REST resource this object represents. Servers may infer this from "
    "the endpoint the client submits requests to. Cannot be updated. In CamelCase. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds";
constexpr const char* kMetadataDescription =
    "Standard object's metadata. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata";
constexpr const char* kListMetadataDescription =
    "Standard list metadata. More info: "
    "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata";

// Go types of k8s.io/apimachinery's meta/v1 reached from the kinds, and a
// core type reached only from another group's kind; see SchemaNames.
const std::set<std::string> kMetaTypes = {
    "ObjectMeta", "OwnerReference", "ManagedFieldsEntry", "LabelSelector", "LabelSelectorRequirement", "Condition",
    "TypeMeta",   "ListMeta"};
const std::set<std::string> kCoreTypesOfOtherGroups = {"PodTemplateSpec"};

const TypeInfo& TypeAt(int16_t t) { return Generated().types[t]; }

// The Go package path, in the OpenAPI names' dotted form, of the types of a
// built-in group-version: k8s.io/api/<group's first label>/<version>, the
// core group as "core", and apiextensions in its own module.
std::string GroupPackage(std::string_view group, std::string_view version) {
  if (group.empty()) return "io.k8s.api.core." + std::string(version);
  if (group == "apiextensions.k8s.io")
    return "io.k8s.apiextensions-apiserver.pkg.apis.apiextensions." + std::string(version);
  return "io.k8s.api." + std::string(group.substr(0, group.find('.'))) + "." + std::string(version);
}

// The schema name of every struct type of the table, by type index ("" for
// the other shapes).
//
// The API server names a schema by its Go package path and type name
// (io.k8s.api.apps.v1.DeploymentSpec). The table keeps one entry per Go
// type but not its package, so the package is inferred: the package of the
// group-version of the first kind in the table's order that reaches the type
// (the core kinds come first, so core types shared with other groups, such
// as PodSpec, get the core package), except for the apimachinery meta types
// and the few core types reached only from other groups, named from the
// lists above. This gives the real names for all kinds served, save for
// the v1.24 core types that only PodSecurityPolicy reaches (named in
// policy/v1beta1's package, apart from today's core types of the same name).
// Should two types still come out with one name, the later in table order
// gets a numeric suffix (SELinuxOptions2), so names stay unique and stable
// for a given table.
const std::vector<std::string>& SchemaNames() {
  static const std::vector<std::string> names = [] {
    const auto& table = Generated();
    std::vector<std::string> out(table.type_count);
    for (size_t i = 0; i < table.root_count; ++i) {
      const auto& root = table.roots[i];
      std::string package = GroupPackage(root.group, root.version);
      std::deque<int16_t> queue = {root.type};
      std::set<int16_t> seen;
      while (!queue.empty()) {
        int16_t t = queue.front();
        queue.pop_front();
        if (t < 0 || !seen.insert(t).second) continue;
        const TypeInfo& type = TypeAt(t);
        if (type.shape == Shape::kStruct) {
          if (out[t].empty()) out[t] = package;
          for (int16_t f = 0; f < type.field_count; ++f) queue.push_back(table.fields[type.first_field + f].type);
        } else if (type.elem >= 0) {
          queue.push_back(type.elem);
        }
      }
    }
    std::set<std::string> taken;
    for (size_t t = 0; t < out.size(); ++t) {
      const TypeInfo& type = TypeAt(static_cast<int16_t>(t));
      if (type.shape != Shape::kStruct) continue;
      std::string package = out[t];
      if (kMetaTypes.count(type.name)) package = kMetaPackage;
      if (kCoreTypesOfOtherGroups.count(type.name)) package = "io.k8s.api.core.v1";
      if (package.empty()) package = "io.k8s.unreached";
      std::string name = package + "." + type.name;
      for (int n = 2; taken.count(name); ++n) name = package + "." + type.name + std::to_string(n);
      taken.insert(name);
      out[t] = name;
    }
    return out;
  }();
  return names;
}

// The table's type of the built-in kind group/version/kind; -1 when none.
int16_t RootType(std::string_view group, std::string_view version, std::string_view kind) {
  const auto& table = Generated();
  for (size_t i = 0; i < table.root_count; ++i) {
    const auto& r = table.roots[i];
    if (group == r.group && version == r.version && kind == r.kind) return r.type;
  }
  return -1;
}

int16_t TypeNamed(const std::string& schema_name) {
  const auto& names = SchemaNames();
  for (size_t t = 0; t < names.size(); ++t) {
    if (names[t] == schema_name) return static_cast<int16_t>(t);
  }
  return -1;
}

Json GVK(std::string_view group, std::string_view version, std::string_view kind) {
  return {{"group", std::string(group)}, {"version", std::string(version)}, {"kind", std::string(kind)}};
}

Json Ref(const std::string& name) { return {{"$ref", kRefPrefix + name}}; }

Json TypeMetaProperty(const char* description) { return {{"description", description}, {"type", "string"}}; }

// Writes the schemas of the table's types into a document's
// components.schemas, each once, and the schema of each use of a type.
class SchemaWriter {
 public:
  explicit SchemaWriter(Json& schemas) : schemas_(schemas) {}

  // Adds the schema of struct type `t` (and of what it reaches); returns its
  // name.
  std::string Struct(int16_t t) {
    const std::string& name = SchemaNames()[t];
    if (schemas_.contains(name)) return name;
    schemas_[name] = Json::object();  // placed first: the types are recursive
    const auto& table = Generated();
    const TypeInfo& type = TypeAt(t);
    Json properties = Json::object();
    Json required = Json::array();
    for (int16_t i = 0; i < type.field_count; ++i) {
      const FieldInfo& f = table.fields[type.first_field + i];
      properties[f.json] = Field(f, t);
      if (!(f.flags & kube::api_types::kFieldOmitEmpty)) required.push_back(f.json);
    }
    Json gvks = Json::array();
    for (size_t i = 0; i < table.root_count; ++i) {
      if (table.roots[i].type == t)
        gvks.push_back(GVK(table.roots[i].group, table.roots[i].version, table.roots[i].kind));
    }
    // The table has no descriptions; a kind's type fields and metadata get
    // the texts every kind shares.
    if (!gvks.empty()) {
      if (properties.contains("apiVersion")) properties["apiVersion"]["description"] = kAPIVersionDescription;
      if (properties.contains("kind")) properties["kind"]["description"] = kKindDescription;
      if (properties.contains("metadata")) properties["metadata"]["description"] = kMetadataDescription;
    }
    Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    if (!gvks.empty()) schema[kGVKExtension] = std::move(gvks);
    schemas_[name] = std::move(schema);
    return name;
  }

  // ListMeta, which no kind's fields reach.
  std::string ListMeta() {
    std::string name = std::string(kMetaPackage) + ".ListMeta";
    if (!schemas_.contains(name)) {
      schemas_[name] = {{"type", "object"},
                        {"properties",
                         {{"continue", {{"type", "string"}}},
                          {"remainingItemCount", {{"type", "integer"}, {"format", "int64"}}},
                          {"resourceVersion", {{"type", "string"}}},
                          {"selfLink", {{"type", "string"}}}}}};
    }
    return name;
  }

  // ObjectMeta, for custom resources.
  std::string ObjectMeta() {
    int16_t t = TypeNamed(std::string(kMetaPackage) + ".ObjectMeta");
    if (t >= 0) return Struct(t);
    std::string name = std::string(kMetaPackage) + ".ObjectMeta";
    if (!schemas_.contains(name)) schemas_[name] = {{"type", "object"}};
    return name;
  }

 private:
  // A struct field: its value's schema, references inside allOf (where the
  // server puts the field's description beside them), the default Go's zero
  // value gives when the field is neither a pointer nor omitted when empty.
  Json Field(const FieldInfo& f, int16_t parent) {
    bool pointer = f.flags & kube::api_types::kFieldPointer;
    bool omitempty = f.flags & kube::api_types::kFieldOmitEmpty;
    return Value(f.type, parent, pointer, omitempty, true);
  }

  // The schema of a value of type `t` held in struct type `parent`: a
  // field's (`field`), or a list element's or map value's. The default is
  // the one the server's generator enforces: {} for a struct held by value,
  // the zero value for a scalar that is neither a pointer nor omitempty,
  // none for lists, maps and the types that decode themselves.
  Json Value(int16_t t, int16_t parent, bool pointer, bool omitempty, bool field) {
    const TypeInfo& type = TypeAt(t);
    auto scalar = [&](const char* json_type, const char* format, Json zero) {
      Json s = {{"type", json_type}};
      if (format[0]) s["format"] = format;
      if (!pointer && !omitempty) s["default"] = std::move(zero);
      return s;
    };
    auto ref = [&](const std::string& name, bool by_value_struct) {
      Json s;
      bool with_default = by_value_struct && !pointer;
      if (field || with_default) {
        s = {{"allOf", Json::array({Ref(name)})}};
      } else {
        s = Ref(name);
      }
      if (with_default) s["default"] = Json::object();
      return s;
    };
    switch (type.shape) {
      case Shape::kString:
        return scalar("string", "", "");
      case Shape::kBool:
        return scalar("boolean", "", false);
      case Shape::kInt32:
        return scalar("integer", "int32", 0);
      case Shape::kInt64:
      case Shape::kUint32:
      case Shape::kUint64:
        return scalar("integer", "int64", 0);
      case Shape::kNumber:
        return scalar("number", "double", 0);
      case Shape::kBytes:
        return {{"type", "string"}, {"format", "byte"}};
      case Shape::kList:
        return {{"type", "array"}, {"items", Value(type.elem, parent, false, false, false)}};
      case Shape::kMap:
        return {{"type", "object"}, {"additionalProperties", Value(type.elem, parent, false, false, false)}};
      case Shape::kStruct:
        return ref(Struct(t), true);
      case Shape::kTime:
        return ref(Named(std::string(kMetaPackage) + ".Time", {{"type", "string"}, {"format", "date-time"}}), false);
      case Shape::kDuration:
        return ref(Named(std::string(kMetaPackage) + ".Duration", {{"type", "string"}}), false);
      case Shape::kQuantity:
        return ref(Named("io.k8s.apimachinery.pkg.api.resource.Quantity",
                         {{"oneOf", Json::array({{{"type", "string"}}, {{"type", "number"}}})}}),
                   false);
      case Shape::kIntOrString:
        return ref(
            Named("io.k8s.apimachinery.pkg.util.intstr.IntOrString",
                  {{"format", "int-or-string"}, {"oneOf", Json::array({{{"type", "integer"}}, {{"type", "string"}}})}}),
            false);
      case Shape::kRaw:
        return ref(Raw(parent), false);
      case Shape::kSchemaOrArray:
        return ref(Named(std::string(kExtensionsPackage) + ".JSONSchemaPropsOrArray", Json::object()), false);
      case Shape::kSchemaOrBool:
        return ref(Named(std::string(kExtensionsPackage) + ".JSONSchemaPropsOrBool", Json::object()), false);
      case Shape::kSchemaOrStringArray:
        return ref(Named(std::string(kExtensionsPackage) + ".JSONSchemaPropsOrStringArray", Json::object()), false);
    }
    return Json::object();
  }

  // The table has one type for every kind of raw JSON; the server names
  // three, told apart here by the struct holding the value: managed fields'
  // FieldsV1 (an object), the JSON values of apiextensions' schemas (any
  // JSON, so no type), and RawExtension (an object) elsewhere.
  std::string Raw(int16_t parent) {
    const std::string& holder = parent >= 0 ? SchemaNames()[parent] : std::string();
    if (holder == std::string(kMetaPackage) + ".ManagedFieldsEntry") {
      return Named(std::string(kMetaPackage) + ".FieldsV1", {{"type", "object"}});
    }
    if (holder.rfind(kExtensionsPackage, 0) == 0)
      return Named(std::string(kExtensionsPackage) + ".JSON", Json::object());
    return Named("io.k8s.apimachinery.pkg.runtime.RawExtension", {{"type", "object"}});
  }

  std::string Named(const std::string& name, Json schema) {
    if (!schemas_.contains(name)) schemas_[name] = std::move(schema);
    return name;
  }

  Json& schemas_;
};

// Adds apiVersion, kind and metadata to the objects a custom resource's
// schema embeds (x-kubernetes-embedded-resource), as the server does, and
// requires the first two. `depth` bounds the walk on hostile schemas.
void AddEmbeddedProperties(Json& s, const std::string& object_meta, int depth) {
  if (!s.is_object() || depth > 64) return;
  if (s.contains("properties") && s["properties"].is_object()) {
    for (auto& [key, sub] : s["properties"].items()) AddEmbeddedProperties(sub, object_meta, depth + 1);
  }
  if (s.contains("items")) AddEmbeddedProperties(s["items"], object_meta, depth + 1);
  if (s.contains("additionalProperties")) AddEmbeddedProperties(s["additionalProperties"], object_meta, depth + 1);
  auto embedded = s.find("x-kubernetes-embedded-resource");
  if (embedded == s.end() || !embedded->is_boolean() || !embedded->get<bool>()) return;
  if (!s.contains("properties") || !s["properties"].is_object()) s["properties"] = Json::object();
  s["properties"]["apiVersion"] = TypeMetaProperty(
      "apiVersion defines the versioned schema of this representation of an object. More info: "
      "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#resources");
  s["properties"]["kind"] = TypeMetaProperty(
      "kind is a string value representing the type of this object. In CamelCase. More info: "
      "https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#types-kinds");
  s["properties"]["metadata"] = Ref(object_meta);
  s["properties"]["metadata"]["description"] = kMetadataDescription;
  if (!s.contains("required") || !s["required"].is_array()) s["required"] = Json::array();
  for (const char* field : {"kind", "apiVersion"}) {
    bool has = false;
    for (const auto& r : s["required"]) has = has || r == field;
    if (!has) s["required"].push_back(field);
  }
}

// The schema name of a custom resource's kind: its group's labels reversed,
// its version and kind (com.example.stable.v1.CronTab), as the server names
// it.
std::string CustomResourceName(const ResourceInfo& r, const std::string& kind) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start <= r.group.size()) {
    size_t dot = r.group.find('.', start);
    if (dot == std::string::npos) dot = r.group.size();
    labels.push_back(r.group.substr(start, dot - start));
    start = dot + 1;
  }
  std::string name;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) name += *it + ".";
  return name + r.version + "." + kind;
}

// A custom resource's schema: its version's openAPIV3Schema with apiVersion,
// kind and a reference to ObjectMeta for metadata, or only "object" when the
// version has no schema.
Json CustomResourceSchema(const ResourceInfo& r, SchemaWriter& writer) {
  Json s;
  if (r.schema && r.schema->is_object()) {
    s = *r.schema;
    std::string object_meta = writer.ObjectMeta();
    if (!s.contains("properties") || !s["properties"].is_object()) s["properties"] = Json::object();
    s["properties"]["metadata"] = Ref(object_meta);
    s["properties"]["metadata"]["description"] = kMetadataDescription;
    s["properties"]["apiVersion"] = TypeMetaProperty(kAPIVersionDescription);
    s["properties"]["kind"] = TypeMetaProperty(kKindDescription);
    AddEmbeddedProperties(s, object_meta, 0);
  } else {
    s = {{"type", "object"}};
  }
  s[kGVKExtension] = Json::array({GVK(r.group, r.version, r.kind)});
  return s;
}

// A kind's list: apiVersion, kind, ListMeta and the items.
Json ListSchema(const ResourceInfo& r, const std::string& item, const std::string& list_meta) {
  Json metadata = {
      {"allOf", Json::array({Ref(list_meta)})}, {"default", Json::object()}, {"description", kListMetadataDescription}};
  return {
      {"type", "object"},
      {"properties",
       {{"apiVersion", TypeMetaProperty(kAPIVersionDescription)},
        {"kind", TypeMetaProperty(kKindDescription)},
        {"metadata", std::move(metadata)},
        {"items", {{"type", "array"}, {"items", {{"allOf", Json::array({Ref(item)})}, {"default", Json::object()}}}}}}},
      {"required", Json::array({"items"})},
      {kGVKExtension, Json::array({GVK(r.group, r.version, r.list_kind.empty() ? r.kind + "List" : r.list_kind)})}};
}

// The group's part of an operation's name: "Core" for the core group, else
// the group without ".k8s.io" in camel case ("RbacAuthorization"); then the
// version ("AppsV1").
std::string OperationGroup(const ResourceInfo& r) {
  std::string group = r.group.empty() ? "core" : r.group;
  const std::string suffix = ".k8s.io";
  if (group.size() > suffix.size() && group.compare(group.size() - suffix.size(), suffix.size(), suffix) == 0) {
    group.resize(group.size() - suffix.size());
  }
  std::string out;
  bool upper = true;
  for (char c : group + "." + r.version) {
    if (c == '.' || c == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

Json PathParameter(const char* name, const char* description) {
  return {{"name", name},
          {"in", "path"},
          {"required", true},
          {"description", description},
          {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
}

// The read operations of a resource, as the server lists them: the list
// (namespaced resources also across namespaces) and the single object,
// each with the resource's kind.
void AddPaths(Json& paths, const ResourceInfo& r, const std::string& item, const std::string& list) {
  std::string base = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  std::string op = OperationGroup(r);
  std::string tag = op;
  if (!tag.empty()) tag[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[0])));
  auto operation = [&](const std::string& action, const std::string& id, const std::string& description,
                       const std::string& schema) {
    return Json{{"description", description},
                {"operationId", id},
                {"tags", Json::array({tag})},
                {"responses",
                 {{"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", Ref(schema)}}}}}}},
                  {"401", {{"description", "Unauthorized"}}}}},
                {"x-kubernetes-action", action},
                {"x-kubernetes-group-version-kind", GVK(r.group, r.version, r.kind)}};
  };
  Json name = PathParameter("name", ("name of the " + r.kind).c_str());
  Json ns = PathParameter("namespace", "object name and auth scope, such as for teams and projects");
  std::string scoped = r.namespaced ? "Namespaced" : "";
  std::string collection = r.namespaced ? base + "/namespaces/{namespace}/" + r.resource : base + "/" + r.resource;
  Json list_params = r.namespaced ? Json::array({ns}) : Json::array();
  Json item_params = r.namespaced ? Json::array({name, ns}) : Json::array({name});
  paths[collection] = {
      {"get", operation("list", "list" + op + scoped + r.kind, "list or watch objects of kind " + r.kind, list)},
      {"parameters", list_params}};
  paths[collection + "/{name}"] = {
      {"get", operation("get", "read" + op + scoped + r.kind, "read the specified " + r.kind, item)},
      {"parameters", item_params}};
  if (r.namespaced) {
    paths[base + "/" + r.resource] = {{"get", operation("list", "list" + op + r.kind + "ForAllNamespaces",
                                                        "list or watch objects of kind " + r.kind, list)}};
  }
}

}  // namespace

std::vector<OpenAPIGroupVersion> OpenAPIGroupVersions(const ResourceRegistry& registry) {
  std::vector<OpenAPIGroupVersion> out;
  auto core = registry.Resources("", "v1");
  if (!core.empty()) out.push_back({"", "v1", std::move(core)});
  for (const auto& g : registry.Groups()) {
    for (const auto& v : g.versions) {
      auto resources = registry.Resources(g.name, v);
      if (!resources.empty()) out.push_back({g.name, v, std::move(resources)});
    }
  }
  return out;
}

std::string OpenAPIV3Path(std::string_view group, std::string_view version) {
  if (group.empty()) return "api/" + std::string(version);
  return "apis/" + std::string(group) + "/" + std::string(version);
}

Json OpenAPIV3Document(const OpenAPIGroupVersion& gv, std::string_view git_version) {
  Json schemas = Json::object();
  Json paths = Json::object();
  SchemaWriter writer(schemas);
  for (const ResourceInfo& r : gv.resources) {
    std::string list_meta = writer.ListMeta();
    int16_t root = r.crd_name.empty() ? RootType(r.group, r.version, r.kind) : -1;
    std::string item;
    std::string list;
    if (root >= 0) {
      item = writer.Struct(root);
      list = item.substr(0, item.rfind('.') + 1) + (r.list_kind.empty() ? r.kind + "List" : r.list_kind);
    } else if (!r.crd_name.empty()) {
      item = CustomResourceName(r, r.kind);
      list = CustomResourceName(r, r.list_kind.empty() ? r.kind + "List" : r.list_kind);
      schemas[item] = CustomResourceSchema(r, writer);
    } else {
      // A built-in kind the table lacks: its object shape only.
      item = GroupPackage(r.group, r.version) + "." + r.kind;
      list = item + "List";
      schemas[item] = {{"type", "object"},
                       {"properties",
                        {{"apiVersion", TypeMetaProperty(kAPIVersionDescription)},
                         {"kind", TypeMetaProperty(kKindDescription)},
                         {"metadata",
                          {{"allOf", Json::array({Ref(writer.ObjectMeta())})},
                           {"default", Json::object()},
                           {"description", kMetadataDescription}}}}},
                       {kGVKExtension, Json::array({GVK(r.group, r.version, r.kind)})}};
    }
    schemas[list] = ListSchema(r, item, list_meta);
    AddPaths(paths, r, item, list);
  }
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", std::string(git_version)}}},
          {"paths", std::move(paths)},
          {"components", {{"schemas", std::move(schemas)}}}};
}

std::string OpenAPIV3Hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Json OpenAPIV3Index(const std::vector<OpenAPIGroupVersion>& gvs, std::string_view git_version) {
  Json paths = Json::object();
  for (const auto& gv : gvs) {
    std::string path = OpenAPIV3Path(gv.group, gv.version);
    std::string hash = OpenAPIV3Hash(DumpJSON(OpenAPIV3Document(gv, git_version)));
    paths[path] = {{"serverRelativeURL", "/openapi/v3/" + path + "?hash=" + hash}};
  }
  return {{"paths", std::move(paths)}};
}

std::optional<OpenAPIV3Body> OpenAPIV3GroupVersionBody(const std::vector<OpenAPIGroupVersion>& gvs,
                                                       std::string_view path, std::string_view git_version) {
  for (const auto& gv : gvs) {
    if (OpenAPIV3Path(gv.group, gv.version) != path) continue;
    OpenAPIV3Body body;
    body.text = DumpJSON(OpenAPIV3Document(gv, git_version));
    body.hash = OpenAPIV3Hash(body.text);
    return body;
  }
  return std::nullopt;
}

}  // namespace kubesim
