/*
 * Answers which resource serves a kind, and the reverse, from discovery data held in memory.
 * RESTMapping and KindFor take the same path: lock mu_, load the group on its first use, search,
 * and on a miss spend one token of reloads_ to read the group list and that group again before a
 * second and last search. The helpers ending in Locked work on groups_, loaded_groups_ and
 * resources_ and rely on the caller holding mu_. The lock stays held during the discovery
 * requests, so other callers wait meanwhile.
 */
#include "kube/discovery/rest_mapper.h"

#include <algorithm>

#include "kube/core/format.h"

namespace kube {
namespace {

// The common cause put under the no-match errors, which lets IsNoMatchError recognise them
// whatever their text says.
const Error& NoMatchSentinel() {
  static const Error kSentinel = Error::New("no matches");
  return kSentinel;
}

Error NoMatch(std::string text) { return Error::WithCause(std::move(text), NoMatchSentinel()); }

// Discovery lists entries such as "deployments/status" beside "deployments" and with the same
// kind, so without this filter a lookup by kind could return the subresource.
bool IsSubresource(const APIResource& r) { return r.name.find('/') != std::string::npos; }

}  // namespace

// The set removes duplicates before the wording is chosen, so {"v1", "v1"} gets the text for a
// single version. It sorts as plain text, which puts "v10" before "v2".
Error NoKindMatchError(const GroupKind& gk, const std::vector<std::string>& searched_versions) {
  std::set<std::string> searched;
  for (const auto& v : searched_versions) searched.insert(GroupVersion{gk.group, v}.String());
  if (searched.empty()) return NoMatch(Format("no matches for kind %q in group %q", gk.kind, gk.group));
  if (searched.size() == 1) {
    return NoMatch(Format("no matches for kind %q in version %q", gk.kind, *searched.begin()));
  }
  std::string list = "[";
  for (const auto& s : searched) {
    if (list.size() > 1) list += " ";
    list += Quote(s);
  }
  list += "]";
  return NoMatch(Format("no matches for kind %q in versions %s", gk.kind, list));
}

Error NoResourceMatchError(const GroupVersionResource& gvr) {
  return NoMatch(Format("no matches for %s", gvr.String()));
}

bool IsNoMatchError(const Error& err) { return err.Is(NoMatchSentinel()); }

// reloads_ must read from options_, because the parameter has already been moved from. This works
// since options_ is declared before reloads_ in the class.
DiscoveryRESTMapper::DiscoveryRESTMapper(std::shared_ptr<DiscoveryClient> discovery,
                                         DiscoveryRESTMapperOptions options)
    : discovery_(std::move(discovery)),
      options_(std::move(options)),
      reloads_(options_.reload_per_second, options_.reload_burst, options_.clock) {}

Result<std::shared_ptr<DiscoveryRESTMapper>> DiscoveryRESTMapper::New(std::shared_ptr<DiscoveryClient> discovery,
                                                                      DiscoveryRESTMapperOptions options) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<DiscoveryRESTMapper> m(new DiscoveryRESTMapper(std::move(discovery), std::move(options)));
  if (Error err = m->Reset()) return err;
  return m;
}

// If reading the groups fails, the old group list stays while the resources are gone; later
// lookups then load them again, group by group.
Error DiscoveryRESTMapper::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  resources_.clear();
  loaded_groups_.clear();
  return LoadGroupsLocked();
}

void DiscoveryRESTMapper::EnsureGroupLocked(const std::string& group) {
  // The group is marked before the load and whatever its outcome, so a group that is unknown or
  // fails to load does not cost a request on every lookup.
  if (loaded_groups_.insert(group).second) LoadGroupLocked(group, /*force=*/false);
}

Error DiscoveryRESTMapper::LoadGroupsLocked() {
  auto groups = discovery_->ServerGroups();
  if (!groups.ok()) return Errorf("reading the server's API groups: %w", groups.error());
  // Replaced only after a successful read, so a failed one leaves the previous list in use.
  groups_ = std::move(*groups);
  return Error();
}

// Without force, versions already held are skipped; with it, every version of the group is fetched
// again.
void DiscoveryRESTMapper::LoadGroupLocked(const std::string& group, bool force) {
  const APIGroup* g = FindGroupLocked(group);
  if (g == nullptr) return;
  for (const auto& v : g->versions) {
    if (!force && resources_.count(v.group_version) > 0) continue;
    auto list = discovery_->ServerResourcesForGroupVersion(v.group_version);
    if (list.ok()) {
      resources_[v.group_version] = std::move(list->resources);
    } else {
      // A failed fetch also drops what an earlier one had stored, so that version is not searched
      // until it loads again.
      resources_.erase(v.group_version);
    }
  }
}

