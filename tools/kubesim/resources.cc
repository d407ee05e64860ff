/*
 * Answers which resources exist at a group and version from two sources: a table of built-ins
 * expanded for a server version, and lists derived from CustomResourceDefinitions. FromCRD only
 * checks and converts a definition; its resources are served once the caller passes the result to
 * AddCRD, under the name RemoveCRD later needs. Lookups scan the built-ins first and then the CRD
 * lists, and return copies, so a result stays usable after the registry changes. Groups and
 * Resources work out the discovery order on each call instead of keeping it.
 */
#include "tools/kubesim/resources.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "kube/core/format.h"

namespace kubesim {

std::string ResourceInfo::GroupVersion() const { return group.empty() ? version : group + "/" + version; }

// The version is left out on purpose, but the group is not: core events give "events" while the
// events.k8s.io ones give "events.events.k8s.io", two separate keys.
std::string ResourceInfo::GroupResource() const { return group.empty() ? resource : resource + "." + group; }

namespace {

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};
// The full set without deletecollection: namespaces can only be deleted one by one.
const std::vector<std::string> kNamespaceVerbs = {"create", "delete", "get", "list", "patch", "update", "watch"};

// One row of the built-in table. Rows are filled by position, so the field order is part of the
// table: a field inserted in the middle shifts the values of existing rows, and one bool passes
// silently for another. Add new fields at the end, with a default.
struct Builtin {
  const char* group;
  const char* version;
  const char* resource;
  const char* kind;
  bool namespaced;
  std::vector<std::string> short_names;
  bool has_status = false;
  bool tracks_generation = false;
  bool return_deleted_object = false;
  ResourceInfo::NameRule name_rule = ResourceInfo::NameRule::kSubdomain;
  bool all_category = false;
  bool unconditional_update = true;
};

// Lower-cases ASCII names. The cast to unsigned char matters because std::tolower is undefined for
// negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expands a table row into the full description. crd_name and schema stay unset, which is what
// tells a built-in from a custom resource.
ResourceInfo FromBuiltin(const Builtin& b) {
  ResourceInfo r;
  r.group = b.group;
  r.version = b.version;
  r.resource = b.resource;
  r.kind = b.kind;
  r.list_kind = r.kind + "List";
  r.singular = Lower(r.kind);
  r.short_names = b.short_names;
  if (b.all_category) r.categories = {"all"};
  // The string_view makes this compare text; two plain char pointers would compare addresses.
  r.verbs = std::string_view(b.resource) == "namespaces" ? kNamespaceVerbs : kAllVerbs;
  r.namespaced = b.namespaced;
  r.has_status = b.has_status;
  r.tracks_generation = b.tracks_generation;
  r.return_deleted_object = b.return_deleted_object;
  r.name_rule = b.name_rule;
  r.unconditional_update = b.unconditional_update;
  return r;
}

std::vector<ResourceInfo> BuiltinResources(std::string_view server_version) {
  using NR = ResourceInfo::NameRule;
  // Byte-wise comparison of the version text, the way clients of this
  // simulator decide whether the policy/v1beta1 kinds still exist.
  const bool before_v125 = server_version < std::string_view("v1.25");
  // After the short names, a row gives has_status, tracks_generation, return_deleted_object,
  // name_rule, all_category and unconditional_update, stopping where the defaults fit. Pods, for
  // example, have a status, track no generation, return the deleted object and belong to "all". A
  // row that needs only the last flag changed must still spell out those before it.
  std::vector<Builtin> table = {
      {"", "v1", "configmaps", "ConfigMap", true, {"cm"}},
      {"", "v1", "endpoints", "Endpoints", true, {"ep"}},
      {"", "v1", "events", "Event", true, {"ev"}},
      {"", "v1", "namespaces", "Namespace", false, {"ns"}, true, false, false, NR::kLabel},
      {"", "v1", "pods", "Pod", true, {"po"}, true, false, true, NR::kSubdomain, true},
      {"", "v1", "resourcequotas", "ResourceQuota", true, {"quota"}, true, false, true},
      {"", "v1", "secrets", "Secret", true, {}},
      {"", "v1", "serviceaccounts", "ServiceAccount", true, {"sa"}, false, false, true},
      {"", "v1", "services", "Service", true, {"svc"}, true, false, false, NR::kLabel, true},
      {"apps", "v1", "deployments", "Deployment", true, {"deploy"}, true, true, false, NR::kSubdomain, true},
      {"events.k8s.io", "v1", "events", "Event", true, {"ev"}},
      {"policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, {"pdb"}, true, true, false,
       NR::kSubdomain, false, false},
      {"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false, {}, false, false,
       false, NR::kPathSegment},
      {"rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false, {}, false, false, false,
       NR::kPathSegment},
      {"rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true, {}, false, false, false,
       NR::kPathSegment},
      {"rbac.authorization.k8s.io", "v1", "roles", "Role", true, {}, false, false, false, NR::kPathSegment},
      {"admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations", "MutatingWebhookConfiguration", false,
       {}, false, true, false, NR::kSubdomain, false, false},
      {"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations", "ValidatingWebhookConfiguration",
       false, {}, false, true, false, NR::kSubdomain, false, false},
      {"apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false,
       {"crd", "crds"}, true, true, false, NR::kSubdomain, false, false},
      {"coordination.k8s.io", "v1", "leases", "Lease", true, {}},
  };
  // "v1.24.17" sorts before "v1.25" and gets these rows; "v1.25.0" has it as a prefix, so it sorts
  // after and does not. Being appended, the v1beta1 budgets follow the v1 ones in what Versions
  // returns.
  if (before_v125) {
    table.push_back({"policy", "v1beta1", "poddisruptionbudgets", "PodDisruptionBudget", true, {"pdb"}, true, true,
                     false, NR::kSubdomain, false, false});
    table.push_back({"policy", "v1beta1", "podsecuritypolicies", "PodSecurityPolicy", false, {"psp"}, false, false,
                     true});
  }
  std::vector<ResourceInfo> out;
  out.reserve(table.size());
  for (const auto& b : table) out.push_back(FromBuiltin(b));
  return out;
}

// Discovery order of the built-in groups.
const std::vector<std::string> kBuiltinGroupOrder = {
    "apps", "events.k8s.io", "policy", "rbac.authorization.k8s.io", "admissionregistration.k8s.io",
    "apiextensions.k8s.io", "coordination.k8s.io"};

// Splits "v2beta3" into (2, rank of beta, 3); false for texts outside that form.
bool ParseKubeVersion(std::string_view v, int& major, int& rank, int& minor) {
  // At least one digit must follow the "v". On any false return the outputs may be unset or half
  // written, so callers must not use them.
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return false;
  size_t i = 1;
  major = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
    major = major * 10 + (v[i] - '0');
    // Checked after every digit, so the value is at most 100000 before the next multiplication and
    // the int cannot overflow, however long the text.
    if (major > 100000) return false;
    ++i;
  }
  if (i == v.size()) {
    // No suffix means GA. Ranks grow with stability: alpha 0, beta 1, GA 2.
    rank = 2;
    minor = 0;
    return true;
  }
  std::string_view rest = v.substr(i);
  // substr clamps its length, so a remainder shorter than four characters simply fails to match.
  if (rest.substr(0, 4) == "beta") {
    rank = 1;
    rest.remove_prefix(4);
  } else if (rest.substr(0, 5) == "alpha") {
    rank = 0;
    rest.remove_prefix(5);
  } else {
    return false;
  }
  // "v1beta" without a number is not a valid form and sorts with the other free texts.
  if (rest.empty()) return false;
  minor = 0;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    minor = minor * 10 + (c - '0');
    if (minor > 100000) return false;
  }
  return true;
}

