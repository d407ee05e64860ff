/*
 * Builds the JSON and protobuf replies that let Kubernetes clients find out a server's version,
 * groups and resources. Group and resource documents are assembled afresh from the registry on
 * each call, with GroupEntry shared between the list of groups and the single-group reply. The
 * version and OpenAPI documents depend only on the git version string. The protobuf form is
 * encoded by hand through PutBytes, inner messages before outer ones.
 */
#include "tools/kubesim/discovery.h"

#include <cctype>

namespace kubesim {

namespace {

using kube::Json;

// The digits of `s` starting at `pos`, stopping at the first non-digit.
std::string Digits(std::string_view s, size_t pos) {
  // The result is empty if `pos` is at the end or not on a digit. A suffix is cut off, so "27+"
  // gives "27".
  std::string out;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) out += s[pos++];
  return out;
}

Json GroupVersionEntry(const std::string& group, const std::string& version) {
  return {{"groupVersion", group + "/" + version}, {"version", version}};
}

Json GroupEntry(const ResourceRegistry::Group& g) {
  Json versions = Json::array();
  for (const auto& v : g.versions) versions.push_back(GroupVersionEntry(g.name, v));
  // The first listed version is the preferred one, so a group needs at least one version here.
  return {{"name", g.name}, {"versions", versions}, {"preferredVersion", GroupVersionEntry(g.name, g.versions[0])}};
}

// A stable, opaque hash per storage version, as discovery reports one.
std::string StorageVersionHash(const ResourceInfo& r) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t h = 1469598103934665603ULL;
  // Only group, version and kind enter the hash, so it is the same across runs and changes when
  // one of them does. The unsigned multiplication wraps around on overflow, which is well defined.
  for (char c : r.group + "/" + r.version + "/" + r.kind) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  std::string out;
  // Eleven characters of six bits cover all 64 bits: ten use up 60 and the last encodes the
  // remaining 4. With the "=" this has the 12-character shape of eight bytes in base64.
  for (int i = 0; i < 11; ++i) {
    out += kAlphabet[h & 63];
    h >>= 6;
  }
  out += '=';
  return out;
}

// Protocol buffer wire format: a length-delimited field.
void PutBytes(std::string& out, int field, std::string_view bytes) {
  // Writes seven bits per byte, lowest first, with the top bit set on all but the last: 300
  // becomes 0xAC 0x02.
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  // The key holds the field number above a three-bit wire type, where 2 means length-delimited;
  // field 1 gives 0x0A.
  varint((static_cast<uint64_t>(field) << 3) | 2);
  varint(bytes.size());
  out.append(bytes);
}

}  // namespace

std::string OpenAPIV2Protobuf(std::string_view git_version) {
  // The info message is completed first because its length is written ahead of its bytes.
  std::string info;
  PutBytes(info, 1, "Kubernetes");
  PutBytes(info, 2, git_version);
  std::string doc;
  PutBytes(doc, 1, "2.0");
  PutBytes(doc, 2, info);
  // An empty value still writes a key and a zero length, so the field counts as present.
  PutBytes(doc, 8, "");
  PutBytes(doc, 9, "");
  return doc;
}

Json OpenAPIV2Document(std::string_view git_version) {
  return {{"swagger", "2.0"},
          {"info", {{"title", "Kubernetes"}, {"version", std::string(git_version)}}},
          {"paths", Json::object()},
          {"definitions", Json::object()}};
}

Json VersionDocument(std::string_view git_version) {
  // For "v1.27.3" the leading v is skipped, giving major "1" and minor "27". Without a dot, minor
  // stays empty.
  size_t start = !git_version.empty() && git_version[0] == 'v' ? 1 : 0;
  std::string major = Digits(git_version, start);
  std::string minor;
  size_t dot = git_version.find('.', start);
  if (dot != std::string_view::npos) minor = Digits(git_version, dot + 1);
  return {{"major", major},
          {"minor", minor},
          {"gitVersion", std::string(git_version)},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2023-06-14T09:47:40Z"},
          {"goVersion", "go1.20.5"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

Json APIVersionsDocument(std::string_view server_address) {
  return {{"kind", "APIVersions"},
          {"versions", Json::array({"v1"})},
          {"serverAddressByClientCIDRs",
           Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", std::string(server_address)}}})}};
}

Json APIGroupListDocument(const ResourceRegistry& registry) {
  Json groups = Json::array();
  for (const auto& g : registry.Groups()) groups.push_back(GroupEntry(g));
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<Json> APIGroupDocument(const ResourceRegistry& registry, std::string_view group) {
  for (const auto& g : registry.Groups()) {
    if (g.name != group) continue;
    Json doc = GroupEntry(g);
    // Added only here, because entries nested in the group list carry no kind or apiVersion of
    // their own.
    doc["kind"] = "APIGroup";
    doc["apiVersion"] = "v1";
    return doc;
  }
  return std::nullopt;
}

std::optional<Json> APIResourceListDocument(const ResourceRegistry& registry, std::string_view group,
                                            std::string_view version) {
  auto list = registry.Resources(group, version);
  // An unknown group, an unknown version and a version without resources all end here.
  if (list.empty()) return std::nullopt;
  Json resources = Json::array();
  for (const auto& r : list) {
    Json e = {{"name", r.resource},
              {"singularName", r.singular},
              {"namespaced", r.namespaced},
              {"kind", r.kind},
              {"verbs", r.verbs},
              {"storageVersionHash", StorageVersionHash(r)}};
    if (!r.short_names.empty()) e["shortNames"] = r.short_names;
    if (!r.categories.empty()) e["categories"] = r.categories;
    resources.push_back(std::move(e));
    if (r.has_status) {
      // Subresources are listed as entries of their own, such as "deployments/status", and this
      // one can be read and changed but not created or listed.
      resources.push_back({{"name", r.resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", r.namespaced},
                           {"kind", r.kind},
                           {"verbs", Json::array({"get", "patch", "update"})}});
    }
  }
  // The core group has no name, so its groupVersion is just "v1", while others read like
  // "apps/v1".
  std::string gv = group.empty() ? std::string(version) : std::string(group) + "/" + std::string(version);
  Json doc = {{"kind", "APIResourceList"}, {"groupVersion", gv}, {"resources", resources}};
  if (!group.empty()) doc["apiVersion"] = "v1";
  return doc;
}

}  // namespace kubesim
