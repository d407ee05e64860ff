// URL paths and query strings of the Kubernetes API. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kube {

// "/api/v1/namespaces/<ns>/<resource>/<name>/<subresource>" for the core
// group, "/apis/<group>/<version>/..." for the others. Empty parts are left
// out; each part is percent-escaped.
std::string ResourcePath(std::string_view group, std::string_view version, std::string_view ns,
                         std::string_view resource, std::string_view name = "", std::string_view subresource = "");

// Percent-escapes everything but RFC 3986's unreserved characters.
std::string PathEscape(std::string_view s);

// Query parameters, kept in the order they were set.
class Query {
 public:
  // Adds key=value; an empty value is still sent.
  Query& Set(std::string key, std::string value);
  // Adds key=value only when value is not empty.
  Query& SetIfNotEmpty(std::string key, std::string value);
  bool empty() const { return params_.empty(); }
  // "?a=b&c=d", escaped; "" when empty.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace kube
