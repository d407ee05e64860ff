/*
 * Shared helpers for caches: the error for reading too early, finding an object's kind, and asking
 * the REST mapping for its scope.
 */
#include "ctrl/cache/cache.h"

#include "kube/core/format.h"

namespace ctrl {

const kube::Error& ErrCacheNotStarted() {
  static const kube::Error err = kube::Error::New("the cache is not started, can not read objects");
  return err;
}

kube::Result<kube::GroupVersionKind> GVKForObject(const kube::Object& obj, const kube::Scheme* scheme) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  // An empty group is accepted, since the core API group has no name.
  if (gvk.kind.empty() || gvk.version.empty()) {
    std::string text = obj.Dump();
    // Keeps the message short: at most 200 bytes of the object are quoted.
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return kube::Error::New(kube::Format("Object 'Kind' is missing in '%s'", text));
  }
  // Without a scheme, any complete kind passes.
  if (scheme != nullptr && !scheme->Recognizes(gvk)) return kube::NotRegisteredError(gvk, scheme->name());
  return gvk;
}

kube::Result<bool> IsClusterScoped(kube::RESTMapper& mapper, const kube::GroupVersionKind& gvk) {
  auto mapping = mapper.RESTMapping(kube::GroupKind{gvk.group, gvk.kind}, {gvk.version});
  if (!mapping.ok()) return mapping.error();
  return mapping->scope.name == kube::kRESTScopeNameRoot;
}

}  // namespace ctrl
