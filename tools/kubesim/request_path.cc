/*
 * Turns a URL path into the API group, version, resource, namespace, name and subresource it
 * addresses. The path is split at its slashes and read from left to right: prefix, group and
 * version, an optional watch marker, then the resource parts. Paths outside api and apis give
 * nullopt.
 */
#include "tools/kubesim/request_path.h"

namespace kubesim {

// Empty segments are dropped, so "//api/v1/" gives "api" and "v1".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<RequestPath> ParseRequestPath(std::string_view path) {
  std::vector<std::string> s = SplitPath(path);
  RequestPath p;
  size_t i = 0;
  if (s.empty()) return std::nullopt;
  if (s[0] == "api") {
    if (s.size() == 1) {
      p.kind = RequestPath::Kind::kAPIVersions;
      return p;
    }
    p.version = s[1];
    i = 2;
  } else if (s[0] == "apis") {
    if (s.size() == 1) {
      p.kind = RequestPath::Kind::kAPIGroupList;
      return p;
    }
    p.group = s[1];
    if (s.size() == 2) {
      p.kind = RequestPath::Kind::kAPIGroup;
      return p;
    }
    p.version = s[2];
    i = 3;
  } else {
    return std::nullopt;
  }
  if (i == s.size()) {
    p.kind = RequestPath::Kind::kResourceList;
    return p;
  }
  p.kind = RequestPath::Kind::kResource;
  if (s[i] == "watch") {
    p.legacy_watch = true;
    ++i;
    if (i == s.size()) return std::nullopt;
  }
  std::vector<std::string> rest(s.begin() + static_cast<long>(i), s.end());
  // namespaces/<ns> is the namespace object unless a namespaced resource
  // follows; "status" and "finalize" are the namespace's own subresources.
  if (rest.size() >= 3 && rest[0] == "namespaces" && rest[2] != "status" && rest[2] != "finalize") {
    p.ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  p.resource = rest[0];
  if (rest.size() >= 2) p.name = rest[1];
  if (rest.size() == 3) p.subresource = rest[2];
  return p;
}

}  // namespace kubesim
