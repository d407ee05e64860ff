/*
 * Fetches the API server's discovery documents as JSON and converts them into plain structs. Each
 * public call sends its request through GetJSON, then reads the fields with a Reader made for that
 * one document. The Reader remembers the first mistake and returns empty values from then on where
 * a field is wrong, so a method can read everything and check error() once before it returns.
 * Request errors are passed on unchanged, except that ServerGroups takes "not found" to mean that
 * the server lacks that part of the API.
 */
#include "kube/discovery/discovery_client.h"

#include "kube/core/format.h"

namespace kube {
namespace {

// Reading discovery documents: wrong types are errors, absent fields empty.
class Reader {
 public:
  // The document is the request path and serves only to name the source in error messages.
  explicit Reader(std::string document) : document_(std::move(document)) {}

  // Must be checked before the values read are handed out, since a field of the wrong type looks
  // the same as an absent one.
  Error error() const { return err_; }

  // An absent field and an explicit null both give "" without an error. Callers check j with
  // Object() first.
  std::string String(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) {
      Fail(Format("field %q is not a string", key));
      return "";
    }
    return it->get<std::string>();
  }
  bool Bool(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      Fail(Format("field %q is not a boolean", key));
      return false;
    }
    return it->get<bool>();
  }
  std::vector<std::string> Strings(const Json& j, const char* key) {
    std::vector<std::string> out;
    for (const Json& e : Array(j, key)) {
      if (!e.is_string()) {
        // One element of the wrong type discards the whole list, so no partial list is returned.
        Fail(Format("field %q is not a list of strings", key));
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The array under `key`; empty (and an error unless absent) otherwise.
  const Json& Array(const Json& j, const char* key) {
    // Static because the function returns a reference, which has to stay valid after the call. In
    // the normal case the reference points into j, so j must outlive its use.
    static const Json kEmpty = Json::array();
    if (!j.is_object()) {
      Fail("not a JSON object");
      return kEmpty;
    }
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return kEmpty;
    if (!it->is_array()) {
      Fail(Format("field %q is not a list", key));
      return kEmpty;
    }
    return *it;
  }
  bool Object(const Json& j) {
    if (j.is_object()) return true;
    Fail("not a JSON object");
    return false;
  }

 private:
  void Fail(const std::string& what) {
    // Only the first failure is kept, for example: decoding /api: not a JSON object. Later ones
    // are often just its consequences.
    if (!err_) err_ = Error::New(Format("decoding %s: %s", document_, what), Error::Kind::kDecode);
  }
  std::string document_;
  Error err_;
};

// Returns an empty struct when j is not an object; the error stays in r for the caller to check.
GroupVersionForDiscovery ReadGroupVersion(Reader& r, const Json& j) {
  if (!r.Object(j)) return {};
  // Braced initializers are evaluated left to right, so groupVersion is read, and can fail, before
  // version.
  return {r.String(j, "groupVersion"), r.String(j, "version")};
}

}  // namespace

Result<std::shared_ptr<DiscoveryClient>> DiscoveryClient::New(const RestConfig& config) {
  auto rest = RestClient::New(config);
  if (!rest.ok()) return rest.error();
  return std::make_shared<DiscoveryClient>(*rest);
}

Result<Json> DiscoveryClient::GetJSON(const std::string& path) {
  RestRequest req;
  req.path = path;
  return rest_->DoJSON(req);
}

Result<VersionInfo> DiscoveryClient::ServerVersion() {
  auto j = GetJSON("/version");
  if (!j.ok()) return j.error();
  Reader r("/version");
  VersionInfo v;
  if (r.Object(*j)) {
    v.major = r.String(*j, "major");
    v.minor = r.String(*j, "minor");
    v.git_version = r.String(*j, "gitVersion");
    v.git_commit = r.String(*j, "gitCommit");
    v.git_tree_state = r.String(*j, "gitTreeState");
    v.build_date = r.String(*j, "buildDate");
    v.go_version = r.String(*j, "goVersion");
    v.compiler = r.String(*j, "compiler");
    v.platform = r.String(*j, "platform");
  }
  // v may be partly filled at this point, so a recorded error takes its place.
  if (r.error()) return r.error();
  return v;
}

Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups() {
  std::vector<APIGroup> groups;
  auto core = GetJSON("/api");
  if (!core.ok()) {
    // A server without the legacy core group answers 404 here.
    if (!IsNotFound(core.error())) return core.error();
  } else {
    Reader r("/api");
    APIGroup g;
    for (const Json& v : r.Array(*core, "versions")) {
      if (!v.is_string()) {
        return Error::New("decoding /api: field \"versions\" is not a list of strings", Error::Kind::kDecode);
      }
      // Versions in /api are bare strings such as "v1". The core group has no group prefix, so the
      // same text serves as group/version and as version.
      g.versions.push_back({v.get<std::string>(), v.get<std::string>()});
    }
    if (r.error()) return r.error();
    if (!g.versions.empty()) {
      // No preferred version is read from /api, so the first one listed is taken. An empty list
      // adds no core group at all.
      g.preferred_version = g.versions.front();
      groups.push_back(std::move(g));
    }
  }
  auto apis = GetJSON("/apis");
  if (!apis.ok()) {
    if (!IsNotFound(apis.error())) return apis.error();
    // Without /apis the answer is the core group alone, or an empty list if that was absent too.
    return groups;
  }
  Reader r("/apis");
  for (const Json& gj : r.Array(*apis, "groups")) {
    // Leaving the loop is enough: Object() has recorded the error, which is returned below in
    // place of the groups.
    if (!r.Object(gj)) break;
    APIGroup g;
    g.name = r.String(gj, "name");
    for (const Json& v : r.Array(gj, "versions")) g.versions.push_back(ReadGroupVersion(r, v));
    if (auto p = gj.find("preferredVersion"); p != gj.end() && !p->is_null()) g.preferred_version = ReadGroupVersion(r, *p);
    // Covers both an absent preferredVersion and one without a version, so a group with versions
    // normally has a usable preference.
    if (g.preferred_version.version.empty() && !g.versions.empty()) g.preferred_version = g.versions.front();
    groups.push_back(std::move(g));
  }
  if (r.error()) return r.error();
  return groups;
}

Result<APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(std::string_view group_version) {
  GroupVersion gv = GroupVersion::Parse(group_version);
  if (gv.version.empty()) {
    return Error::New(Format("invalid group/version %q", group_version));
  }
  // "v1" has no group and becomes /api/v1, while "apps/v1" becomes /apis/apps/v1.
  std::string path = gv.group.empty() ? "/api/" + gv.version : "/apis/" + gv.group + "/" + gv.version;
  auto j = GetJSON(path);
  if (!j.ok()) return j.error();
  Reader r(path);
  APIResourceList list;
  if (r.Object(*j)) {
    list.group_version = r.String(*j, "groupVersion");
    for (const Json& e : r.Array(*j, "resources")) {
      // As in ServerGroups, the recorded error replaces the partial list after the loop.
      if (!r.Object(e)) break;
      APIResource res;
      res.name = r.String(e, "name");
      res.singular_name = r.String(e, "singularName");
      res.namespaced = r.Bool(e, "namespaced");
      res.group = r.String(e, "group");
      res.version = r.String(e, "version");
      res.kind = r.String(e, "kind");
      res.verbs = r.Strings(e, "verbs");
      res.short_names = r.Strings(e, "shortNames");
      res.categories = r.Strings(e, "categories");
      list.resources.push_back(std::move(res));
    }
  }
  if (r.error()) return r.error();
  // If the server leaves out groupVersion, the one asked for is filled in.
  if (list.group_version.empty()) list.group_version = std::string(group_version);
  return list;
}

}  // namespace kube
