// Reading an API request's URL path into what it addresses: a discovery
// document, or a resource collection, object or subresource.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kubesim {

struct RequestPath {
  enum class Kind {
    kAPIVersions,    // /api
    kAPIGroupList,   // /apis
    kAPIGroup,       // /apis/<group>
    kResourceList,   // /api/v1, /apis/<group>/<version>
    kResource,       // anything below a group/version
  };
  Kind kind = Kind::kResource;
  std::string group;
  std::string version;
  std::string ns;           // namespace segment, empty when absent
  std::string resource;     // plural
  std::string name;         // empty for collections
  std::string subresource;  // "status", ...
  bool legacy_watch = false;  // the path began with ".../watch/"
};

// The non-empty segments of a URL path: "/api//v1/" gives "api", "v1".
std::vector<std::string> SplitPath(std::string_view path);

// Parses `path` (already percent-decoded, without the query). Returns nullopt
// for paths outside /api and /apis or with too many segments.
std::optional<RequestPath> ParseRequestPath(std::string_view path);

}  // namespace kubesim
