// REST mapping: from a kind (group, version, kind) to the resource that
// serves it (group, version, plural resource name) and its scope, and back.
//
// DiscoveryRESTMapper reads discovery once when built and answers from what
// it read. Asked for a kind or resource it does not know, it reads the group
// list and that group's resources again before giving up, so kinds of
// CustomResourceDefinitions created later are found; those re-reads are
// rate-limited (a few at once, then one per second by default), so a stream
// of questions about kinds that do not exist does not hammer the server. A
// kind that is still unknown gives a no-match error (IsNoMatchError) with the
// texts Kubernetes clients use. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kube/core/gvk.h"
#include "kube/core/result.h"
#include "kube/discovery/discovery_client.h"
#include "kube/rest/rate_limiter.h"

namespace kube {

struct GroupKind {
  std::string group;
  std::string kind;
  // "Deployment.apps", or "Pod" for the core group.
  std::string String() const { return group.empty() ? kind : kind + "." + group; }
  auto operator<=>(const GroupKind&) const = default;
};

// Scope names: cluster-scoped resources live at the "root", namespaced ones
// in a "namespace".
inline constexpr const char* kRESTScopeNameRoot = "root";
inline constexpr const char* kRESTScopeNameNamespace = "namespace";

struct RESTScope {
  std::string name;  // kRESTScopeNameRoot or kRESTScopeNameNamespace
  bool Namespaced() const { return name == kRESTScopeNameNamespace; }
  bool operator==(const RESTScope&) const = default;
};

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind gvk;
  RESTScope scope;
};

class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  // The mapping of `gk` in the first of `versions` that serves it; with no
  // versions, in the group's preferred version, else any version it serves.
  // Errors: a no-match error when no such kind is served; the discovery
  // request's error when the server cannot tell.
  virtual Result<kube::RESTMapping> RESTMapping(const GroupKind& gk, const std::vector<std::string>& versions = {}) = 0;
  // The kind served by `gvr` (plural or singular resource name; an empty
  // version means any, preferred first). Errors as for RESTMapping.
  virtual Result<GroupVersionKind> KindFor(const GroupVersionResource& gvr) = 0;
};

// The no-match errors, and their test (which sees through wraps).
// `no matches for kind "X" in group "g"` without versions,
// `no matches for kind "X" in version "g/v"` with one,
// `no matches for kind "X" in versions ["g/v1" "g/v2"]` with more (sorted).
Error NoKindMatchError(const GroupKind& gk, const std::vector<std::string>& searched_versions);
// `no matches for g/v, Resource=r`.
Error NoResourceMatchError(const GroupVersionResource& gvr);
bool IsNoMatchError(const Error& err);

struct DiscoveryRESTMapperOptions {
  // Re-reads of discovery for unknown kinds: a bucket of `reload_burst`,
  // refilled at `reload_per_second` (a RateLimiter, the REST client's).
  double reload_per_second = 1;
  int reload_burst = 3;
  std::function<std::chrono::steady_clock::time_point()> clock;  // seam for tests
};

class DiscoveryRESTMapper : public RESTMapper {
 public:
  // Reads the group list; a group's resources are read when a kind or
  // resource of that group is first asked for, so a cluster with hundreds of
  // groups costs a request per group actually used. Errors when the group
  // list cannot be read; a group/version whose resources fail to load (an
  // aggregated API that is down) is left out and tried again by the
  // rate-limited re-read.
  static Result<std::shared_ptr<DiscoveryRESTMapper>> New(std::shared_ptr<DiscoveryClient> discovery,
                                                          DiscoveryRESTMapperOptions options = {});

  Result<kube::RESTMapping> RESTMapping(const GroupKind& gk, const std::vector<std::string>& versions = {}) override;
  Result<GroupVersionKind> KindFor(const GroupVersionResource& gvr) override;

  // Forgets everything and reads the group list again, without rate limit.
  Error Reset();

 private:
  DiscoveryRESTMapper(std::shared_ptr<DiscoveryClient> discovery, DiscoveryRESTMapperOptions options);

  // Caller holds mu_.
  Error LoadGroupsLocked();
  void LoadGroupLocked(const std::string& group, bool force);
  // Reads `group`'s resources once, at its first use.
  void EnsureGroupLocked(const std::string& group);
  const APIGroup* FindGroupLocked(const std::string& group) const;
  // The versions of `group` to search: `wanted` in order when given, else
  // the preferred version first, then the others.
  std::vector<std::string> CandidateVersionsLocked(const APIGroup& group, const std::vector<std::string>& wanted) const;
  std::optional<kube::RESTMapping> FindKindLocked(const GroupKind& gk, const std::vector<std::string>& versions) const;
  std::optional<GroupVersionKind> FindResourceLocked(const GroupVersionResource& gvr) const;

  const std::shared_ptr<DiscoveryClient> discovery_;
  const DiscoveryRESTMapperOptions options_;

  std::mutex mu_;
  std::vector<APIGroup> groups_;
  // Groups whose resources were read (or tried) since the last Reset.
  std::set<std::string> loaded_groups_;
  // Resources by group/version text ("apps/v1"); absent when not loaded yet.
  std::map<std::string, std::vector<APIResource>> resources_;
  // The re-reads for unknown kinds and resources.
  RateLimiter reloads_;
};

}  // namespace kube
