/*
 * Answers kind and resource lookups by scanning a table in the order its entries were added, so
 * the first match wins.
 */
#include "kube/discovery/testing/static_rest_mapper.h"

#include <algorithm>

namespace kube {

StaticRESTMapper& StaticRESTMapper::Add(const GroupVersionKind& gvk, std::string resource, bool namespaced) {
  kube::RESTMapping m;
  m.resource = {gvk.group, gvk.version, std::move(resource)};
  m.gvk = gvk;
  m.scope.name = namespaced ? kRESTScopeNameNamespace : kRESTScopeNameRoot;
  mappings_.push_back(std::move(m));
  return *this;
}

Result<RESTMapping> StaticRESTMapper::RESTMapping(const GroupKind& gk, const std::vector<std::string>& versions) {
  for (const auto& m : mappings_) {
    if (m.gvk.group != gk.group || m.gvk.kind != gk.kind) continue;
    // An empty version list accepts any version. Otherwise the list only filters: with entries
    // added as v1 then v2, asking for {v2, v1} still returns v1, because table order decides and
    // not the caller's order.
    if (versions.empty() || std::find(versions.begin(), versions.end(), m.gvk.version) != versions.end()) return m;
  }
  return NoKindMatchError(gk, versions);
}

Result<GroupVersionKind> StaticRESTMapper::KindFor(const GroupVersionResource& gvr) {
  for (const auto& m : mappings_) {
    if (m.resource.group == gvr.group && m.resource.resource == gvr.resource &&
        (gvr.version.empty() || m.resource.version == gvr.version)) {
      return m.gvk;
    }
  }
  return NoResourceMatchError(gvr);
}

}  // namespace kube
