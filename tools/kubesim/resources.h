// The simulator's resource registry: which resources it serves, under which
// group and version, with their kind, scope, verbs and subresources.
//
// Built-in resources follow the server's version text (it decides whether the
// policy/v1beta1 kinds are served), set when the registry is made and again
// by an upgrade; resources defined by
// CustomResourceDefinitions come and go with those objects. Not synchronised:
// the API server uses a registry only under its storage lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kubesim {

struct ResourceInfo {
  std::string group;     // "" for the core group
  std::string version;   // "v1"
  std::string resource;  // plural, "deployments"
  std::string kind;      // "Deployment"
  std::string list_kind; // "DeploymentList"
  std::string singular;  // "deployment"
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  std::vector<std::string> verbs;
  bool namespaced = true;
  // A "<resource>/status" subresource exists: ordinary updates keep the
  // stored status and status updates change nothing else.
  bool has_status = false;
  // Updates without metadata.resourceVersion are accepted (most built-ins);
  // otherwise they fail as Invalid.
  bool unconditional_update = true;
  // DELETE answers with the deleted object rather than a Success Status.
  bool return_deleted_object = false;
  // metadata.generation is kept: 1 on create, +1 whenever anything outside
  // metadata and status changes.
  bool tracks_generation = false;
  // Names must be DNS-1123 labels (namespaces, services) rather than
  // subdomains; path-segment names (RBAC) accept anything without '/' or '%'.
  enum class NameRule { kSubdomain, kLabel, kPathSegment };
  NameRule name_rule = NameRule::kSubdomain;
  // Served from a CustomResourceDefinition (its name), empty for built-ins.
  std::string crd_name;
  // The version's structural schema (its openAPIV3Schema), for custom
  // resources.
  std::shared_ptr<const kube::Json> schema;

  // "apps/v1" or "v1".
  std::string GroupVersion() const;
  // "deployments.apps" or "configmaps": the key objects are stored under,
  // shared by every version of the resource.
  std::string GroupResource() const;
};

class ResourceRegistry {
 public:
  // The built-in resources for a server reporting `server_version` (its git
  // version text, such as "v1.27.3").
  explicit ResourceRegistry(std::string_view server_version);

  // The resource served at group/version/resource; nullopt when none is.
  std::optional<ResourceInfo> Lookup(std::string_view group, std::string_view version,
                                     std::string_view resource) const;
  // The resource whose kind is `kind` in group/version; nullopt when none is.
  std::optional<ResourceInfo> LookupKind(std::string_view group, std::string_view version,
                                         std::string_view kind) const;
  // Every served version of the resource stored under `group_resource`.
  std::vector<ResourceInfo> Versions(std::string_view group_resource) const;

  // Served API groups in discovery order (the core group excluded): built-in
  // groups first, then custom groups by name. Each group's versions come in
  // preference order.
  struct Group {
    std::string name;
    std::vector<std::string> versions;
  };
  std::vector<Group> Groups() const;
  // The resources of one group/version in discovery order; empty when the
  // group/version is not served.
  std::vector<ResourceInfo> Resources(std::string_view group, std::string_view version) const;

  // Reads a CustomResourceDefinition (apiextensions.k8s.io/v1 JSON) into the
  // resources it defines, one per served version. Errors describe the first
  // problem found, as "spec.names.plural: Required value".
  static kube::Result<std::vector<ResourceInfo>> FromCRD(const kube::Json& crd);
  // Serves (or re-serves, after an update) the resources of a CRD.
  void AddCRD(const std::string& crd_name, std::vector<ResourceInfo> resources);
  // Stops serving the resources of a CRD; returns the group-resource key
  // they were stored under ("" when the CRD served nothing).
  std::string RemoveCRD(const std::string& crd_name);
  // Serves the built-in resources of a server reporting `server_version`
  // from now on (a control-plane upgrade); the CRDs' resources stay.
  void SetServerVersion(std::string_view server_version);

 private:
  std::vector<ResourceInfo> builtin_;
  std::map<std::string, std::vector<ResourceInfo>> crds_;  // by CRD name
};

// Orders version texts as Kubernetes does: GA before beta before alpha,
// higher numbers first, anything else last by text. True when `a` comes first.
bool VersionPrecedes(std::string_view a, std::string_view b);

}  // namespace kubesim
