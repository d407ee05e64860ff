/*
 * Turns a request's two selector texts into a filter and applies it to stored objects. Parse
 * refuses fields that Matches could not resolve, so such a request fails with an error instead of
 * quietly selecting nothing.
 */
#include "tools/kubesim/selection.h"

#include "kube/core/error.h"
#include "kube/core/format.h"

namespace kubesim {

kube::Result<Selection> Selection::Parse(std::string_view label_selector, std::string_view field_selector,
                                         const ResourceInfo& resource) {
  Selection s;
  auto labels = kube::ParseSelector(label_selector);
  if (!labels.ok()) return kube::NewBadRequest(labels.error().message());
  s.labels_ = std::move(labels).value();
  auto fields = kube::ParseFieldSelector(field_selector);
  if (!fields.ok()) return kube::NewBadRequest(fields.error().message());
  for (const auto& r : fields->Requirements()) {
    // For a cluster-scoped resource even metadata.namespace is refused.
    bool supported = r.field == "metadata.name" || (resource.namespaced && r.field == "metadata.namespace");
    if (!supported) return kube::NewBadRequest(kube::Format("field label not supported: %s", r.field));
  }
  s.fields_ = std::move(fields).value();
  return s;
}

bool Selection::Matches(const StoredObject& obj) const {
  if (!labels_.Matches(obj.labels)) return false;
  // Both selectors must match; without field requirements the labels alone decide.
  if (fields_.Empty()) return true;
  return fields_.Matches([&](std::string_view field) -> std::optional<std::string> {
    if (field == "metadata.name") return obj.name;
    if (field == "metadata.namespace") return obj.ns;
    // Parse admits just the two names above, so this is a fallback.
    return std::nullopt;
  });
}

}  // namespace kubesim
