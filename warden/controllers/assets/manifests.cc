/*
 * Turns manifest text into a list of objects, filters that list and finds objects in it by group,
 * version and kind. ResolveGVK is the shared step, and its callers treat a failure differently:
 * decoding rejects the whole text, exclusion keeps the object, a single look-up passes over it and
 * indexing ends the process.
 */
#include "warden/controllers/assets/manifests.h"

#include <utility>

#include "kube/core/format.h"
#include "kube/core/yaml.h"
#include "warden/controllers/assets/fatal.h"

namespace warden::assets {

kube::Result<kube::GroupVersionKind> ResolveGVK(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  // Kind is tested first, so an object lacking both fields is reported as missing its kind.
  if (gvk.kind.empty()) return kube::Errorf("Object 'Kind' is missing in '%s'", obj.Dump());
  if (gvk.version.empty()) return kube::Errorf("Object 'apiVersion' is missing in '%s'", obj.Dump());
  return gvk;
}

kube::Result<std::vector<kube::Object>> DecodeManifestText(std::string_view text,
                                                           const std::vector<Predicate>& predicates) {
  auto docs = kube::DecodeYAMLOrJSONDocuments(text);
  if (!docs.ok()) return kube::Errorf("decoding manifests: %w", docs.error());
  std::vector<kube::Object> out;
  out.reserve(docs->size());
  for (auto& doc : *docs) {
    auto obj = kube::Object::FromJSON(std::move(doc));
    if (!obj.ok()) return kube::Errorf("decoding manifests: %w", obj.error());
    // Runs before the predicates, so an object without a triple fails the whole decode even if a
    // predicate would have dropped it.
    if (auto gvk = ResolveGVK(*obj); !gvk.ok()) return kube::Errorf("decoding manifests: %w", gvk.error());
    bool keep = true;
    for (const auto& predicate : predicates) {
      if (!predicate(*obj)) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(std::move(*obj));
  }
  return out;
}

kube::Result<std::vector<kube::Object>> DecodeManifests(const std::vector<Predicate>& predicates) {
  return DecodeManifestText(manifests, predicates);
}

Predicate ExcludeGVKPredicate(kube::GroupVersionKind gvk) {
  return [gvk = std::move(gvk)](const kube::Object& obj) {
    auto got = ResolveGVK(obj);
    // The failure test must come first: it keeps an unresolvable object and stops the comparison
    // from reading a triple that isn't there.
    return !got.ok() || *got != gvk;
  };
}

std::vector<kube::Object> FilterByPredicate(const std::vector<kube::Object>& objects, const Predicate& predicate) {
  std::vector<kube::Object> out;
  for (const auto& obj : objects) {
    if (predicate(obj)) out.push_back(obj);
  }
  return out;
}

std::map<kube::GroupVersionKind, std::vector<kube::Object*>> IndexByGVK(std::vector<kube::Object>& objects) {
  std::map<kube::GroupVersionKind, std::vector<kube::Object*>> index;
  for (auto& obj : objects) {
    auto gvk = ResolveGVK(obj);
    // %s with TypeName stands for Go's %T: the object's own type name.
    if (!gvk.ok()) Fatalf("unrecoverable error resolving gvk for type %s: %v", TypeName(obj), gvk.error());
    // The address is that of the list's own element, which is why the loop binds by reference; a
    // pointer to a loop copy would dangle.
    index[*gvk].push_back(&obj);
  }
  return index;
}

namespace {

// The return type follows the constness of the list, so one loop serves both ByGVK overloads. The
// call to front() is only a type expression and never runs, so an empty list simply yields
// nullptr.
template <typename List>
auto firstOfKind(List& objects, std::string_view group, std::string_view version, std::string_view kind)
    -> decltype(&objects.front()) {
  for (auto& obj : objects) {
    auto gvk = ResolveGVK(obj);
    if (gvk.ok() && gvk->group == group && gvk->version == version && gvk->kind == kind) return &obj;
  }
  return nullptr;
}

}  // namespace

kube::Object* ByGVK(std::vector<kube::Object>& objects, std::string_view group, std::string_view version,
                    std::string_view kind) {
  return firstOfKind(objects, group, version, kind);
}

const kube::Object* ByGVK(const std::vector<kube::Object>& objects, std::string_view group,
                          std::string_view version, std::string_view kind) {
  return firstOfKind(objects, group, version, kind);
}

// Reads the declared fields directly instead of through ResolveGVK, because IndexByGVK needs a
// name for the very object that failed to resolve. The group is left out of the name.
std::string TypeName(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  if (gvk.kind.empty()) return "*unstructured.Unstructured";
  return "*" + gvk.version + "." + gvk.kind;
}

}  // namespace warden::assets
