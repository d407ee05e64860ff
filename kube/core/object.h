// Kubernetes objects as JSON documents.
//
// An Object owns one JSON document (nlohmann::json, keys sorted) and offers
// accessors for the fields every Kubernetes object shares. Copying an Object
// copies the whole document: copies share nothing. Not synchronised: one
// thread at a time per Object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/gvk.h"
#include "kube/core/result.h"
#include "kube/core/time.h"

namespace kube {

using Json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  Json ToJSON() const;
  // Reads one entry; missing strings stay empty, wrong types are an error.
  static Result<OwnerReference> FromJSON(const Json& j);
  bool operator==(const OwnerReference&) const = default;
};

class Object {
 public:
  // An empty object: {}.
  Object();
  // Takes a JSON document; a value that is not a JSON object is replaced by {}.
  explicit Object(Json j);
  // Objects may nest arrays and objects this deep at most; deeper documents
  // are refused, since copying or writing them would recurse that deep.
  static constexpr int kMaxObjectDepth = 1000;

  // Parses JSON text; anything but a JSON object with string "apiVersion" and
  // "kind" (when present), or a document nesting deeper than kMaxObjectDepth,
  // is an error.
  static Result<Object> Parse(std::string_view text);
  // Accepts an already decoded document with the same checks as Parse.
  static Result<Object> FromJSON(Json j);

  const Json& json() const { return j_; }
  Json& json() { return j_; }
  // Minified JSON text.
  std::string Dump() const;

  std::string GetAPIVersion() const { return StringAt("apiVersion"); }
  std::string GetKind() const { return StringAt("kind"); }
  GroupVersionKind GetGroupVersionKind() const;
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  std::string GetName() const { return MetaString("name"); }
  void SetName(std::string_view name) { SetMetaString("name", name); }
  std::string GetGenerateName() const { return MetaString("generateName"); }
  std::string GetNamespace() const { return MetaString("namespace"); }
  void SetNamespace(std::string_view ns) { SetMetaString("namespace", ns); }
  std::string GetUID() const { return MetaString("uid"); }
  void SetUID(std::string_view uid) { SetMetaString("uid", uid); }
  std::string GetResourceVersion() const { return MetaString("resourceVersion"); }
  void SetResourceVersion(std::string_view rv) { SetMetaString("resourceVersion", rv); }
  int64_t GetGeneration() const;
  void SetGeneration(int64_t g);
  Time GetCreationTimestamp() const;
  void SetCreationTimestamp(const Time& t);
  // The zero time when the object is not being deleted.
  Time GetDeletionTimestamp() const;
  void SetDeletionTimestamp(const Time& t);
  std::vector<std::string> GetFinalizers() const;
  void SetFinalizers(const std::vector<std::string>& finalizers);

  // Labels and annotations; entries whose value is not a string are skipped.
  StringMap GetLabels() const { return MetaMap("labels"); }
  void SetLabels(const StringMap& labels) { SetMetaMap("labels", labels); }
  StringMap GetAnnotations() const { return MetaMap("annotations"); }
  void SetAnnotations(const StringMap& annotations) { SetMetaMap("annotations", annotations); }
  bool HasLabel(std::string_view key) const { return MetaMapHas("labels", key); }
  bool HasAnnotation(std::string_view key) const { return MetaMapHas("annotations", key); }
  std::optional<std::string> GetLabel(std::string_view key) const { return MetaMapGet("labels", key); }
  std::optional<std::string> GetAnnotation(std::string_view key) const { return MetaMapGet("annotations", key); }
  void SetLabel(std::string_view key, std::string_view value);
  void SetAnnotation(std::string_view key, std::string_view value);

  // Owner references; malformed entries are skipped.
  std::vector<OwnerReference> GetOwnerReferences() const;
  // An empty list removes the field.
  void SetOwnerReferences(const std::vector<OwnerReference>& refs);

  // True when "metadata" is absent or a JSON object (what typed access needs).
  bool HasValidMetadata() const;

  bool operator==(const Object& o) const { return j_ == o.j_; }

 private:
  std::string StringAt(const char* key) const;
  const Json* Meta() const;
  Json& MutableMeta();
  std::string MetaString(const char* key) const;
  void SetMetaString(const char* key, std::string_view value);
  StringMap MetaMap(const char* key) const;
  void SetMetaMap(const char* key, const StringMap& m);
  bool MetaMapHas(const char* key, std::string_view k) const;
  std::optional<std::string> MetaMapGet(const char* key, std::string_view k) const;

  Json j_;
};

// The key an object is stored under: "namespace/name", or "name" for
// cluster-scoped objects.
std::string ObjectKey(std::string_view ns, std::string_view name);
std::string ObjectKey(const Object& o);

}  // namespace kube
