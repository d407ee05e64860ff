// Authorisation of requests made by identities that are not all-powerful,
// against the Role, ClusterRole, RoleBinding and ClusterRoleBinding objects
// (rbac.authorization.k8s.io/v1) the simulator holds, the way the API
// server's RBAC authoriser decides:
//
//  - a request becomes attributes (user, verb, API group, resource,
//    subresource, namespace, name; or a non-resource path) from its method,
//    path and query;
//  - the rules that apply are those of every ClusterRoleBinding naming the
//    user (by User, Group or ServiceAccount subject) and, for requests inside
//    a namespace, of that namespace's RoleBindings; any rule that allows the
//    request allows it (there is no deny);
//  - users in "system:masters" may do anything;
//  - every authenticated user holds what the default cluster roles give
//    "system:authenticated" (discovery, /version, the health paths, and
//    creating SelfSubjectAccessReviews): those grants are built in here, not
//    stored as objects.
//
// Writes of RBAC objects are also checked against escalation: a Role or
// ClusterRole may only be created or changed by someone holding every
// permission it grants or the "escalate" verb on it, and a binding only by
// someone holding the referenced role's permissions or the "bind" verb on
// it. Forbidden answers carry the API server's messages.
//
// Everything here reads the store through the caller's open transaction and
// keeps no state, except TokenRegistry, which is thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/object.h"
#include "tools/kubesim/resources.h"
#include "tools/kubesim/store.h"

namespace kubesim {

// An authenticated identity.
struct UserInfo {
  std::string name;
  std::vector<std::string> groups;

  bool operator==(const UserInfo&) const = default;
};

// The identity of service account `name` in `ns`:
// "system:serviceaccount:<ns>:<name>" in the groups "system:serviceaccounts",
// "system:serviceaccounts:<ns>" and "system:authenticated".
UserInfo ServiceAccountUser(std::string_view ns, std::string_view name);
// The same from "<ns>/<name>"; nullopt when the text is not of that form.
std::optional<UserInfo> ServiceAccountUserFrom(std::string_view ns_and_name);

// Members of this group may do anything, escalation included.
inline constexpr const char* kPrivilegedGroup = "system:masters";
bool IsPrivileged(const UserInfo& user);

// Bearer tokens that authenticate as a given identity (whose requests are
// then authorised by RBAC). Thread-safe.
class TokenRegistry {
 public:
  void Add(std::string token, UserInfo user);
  // The identity of `token`; nullopt when it is not registered.
  std::optional<UserInfo> Lookup(const std::string& token) const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, UserInfo, std::less<>> tokens_;
};

// What a request asks to do, as the authoriser sees it.
struct Attributes {
  UserInfo user;
  std::string verb;  // get, list, watch, create, update, patch, delete, deletecollection; for paths: get, post, ...
  bool resource_request = false;
  // Resource requests.
  std::string group;
  std::string version;
  std::string resource;
  std::string subresource;
  std::string ns;
  std::string name;
  // Non-resource requests: the URL path.
  std::string path;
};

// The attributes of an HTTP request: `path` is percent-decoded and without
// the query. Paths below /api/<version>/ and /apis/<group>/<version>/ are
// resource requests; a GET without a name is a list, or a watch with
// watch=true (or a /watch/ path), and takes its name from a
// "metadata.name=" field selector; a DELETE without a name is a
// deletecollection. Requests addressing a namespace object carry that
// namespace. Everything else is a non-resource request whose verb is the
// lower-case method.
Attributes RequestAttributes(const UserInfo& user, std::string_view method, std::string_view path,
                             const std::multimap<std::string, std::string>& query);

// One rule of a role. Fields of the wrong type read as empty.
struct PolicyRule {
  std::vector<std::string> verbs;
  std::vector<std::string> api_groups;
  std::vector<std::string> resources;
  std::vector<std::string> resource_names;
  std::vector<std::string> non_resource_urls;

  static PolicyRule FromJSON(const kube::Json& rule);
  // The rules of a role object's "rules" list.
  static std::vector<PolicyRule> ListFromJSON(const kube::Json& role);
  // The API server's compact text: {APIGroups:["apps"], Resources:["deployments"], Verbs:["get" "list"]}.
  std::string CompactString() const;
};

// Whether `rule` allows the request `a` ("*" verbs, groups, resources and
// paths; "*/status" for a subresource of any resource; path prefixes ending
// in "*"; resourceNames restricting to named objects).
bool RuleAllows(const Attributes& a, const PolicyRule& rule);

// Whether the stored RBAC objects (and the built-in grants) allow `a`.
// Privileged users are always allowed.
bool Authorize(const Store::Tx& tx, const Attributes& a);

// Every rule that applies to `user` for requests in namespace `ns` (""
// for cluster-wide requests: ClusterRoleBindings only), built-in grants
// included.
std::vector<PolicyRule> RulesFor(const Store::Tx& tx, const UserInfo& user, std::string_view ns);

// The parts of `servant` that `owner` does not cover, each a rule with one
// verb, group and resource (and one name when the servant rule names
// objects), or one verb and path. Empty when `owner` covers everything.
std::vector<PolicyRule> Uncovered(const std::vector<PolicyRule>& owner, const std::vector<PolicyRule>& servant);

// The 403 answer for a request the authoriser refused:
// `configmaps "x" is forbidden: User "u" cannot get resource "configmaps" in
// API group "" in the namespace "ns"`, or
// `forbidden: User "u" cannot get path "/apis"`.
kube::Error ForbiddenError(const Attributes& a);

// The escalation check for a create (`old` null) or update of an RBAC
// object `obj` of `resource`, made by the request `a` (whose namespace is
// the object's). No error for other resources, for privileged users, for
// updates that only change owner references or finalizers, or when the
// writer holds the permissions or the escalate (roles) or bind (bindings)
// verb. Errors are Forbidden, with the API server's texts.
kube::Error CheckEscalation(const Store::Tx& tx, const Attributes& a, const ResourceInfo& resource,
                            const kube::Json& obj, const kube::Json* old);

}  // namespace kubesim
