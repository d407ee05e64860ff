// DiscoveryClient: what the API server says about itself - its version, its
// API groups and the resources of each group/version - read from the legacy
// discovery documents (/version, /api, /apis, /api/v1, /apis/<g>/<v>).
//
// Every call is one or two requests through the RestClient; nothing is
// cached here (RESTMapper caches). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/config/rest_config.h"
#include "kube/core/result.h"
#include "kube/rest/rest_client.h"

namespace kube {

// The server's /version document.
struct VersionInfo {
  std::string major;
  std::string minor;
  std::string git_version;  // "v1.27.3"
  std::string git_commit;
  std::string git_tree_state;
  std::string build_date;
  std::string go_version;
  std::string compiler;
  std::string platform;

  // The git version text.
  std::string String() const { return git_version; }
};

struct GroupVersionForDiscovery {
  std::string group_version;  // "apps/v1", or "v1" for the core group
  std::string version;        // "v1"
};

struct APIGroup {
  std::string name;  // "" for the core group
  std::vector<GroupVersionForDiscovery> versions;
  GroupVersionForDiscovery preferred_version;
};

struct APIResource {
  std::string name;  // plural, or "<plural>/<subresource>"
  std::string singular_name;
  bool namespaced = false;
  std::string group;    // set only when it differs from the list's group
  std::string version;  // set only when it differs from the list's version
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
};

struct APIResourceList {
  std::string group_version;
  std::vector<APIResource> resources;
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}
  // A discovery client with a RestClient of its own.
  static Result<std::shared_ptr<DiscoveryClient>> New(const RestConfig& config);

  // GET /version. Errors: the request's error, or "decoding /version: ..."
  // for a document that does not decode.
  Result<VersionInfo> ServerVersion();
  // The core group (from /api, named "") followed by the groups of /apis, in
  // the server's order.
  Result<std::vector<APIGroup>> ServerGroups();
  // GET /api/v1 or /apis/<group>/<version> for "v1" or "<group>/<version>".
  Result<APIResourceList> ServerResourcesForGroupVersion(std::string_view group_version);

 private:
  Result<Json> GetJSON(const std::string& path);
  std::shared_ptr<RestClient> rest_;
};

}  // namespace kube
