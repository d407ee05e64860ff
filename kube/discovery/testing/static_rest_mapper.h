// StaticRESTMapper: a RESTMapper (kube/discovery/rest_mapper.h) over a fixed
// table, for tests. Add before sharing; afterwards safe to read from any
// thread. A test double: linked into tests only (kube_discovery_testing),
// never into a program.
#pragma once

#include <string>
#include <vector>

#include "kube/discovery/rest_mapper.h"

namespace kube {

class StaticRESTMapper : public RESTMapper {
 public:
  // Maps `gvk` to `resource` (plural) with the given scope.
  StaticRESTMapper& Add(const GroupVersionKind& gvk, std::string resource, bool namespaced);

  Result<kube::RESTMapping> RESTMapping(const GroupKind& gk, const std::vector<std::string>& versions = {}) override;
  Result<GroupVersionKind> KindFor(const GroupVersionResource& gvr) override;

 private:
  std::vector<kube::RESTMapping> mappings_;
};

}  // namespace kube