const APIGroup* DiscoveryRESTMapper::FindGroupLocked(const std::string& group) const {
  for (const auto& g : groups_) {
    if (g.name == group) return &g;
  }
  return nullptr;
}

// With versions [v1beta1, v1] and v1 preferred, no wish gives [v1, v1beta1]. A wish for [v2, v1]
// gives [v1], and one for [v2] alone gives an empty list: there is no falling back to versions
// that were not asked for.
std::vector<std::string> DiscoveryRESTMapper::CandidateVersionsLocked(const APIGroup& group,
                                                                      const std::vector<std::string>& wanted) const {
  std::vector<std::string> out;
  if (!wanted.empty()) {
    for (const auto& w : wanted) {
      for (const auto& v : group.versions) {
        if (v.version == w && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
      }
    }
    return out;
  }
  if (!group.preferred_version.version.empty()) out.push_back(group.preferred_version.version);
  for (const auto& v : group.versions) {
    if (std::find(out.begin(), out.end(), v.version) == out.end()) out.push_back(v.version);
  }
  return out;
}

std::optional<RESTMapping> DiscoveryRESTMapper::FindKindLocked(const GroupKind& gk,
                                                               const std::vector<std::string>& versions) const {
  const APIGroup* group = FindGroupLocked(gk.group);
  if (group == nullptr) return std::nullopt;
  for (const auto& version : CandidateVersionsLocked(*group, versions)) {
    std::string gv = GroupVersion{gk.group, version}.String();
    // A group/version that failed to load is tried again by the (rate-limited) re-read.
    auto it = resources_.find(gv);
    if (it == resources_.end()) continue;
    for (const auto& r : it->second) {
      if (IsSubresource(r) || r.kind != gk.kind) continue;
      // Qualified because inside the class the plain name means the method RESTMapping.
      kube::RESTMapping m;
      // The resource takes the entry's own group and version where they are set, while gvk keeps
      // the ones that were searched.
      m.resource = {r.group.empty() ? gk.group : r.group, r.version.empty() ? version : r.version, r.name};
      m.gvk = {gk.group, version, gk.kind};
      m.scope.name = r.namespaced ? kRESTScopeNameNamespace : kRESTScopeNameRoot;
      return m;
    }
  }
  return std::nullopt;
}

std::optional<GroupVersionKind> DiscoveryRESTMapper::FindResourceLocked(const GroupVersionResource& gvr) const {
  const APIGroup* group = FindGroupLocked(gvr.group);
  if (group == nullptr) return std::nullopt;
  std::vector<std::string> wanted;
  if (!gvr.version.empty()) wanted.push_back(gvr.version);
  for (const auto& version : CandidateVersionsLocked(*group, wanted)) {
    std::string gv = GroupVersion{gvr.group, version}.String();
    auto it = resources_.find(gv);
    if (it == resources_.end()) continue;
    for (const auto& r : it->second) {
      if (IsSubresource(r)) continue;
      // The check for an empty singular name keeps an empty gvr.resource from matching an entry
      // that has none.
      if (r.name == gvr.resource || (!r.singular_name.empty() && r.singular_name == gvr.resource)) {
        return GroupVersionKind{gvr.group, version, r.kind};
      }
    }
  }
  return std::nullopt;
}

Result<RESTMapping> DiscoveryRESTMapper::RESTMapping(const GroupKind& gk, const std::vector<std::string>& versions) {
  std::lock_guard<std::mutex> lock(mu_);
  EnsureGroupLocked(gk.group);
  if (auto m = FindKindLocked(gk, versions)) return *m;
  // With no token left the answer is a no-match error straight away, without a request. By default
  // three misses in quick succession read discovery again and a fourth does not.
  if (reloads_.TryTake()) {
    if (Error err = LoadGroupsLocked()) return err;
    loaded_groups_.insert(gk.group);
    // Force is needed because a new kind can appear in a group/version that is already held.
    LoadGroupLocked(gk.group, /*force=*/true);
    if (auto m = FindKindLocked(gk, versions)) return *m;
  }
  return NoKindMatchError(gk, versions);
}

Result<GroupVersionKind> DiscoveryRESTMapper::KindFor(const GroupVersionResource& gvr) {
  std::lock_guard<std::mutex> lock(mu_);
  EnsureGroupLocked(gvr.group);
  if (auto k = FindResourceLocked(gvr)) return *k;
  if (reloads_.TryTake()) {
    // A failed re-read is returned as it is, so the caller can tell an unreachable server from a
    // resource that does not exist.
    if (Error err = LoadGroupsLocked()) return err;
    loaded_groups_.insert(gvr.group);
    LoadGroupLocked(gvr.group, /*force=*/true);
    if (auto k = FindResourceLocked(gvr)) return *k;
  }
  return NoResourceMatchError(gvr);
}

}  // namespace kube
