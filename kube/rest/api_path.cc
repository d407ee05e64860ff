/*
 * Builds the path and query text of request URLs. ResourcePath and Query::Encode pass each
 * caller-supplied part through PathEscape, so a separator inside a name or value cannot split it.
 */
#include "kube/rest/api_path.h"

namespace kube {

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned matters: a negative char would make c >> 4 index outside kHex.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // '/' is 0x2F: the high half 2 and the low half 15 give "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ResourcePath(std::string_view group, std::string_view version, std::string_view ns,
                         std::string_view resource, std::string_view name, std::string_view subresource) {
  std::string p = group.empty() ? "/api" : "/apis/" + PathEscape(group);
  p += "/" + PathEscape(version);
  if (!ns.empty()) p += "/namespaces/" + PathEscape(ns);
  if (!resource.empty()) p += "/" + PathEscape(resource);
  if (!name.empty()) p += "/" + PathEscape(name);
  if (!subresource.empty()) p += "/" + PathEscape(subresource);
  return p;
}

Query& Query::Set(std::string key, std::string value) {
  // Keys are not compared, so setting one twice sends both pairs.
  params_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Query& Query::SetIfNotEmpty(std::string key, std::string value) {
  if (!value.empty()) Set(std::move(key), std::move(value));
  return *this;
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, v] : params_) {
    // Only the first pair sees an empty `out`, as each pair adds at least its separator and '='.
    out += out.empty() ? '?' : '&';
    out += PathEscape(k);
    out += '=';
    out += PathEscape(v);
  }
  return out;
}

}  // namespace kube
