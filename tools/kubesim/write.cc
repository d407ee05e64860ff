/*
 * Turns the JSON of a create or update into the decoded object the server goes on to store.
 * DecodeWrite runs the steps in a fixed order: CheckObjectKind settles kind, version and metadata,
 * CheckAddress compares the object with the URL or fills in its namespace, the typed decode
 * follows, and unknown fields are judged last. The first failing step ends the write with its
 * error. Later steps rely on the first having made metadata an object.
 */
#include "tools/kubesim/write.h"

#include <utility>

#include "kube/core/format.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

using kube::Json;

std::string MetaString(const Json& obj, const char* key) {
  return StringField(ObjectField(obj, "metadata"), key);
}

// The object placed where the write is addressed.
kube::Error CheckAddress(const ResourceInfo& r, Json& obj, const WriteOptions& options) {
  // The name is compared but never filled in, unlike the namespace below: an object named "a" sent
  // to the URL of "b" is refused.
  if (options.name) {
    std::string name = MetaString(obj, "name");
    if (name != *options.name) {
      return kube::NewBadRequest(
          kube::Format("the name of the object (%s) does not match the name on the URL (%s)", name, *options.name));
    }
  }
  // Objects of cluster-wide resources, and writes sent to no particular namespace, keep what they
  // say themselves.
  if (!r.namespaced || !options.ns) return kube::Error();
  std::string ns = MetaString(obj, "namespace");
  if (ns.empty()) {
    obj["metadata"]["namespace"] = *options.ns;
  } else if (ns != *options.ns) {
    return kube::NewBadRequest("the namespace of the provided object does not match the namespace sent on the request");
  }
  return kube::Error();
}

}  // namespace

WriteOptions WriteBy(WriteOwner owner) {
  WriteOptions w;
  w.owner = std::move(owner);
  return w;
}

WriteOptions StatusWriteBy(WriteOwner owner) {
  WriteOptions w = WriteBy(std::move(owner));
  w.status_only = true;
  return w;
}

kube::Result<Json> CheckObjectKind(Json j, const ResourceInfo& r) {
  if (!j.is_object()) {
    return kube::NewBadRequest(kube::Format("couldn't get version/kind; json parse error: json: cannot unmarshal %s "
                                            "into Go value of type struct { APIVersion string; Kind string }",
                                            std::string(j.type_name())));
  }
  auto api_version = j.find("apiVersion");
  auto kind = j.find("kind");
  if ((api_version != j.end() && !api_version->is_string()) || (kind != j.end() && !kind->is_string())) {
    return kube::NewBadRequest("couldn't get version/kind; json parse error: apiVersion and kind must be strings");
  }
  // An empty kind counts as not given, and so does an empty apiVersion below; both are set to the
  // resource's values at the end.
  if (kind != j.end() && !kind->get<std::string>().empty() && kind->get<std::string>() != r.kind) {
    return kube::NewBadRequest(kube::Format("the kind in the data (%s) does not match the expected kind (%s)",
                                            kind->get<std::string>(), r.kind));
  }
  if (api_version != j.end() && !api_version->get<std::string>().empty() &&
      api_version->get<std::string>() != r.GroupVersion()) {
    return kube::NewBadRequest(
        kube::Format("the API version in the data (%s) does not match the expected API version (%s)",
                     api_version->get<std::string>(), r.GroupVersion()));
  }
  auto meta = j.find("metadata");
  if (meta != j.end() && !meta->is_object() && !meta->is_null()) {
    return kube::NewBadRequest("json: cannot unmarshal metadata into Go struct field of type v1.ObjectMeta");
  }
  // This may add the key, which leaves meta unusable, so the loop below looks metadata up through
  // j again.
  if (meta == j.end() || meta->is_null()) j["metadata"] = Json::object();
  for (const char* key : {"name", "namespace", "resourceVersion", "uid", "generateName"}) {
    auto it = j["metadata"].find(key);
    if (it != j["metadata"].end() && !it->is_string() && !it->is_null()) {
      return kube::NewBadRequest(kube::Format(
          "json: cannot unmarshal %s into Go struct field ObjectMeta.metadata.%s of type string",
          std::string(it->type_name()), key));
    }
    // A null counts as unset: {"name":null} becomes {}. Erasing invalidates the iterator, so this
    // must stay its last use.
    if (it != j["metadata"].end() && it->is_null()) j["metadata"].erase(it);
  }
  j["apiVersion"] = r.GroupVersion();
  j["kind"] = r.kind;
  return j;
}

kube::Result<DecodedWrite> DecodeWrite(const ResourceInfo& r, Json obj, const WriteOptions& options) {
  auto checked = CheckObjectKind(std::move(obj), r);
  if (!checked.ok()) return checked.error();
  Json object = std::move(checked).value();
  // Has to run before the decode, so that a namespace filled in from the request is part of the
  // decoded object.
  if (kube::Error err = CheckAddress(r, object, options)) return err;
  auto typed = DecodeTyped(r, object);
  if (!typed.ok()) return typed.error();
  // The managed fields come from the JSON before decoding, where an empty list is still visible.
  // The decoded object is moved out, but its list of unknown fields stays behind for the check
  // below.
  DecodedWrite out{std::move(typed->object), {}, object["metadata"].value("managedFields", Json())};
  // Warnings are written straight into the result, which is why it is built before this check can
  // still refuse the write.
  if (kube::Error err = CheckUnknownFields(r, typed->unknown_fields, options.field_validation, out.warnings)) {
    return err;
  }
  return out;
}

}  // namespace kubesim
