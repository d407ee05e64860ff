// Reading an API request's URL path into what it addresses: a discovery
// document, or a resource collection, object or subresource.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Parses `path` (already percent-decoded, without the query). Returns nullopt
// for paths outside /api and /apis or with too many segments.
std::optional<RequestPath> ParseRequestPath(std::string_view path);

}  // namespace kubesim
