// What an identity used of the rights its roles grant, measured from the API
// server's audit log: the requests it was allowed (audit events of its user
// name with the authorizer's "allow" decision) matched against the rules of
// the ClusterRoles and Roles that grant them, with the RBAC authorizer's
// matching (group, resource with subresource, verb, resourceNames against
// the name on the request path, a Role's rules only in its namespace).
// Plain values and functions; no shared state. Test code only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace systest {

// One kind of request: what the table is keyed by.
struct Use {
  std::string verb;
  std::string group;
  std::string resource;
  std::string subresource;
  std::string ns;  // "" for cluster-scoped requests and lists across namespaces

  auto Key() const { return std::tie(verb, group, resource, subresource, ns); }
  bool operator<(const Use& o) const { return Key() < o.Key(); }
};

// The allowed requests of `user` in the audit log at `path` (JSON lines),
// each audit ID once: resource requests keyed by Use, with how often each
// object name was used ("" for a request that names none on its path:
// create, list, watch); non-resource requests by path. Errors: an unreadable
// file.
struct AuditedUses {
  std::map<Use, std::map<std::string, int>> resources;
  std::map<std::string, int> non_resource;
};
kube::Result<AuditedUses> ReadAuditLog(const std::string& path, const std::string& user);

// One (verb, resource) of one rule of a role.
struct Grant {
  std::string role;       // "ClusterRole/policy-warden", "Role/halden-system-zarn/policy-warden"
  size_t rule = 0;        // index in the role's rules
  std::string ns;         // a Role's namespace; "" for a ClusterRole
  std::string group;
  std::string resource;   // "detachconfigs/status" for a subresource
  std::string verb;
  std::set<std::string> names;  // resourceNames; empty: any

  std::string Describe() const;
};

// Every grant of the ClusterRole and Role documents among `docs` (other
// kinds are passed over), in document and rule order.
std::vector<Grant> GrantsOf(const std::vector<kube::Json>& docs);

// Whether `grant` allows `use` of the object `name` ("" for none on the path).
bool Allows(const Grant& grant, const Use& use, const std::string& name);

// The table of what was used and which grants allowed it, then the grants
// nothing used, as text for the test output.
std::string UsageTable(const AuditedUses& uses, const std::vector<Grant>& grants);

// The grants that allowed no audited request.
std::vector<Grant> UnusedGrants(const AuditedUses& uses, const std::vector<Grant>& grants);

}  // namespace systest
