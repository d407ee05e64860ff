/*
 * Reads one object from the cluster and reduces its JSON to a yes or no on readiness. Both
 * functions run the same way: an object that is not found becomes false, another read failure is
 * handed back as the error, and a member that is absent or of the wrong JSON type means not ready.
 * member() gives null for a missing step, so each level is tested before the next is read.
 */
#include "warden/controllers/gatekeeper_readiness.h"

#include <string>

#include "kube/core/error.h"
#include "warden/apis/clusters/v1alpha1/condition_types.h"
#include "warden/builtin_kinds.h"

namespace warden::controllers {

namespace {

// The member `key` of `j` when `j` is an object holding it, else null.
const kube::Json* member(const kube::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

kube::Result<bool> isDeploymentReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                     std::string_view name) {
  kube::Result<kube::Object> got = client.Get(ctx, DeploymentGVK(), ns, name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) return false;
    return got.error();
  }
  const kube::Json* status = member(got->json(), "status");
  const kube::Json* conditions = status ? member(*status, "conditions") : nullptr;
  if (conditions == nullptr || !conditions->is_array()) return false;
  for (const kube::Json& c : *conditions) {
    const kube::Json* type = member(c, "type");
    // is_string has to come before get_ref, which needs a string; malformed entries are passed
    // over, not reported.
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "Available") continue;
    // Only the first "Available" entry counts.
    const kube::Json* s = member(c, "status");
    return s != nullptr && s->is_string() && s->get_ref<const std::string&>() == clusters::kConditionTrue;
  }
  return false;
}

kube::Result<bool> isEndpointReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                   std::string_view name) {
  kube::Result<kube::Object> got = client.Get(ctx, EndpointsGVK(), ns, name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) return false;
    return got.error();
  }
  const kube::Json* subsets = member(got->json(), "subsets");
  if (subsets == nullptr || !subsets->is_array()) return false;
  for (const kube::Json& subset : *subsets) {
    // Addresses listed under notReadyAddresses do not serve traffic.
    const kube::Json* addresses = member(subset, "addresses");
    // An empty list does not end the search: [] in one subset and an address in the next gives
    // true.
    if (addresses != nullptr && addresses->is_array() && !addresses->empty()) return true;
  }
  return false;
}

}  // namespace warden::controllers