// Returns a pointer into `j`, valid only while `j` lives unchanged. A key whose value is JSON null
// is still found; only a missing key or a non-object gives nullptr.
const kube::Json* Find(const kube::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing key and a value of another type both give "", so FromCRD reports a numeric plural as a
// missing one.
std::string StringAt(const kube::Json& j, const char* key) {
  const kube::Json* v = Find(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Elements that are not strings are dropped, and anything but an array counts as empty.
std::vector<std::string> StringsAt(const kube::Json& j, const char* key) {
  std::vector<std::string> out;
  const kube::Json* v = Find(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Stability is compared before numbers, so "v1" precedes "v2beta1" (rank 2 against 1), and
// "v2beta3" precedes "v2beta1" by its last number. Equal versions give false both ways, as
// std::sort requires of the comparison in Groups.
bool VersionPrecedes(std::string_view a, std::string_view b) {
  int amaj = 0, arank = 0, amin = 0, bmaj = 0, brank = 0, bmin = 0;
  bool ak = ParseKubeVersion(a, amaj, arank, amin);
  bool bk = ParseKubeVersion(b, bmaj, brank, bmin);
  if (ak != bk) return ak;
  // Free texts sort ascending, unlike the descending numbers below.
  if (!ak) return a < b;
  if (arank != brank) return arank > brank;
  if (amaj != bmaj) return amaj > bmaj;
  return amin > bmin;
}

ResourceRegistry::ResourceRegistry(std::string_view server_version)
    : builtin_(BuiltinResources(server_version)) {}

void ResourceRegistry::SetServerVersion(std::string_view server_version) {
  builtin_ = BuiltinResources(server_version);
}

// A built-in wins over a custom resource with the same group, version and plural; among CRDs, the
// first by CRD name wins.
std::optional<ResourceInfo> ResourceRegistry::Lookup(std::string_view group, std::string_view version,
                                                     std::string_view resource) const {
  for (const auto& r : builtin_) {
    if (r.group == group && r.version == version && r.resource == resource) return r;
  }
  for (const auto& [name, list] : crds_) {
    for (const auto& r : list) {
      if (r.group == group && r.version == version && r.resource == resource) return r;
    }
  }
  return std::nullopt;
}

std::optional<ResourceInfo> ResourceRegistry::LookupKind(std::string_view group, std::string_view version,
                                                         std::string_view kind) const {
  for (const auto& r : builtin_) {
    if (r.group == group && r.version == version && r.kind == kind) return r;
  }
  for (const auto& [name, list] : crds_) {
    for (const auto& r : list) {
      if (r.group == group && r.version == version && r.kind == kind) return r;
    }
  }
  return std::nullopt;
}

// The order is that of storage, not preference: built-ins in table order, then each CRD's versions
// as its spec lists them.
std::vector<ResourceInfo> ResourceRegistry::Versions(std::string_view group_resource) const {
  std::vector<ResourceInfo> out;
  for (const auto& r : builtin_) {
    if (r.GroupResource() == group_resource) out.push_back(r);
  }
  for (const auto& [name, list] : crds_) {
    for (const auto& r : list) {
      if (r.GroupResource() == group_resource) out.push_back(r);
    }
  }
  return out;
}

std::vector<ResourceRegistry::Group> ResourceRegistry::Groups() const {
  std::map<std::string, std::vector<std::string>> versions;
  auto add = [&](const ResourceInfo& r) {
    // The core group is served under /api, not as a named group under /apis.
    if (r.group.empty()) return;
    auto& list = versions[r.group];
    // Many resources share a group/version, which must be listed once.
    if (std::find(list.begin(), list.end(), r.version) == list.end()) list.push_back(r.version);
  };
  for (const auto& r : builtin_) add(r);
  for (const auto& [name, list] : crds_) {
    for (const auto& r : list) add(r);
  }
  std::vector<Group> out;
  // Moves one group from the map to the result. Erasing it here is what leaves only the custom
  // groups for the second pass. A CRD that adds a version to a built-in group has it merged into
  // that group's entry.
  auto emit = [&](const std::string& name) {
    auto it = versions.find(name);
    if (it == versions.end()) return;
    Group g{name, it->second};
    std::sort(g.versions.begin(), g.versions.end(),
              [](const std::string& a, const std::string& b) { return VersionPrecedes(a, b); });
    out.push_back(std::move(g));
    versions.erase(it);
  };
  for (const auto& name : kBuiltinGroupOrder) emit(name);
  // The names are copied first because emit erases from the map, which would invalidate an
  // iterator walking it. The map already yields them sorted.
  std::vector<std::string> rest;
  for (const auto& [name, list] : versions) rest.push_back(name);
  for (const auto& name : rest) emit(name);
  return out;
}

std::vector<ResourceInfo> ResourceRegistry::Resources(std::string_view group, std::string_view version) const {
  std::vector<ResourceInfo> out;
  for (const auto& r : builtin_) {
    if (r.group == group && r.version == version) out.push_back(r);
  }
  for (const auto& [name, list] : crds_) {
    for (const auto& r : list) {
      if (r.group == group && r.version == version) out.push_back(r);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const ResourceInfo& a, const ResourceInfo& b) { return a.resource < b.resource; });
  return out;
}

// Works in two stages: fields common to the whole definition go into `base`, then each served
// version gets a copy with its own version, schema and status flag. The registry itself is not
// touched.
kube::Result<std::vector<ResourceInfo>> ResourceRegistry::FromCRD(const kube::Json& crd) {
  const kube::Json* spec = Find(crd, "spec");
  if (spec == nullptr || !spec->is_object()) return kube::Error::New("spec: Required value");
  ResourceInfo base;
  base.group = StringAt(*spec, "group");
  if (base.group.empty()) return kube::Error::New("spec.group: Required value");
  const kube::Json* names = Find(*spec, "names");
  if (names == nullptr || !names->is_object()) return kube::Error::New("spec.names: Required value");
  base.resource = StringAt(*names, "plural");
  if (base.resource.empty()) return kube::Error::New("spec.names.plural: Required value");
  base.kind = StringAt(*names, "kind");
  if (base.kind.empty()) return kube::Error::New("spec.names.kind: Required value");
  base.singular = StringAt(*names, "singular");
  if (base.singular.empty()) base.singular = Lower(base.kind);
  base.list_kind = StringAt(*names, "listKind");
  if (base.list_kind.empty()) base.list_kind = base.kind + "List";
  base.short_names = StringsAt(*names, "shortNames");
  base.categories = StringsAt(*names, "categories");
  std::string scope = StringAt(*spec, "scope");
  if (scope == "Namespaced") {
    base.namespaced = true;
  } else if (scope == "Cluster") {
    base.namespaced = false;
  } else if (scope.empty()) {
    return kube::Error::New("spec.scope: Required value");
  } else {
    return kube::Error::New(kube::Format(
        "spec.scope: Unsupported value: %q: supported values: \"Cluster\", \"Namespaced\"", scope));
  }
  // Only a literal true is refused; false, absent or a non-boolean value passes.
  if (const kube::Json* preserve = Find(*spec, "preserveUnknownFields");
      preserve != nullptr && preserve->is_boolean() && preserve->get<bool>()) {
    return kube::Error::New(
        "spec.preserveUnknownFields: Invalid value: true: cannot set to true, set x-kubernetes-preserve-unknown-fields "
        "to true in spec.versions[*].schema instead");
  }
  // These hold for every custom resource, whatever the definition says: all verbs, generation
  // tracking, and no update without a resourceVersion.
  base.verbs = kAllVerbs;
  base.unconditional_update = false;
  base.tracks_generation = true;
  // `crd` is const, so indexing cannot create a missing key; hence the Find first. Without
  // metadata the name is empty.
  base.crd_name = StringAt(Find(crd, "metadata") ? crd["metadata"] : kube::Json::object(), "name");

  const kube::Json* versions = Find(*spec, "versions");
  if (versions == nullptr || !versions->is_array() || versions->empty()) {
    return kube::Error::New("spec.versions: Invalid value: null: must have exactly one version marked as storage version");
  }
  std::vector<ResourceInfo> out;
  int storage = 0;
  for (size_t i = 0; i < versions->size(); ++i) {
    const kube::Json& v = (*versions)[i];
    std::string name = StringAt(v, "name");
    if (name.empty()) return kube::Error::New(kube::Format("spec.versions[%d].name: Required value", i));
    const kube::Json* served = Find(v, "served");
    const kube::Json* stored = Find(v, "storage");
    // Counted before unserved versions are skipped, since the storage version need not be served.
    // With v1 served and an unserved v1beta1 as storage, the count is 1 and the result holds only
    // v1.
    if (stored != nullptr && stored->is_boolean() && stored->get<bool>()) ++storage;
    // An absent or non-boolean `served` counts as false. Skipped versions need no schema.
    if (served == nullptr || !served->is_boolean() || !served->get<bool>()) continue;
    const kube::Json* schema = Find(v, "schema");
    const kube::Json* open_api = schema != nullptr ? Find(*schema, "openAPIV3Schema") : nullptr;
    if (open_api == nullptr || !open_api->is_object()) {
      return kube::Error::New(kube::Format("spec.versions[%d].schema.openAPIV3Schema: Required value", i));
    }
    ResourceInfo r = base;
    r.version = name;
    // The schema is copied out of `crd`, so it outlives the document; copies of the ResourceInfo
    // share this one instance.
    r.schema = std::make_shared<const kube::Json>(*open_api);
    const kube::Json* sub = Find(v, "subresources");
    // The key's presence is enough, so an empty "status" object turns the subresource on.
    r.has_status = sub != nullptr && Find(*sub, "status") != nullptr;
    out.push_back(std::move(r));
  }
  // Runs after the loop, so a version's missing name or schema is reported ahead of a wrong
  // storage count. The list returned below may be empty, when no version is served.
  if (storage != 1) {
    return kube::Error::New(kube::Format(
        "spec.versions: Invalid value: %s: must have exactly one version marked as storage version",
        versions->dump()));
  }
  return out;
}

// Replaces the whole list, so versions the updated CRD no longer serves disappear.
void ResourceRegistry::AddCRD(const std::string& crd_name, std::vector<ResourceInfo> resources) {
  crds_[crd_name] = std::move(resources);
}

std::string ResourceRegistry::RemoveCRD(const std::string& crd_name) {
  auto it = crds_.find(crd_name);
  if (it == crds_.end()) return "";
  // Every version of a CRD shares group and plural, so the first one gives the key. It must be
  // read before the erase destroys the list.
  std::string key = it->second.empty() ? "" : it->second.front().GroupResource();
  crds_.erase(it);
  return key;
}

}  // namespace kubesim
