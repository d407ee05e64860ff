/*
 * Turns one parsed HTTP request into one Kubernetes API response over a simulated cluster. Handle
 * authorizes the request, answers health, version and OpenAPI paths itself, and sends the rest to
 * discovery or to HandleResource, which picks a verb, lets the control interface delay or fail the
 * request, and calls that verb's method. Reads and writes go through a store transaction from
 * Cluster::Begin, opened late and kept across read and write where the two must agree. Failures
 * travel as kube::Error and become a Status body in ApiResponse::FromError. Watches return a
 * stream instead of a body.
 */
#include "tools/kubesim/api_server.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "kube/core/api_types.h"
#include "kube/core/base64.h"
#include "kube/core/format.h"
#include "kube/core/time.h"
#include "kube/core/yaml.h"
#include "tools/kubesim/discovery.h"
#include "tools/kubesim/openapi.h"
#include "tools/kubesim/patch.h"
#include "tools/kubesim/request_path.h"
#include "tools/kubesim/selection.h"
#include "tools/kubesim/structural.h"
#include "tools/kubesim/table.h"
#include "tools/kubesim/typed.h"

namespace kubesim {

namespace {

using kube::Json;

// ContinueExpired sends this text. It promises a token "in this response", so that function has to
// put one in the body.
constexpr const char* kContinueTooOld =
    "The provided continue parameter is too old to display a consistent list result. You can start a new list "
    "without the continue parameter, or use the continue token in this response to retrieve the remainder of the "
    "results. Continuing with the provided token results in an inconsistent list - objects that were created, "
    "modified, or deleted between the time the first chunk was returned and now may show up in the list.";

// A 404 for a path that addresses nothing served. A missing object of a served resource gets
// kube::NewNotFound instead, which carries the group, resource and name.
kube::Error NotFoundResource() {
  kube::APIStatus s;
  s.code = 404;
  s.status = "Failure";
  s.reason = kube::reason::kNotFound;
  s.message = "the server could not find the requested resource";
  s.details = kube::StatusDetails{};
  return kube::Error::FromStatus(std::move(s));
}

kube::Error MethodNotAllowed(const std::string& method) {
  kube::APIStatus s;
  s.code = 405;
  s.status = "Failure";
  s.reason = kube::reason::kMethodNotAllowed;
  s.message = kube::Format("the server does not allow this method on the requested resource (%s)", method);
  return kube::Error::FromStatus(std::move(s));
}

// Any other text, the empty string of an absent parameter included, counts as false, so a misspelt
// flag does not fail the request.
bool ParseBool(const std::string& v) { return v == "true" || v == "1" || v == "True" || v == "TRUE" || v == "t"; }

// Accepts a string only if all of it is a decimal number that fits 64 bits: "12" gives 12, while
// "", "-1", "12a" and an overflowing number give nullopt. Callers decide whether that is an error
// (a watch's resourceVersion) or is ignored (limit, timeoutSeconds).
std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end pointer is compared too;
  // without that, "12a" would pass as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Does not parse again: a blank body is reported as cut short, anything else as an invalid
// character.
std::string JsonErrorText(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return "unexpected end of JSON input";
  return "invalid character in JSON input";
}

// Bodies of creates and updates must be JSON; other media types (protobuf,
// CBOR, YAML) are refused so that clients fall back to JSON.
kube::Error CheckBodyType(const std::string& content_type) {
  std::string_view t = content_type;
  // Cuts parameters off: "application/json ; charset=utf-8" becomes "application/json " here and
  // loses its trailing space in the loop below. Without a ";" find gives npos and the whole value
  // stays.
  t = t.substr(0, t.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // A request without a Content-Type is taken as JSON.
  if (t.empty() || t == "application/json" || t == "*/*") return kube::Error();
  kube::APIStatus s;
  s.code = 415;
  s.status = "Failure";
  s.reason = kube::reason::kUnsupportedMediaType;
  s.message = kube::Format(
      "the body of the request was in an unknown format - accepted media types include: application/json");
  return kube::Error::FromStatus(std::move(s));
}

// A create's or an update's body: JSON (other media types, such as
// protobuf, CBOR and YAML, are refused so that clients fall back to JSON).
kube::Result<Json> ParseBody(const ApiRequest& req) {
  if (kube::Error err = CheckBodyType(req.content_type)) return err;
  Json j = ParseJSON(req.body);
  if (j.is_discarded()) {
    return kube::NewBadRequest("couldn't get version/kind; json parse error: " + JsonErrorText(req.body));
  }
  // The value may be any JSON, such as an array or a number; only the syntax has been checked
  // here.
  return j;
}

// An absent or unknown mode falls back to warnings rather than to an error.
FieldValidation ReadFieldValidation(const ApiRequest& req) {
  const std::string mode = req.Param("fieldValidation");
  if (mode == "Strict") return FieldValidation::kStrict;
  if (mode == "Ignore") return FieldValidation::kIgnore;
  return FieldValidation::kWarn;
}

// The manager a write is recorded under: the request's fieldManager, else
// the printable part of its User-Agent before the first "/", at most 128
// bytes.
WriteOwner OwnerOf(const ApiRequest& req, const RequestInfo& info) {
  std::string manager = req.Param("fieldManager");
  if (manager.empty()) {
    for (char c : req.user_agent.substr(0, req.user_agent.find('/'))) {
      // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
      // dropped with the control characters. With it, UTF-8 text is kept.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
      // The limit counts the bytes kept, not those skipped. A fieldManager given in the request
      // does not pass through this loop and is not shortened here.
      if (manager.size() == 128) break;
      manager += c;
    }
  }
  // Reached when the request has no fieldManager and its User-Agent is empty, starts with "/" or
  // holds nothing printable before it.
  if (manager.empty()) manager = "unknown";
  return WriteOwner{manager, info.subresource};
}

// A response carrying the warnings, one Warning header each (RFC 7234 form,
// as the API server writes them).
ApiResponse WithWarnings(ApiResponse resp, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) {
    std::string quoted;
    for (char c : w) {
      // The text goes inside a quoted string, so quotes and backslashes are escaped: the warning a
      // "b" is sent as 299 - "a \"b\"".
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    resp.headers.emplace_back("Warning", "299 - \"" + quoted + "\"");
  }
  return resp;
}

// Reads a string from the object's metadata. A missing metadata, a missing key and a value that is
// not a string all give "", so callers can't tell them apart.
std::string MetaString(const Json& obj, const char* key) {
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return "";
  auto it = meta->find(key);
  return it != meta->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parameter may be repeated, so all its values are looked at; Param would return just one of
// them.
bool DryRun(const ApiRequest& req) {
  auto [b, e] = req.query.equal_range("dryRun");
  for (auto it = b; it != e; ++it) {
    if (it->second == "All") return true;
  }
  return false;
}

// The write `req` asks for, of the object addressed by `info`.
WriteOptions WriteOf(const ApiRequest& req, const RequestInfo& info) {
  WriteOptions w;
  w.status_only = info.subresource == "status";
  w.dry_run = DryRun(req);
  w.owner = OwnerOf(req, info);
  w.field_validation = ReadFieldValidation(req);
  w.ns = info.ns;
  // A create has no name in its URL. An apply that ends up creating an object still has the verb
  // "patch", so its name is passed on.
  if (info.verb != "create") w.name = info.name;
  // Without a user on the request the write carries no requester.
  if (req.user) w.requester = RequestAttributes(*req.user, req.method, req.path, req.query);
  return w;
}

// The answer to a write: the object written, with the write's warnings.
ApiResponse Written(int status, const ResourceInfo& r, const kube::Result<WriteResult>& written,
                    std::vector<std::string> warnings = {}) {
  if (!written.ok()) return ApiResponse::FromError(written.error());
  // The caller's warnings come first, then those of the write. On a failed write both are dropped,
  // as the error has already been returned.
  warnings.insert(warnings.end(), written->warnings.begin(), written->warnings.end());
  return WithWarnings(ApiResponse::JSON(status, Cluster::Encode(*written->object, r)), warnings);
}

// Where a paged list goes on: `rv` is the version the first page was read at, `start` the lowest
// key the next page may return. Selectors and limit are not part of it, so the client has to send
// them again with each page.
struct ContinueToken {
  uint64_t rv = 0;
  std::string start;
};

// The URL-safe alphabet is used because the client sends the token back as a query parameter.
std::string EncodeContinue(const ContinueToken& t) {
  Json j = {{"v", "meta.k8s.io/v1"}, {"rv", t.rv}, {"start", t.start}};
  return kube::Base64URLEncode(DumpJSON(j));
}

kube::Result<ContinueToken> DecodeContinue(const std::string& text) {
  kube::Result<std::string> raw = kube::Base64URLDecode(text);
  if (!raw.ok()) return kube::NewBadRequest("continue key is not valid: illegal base64 data");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the check below with a 400 instead of throwing.
  Json j = Json::parse(*raw, nullptr, false);
  // The type checks come before the get calls further down, which would throw on a wrong type. A
  // negative or fractional rv is refused here as well.
  if (!j.is_object() || StringField(j, "v") != "meta.k8s.io/v1" || !j.contains("rv") ||
      !j["rv"].is_number_unsigned() || !j.contains("start") || !j["start"].is_string()) {
    return kube::NewBadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
  }
  return ContinueToken{j["rv"].get<uint64_t>(), j["start"].get<std::string>()};
}

// The answer to a list continued from a version older than the event window
// reaches back to: 410 Expired, with a token that continues from `fresh`.
ApiResponse ContinueExpired(const ContinueToken& fresh) {
  kube::Error err = kube::NewResourceExpired(kContinueTooOld);
  // FromError supplies the code and headers; the body is then built again from the same status,
  // because the token has to sit under its metadata.
  ApiResponse resp = ApiResponse::FromError(err);
  Json body = err.status()->ToJSON();
  body["metadata"] = {{"continue", EncodeContinue(fresh)}};
  resp.body = DumpJSON(body);
  return resp;
}

// `objs`, the objects of `r` in `ns` now, as they were at resourceVersion
// `rv`: the changes made since are undone from the event window. In key
// order.
std::vector<ObjectPtr> ObjectsAt(Store::Tx& tx, const ResourceInfo& r, const std::string& ns,
                                 std::vector<ObjectPtr> objs, uint64_t rv) {
  // The map does two jobs: it finds an object by key while changes are undone, and it yields the
  // key order in which List compares against the token's start.
  std::map<std::string, ObjectPtr> snapshot;
  for (const ObjectPtr& obj : objs) snapshot[Cluster::Key(r, obj->ns, obj->name)] = obj;
  std::vector<EventPtr> later = tx.EventsAfter(rv);
  const std::string gr = r.GroupResource();
  // Newest first, so each step undoes a change on the state that change left behind. Say an object
  // is added at 11 and modified at 12, and rv is 10: undoing 12 restores the object of 11, undoing
  // 11 erases it. In the other order the erase would come first and the object would reappear.
  for (auto it = later.rbegin(); it != later.rend(); ++it) {
    const StoredEvent& e = **it;
    // The event window is shared by all resources, so the other ones' events are passed over.
    if (e.group_resource != gr) continue;
    // An added object has no earlier state, so its namespace and name are read from the event's
    // own object.
    const StoredObject& o = e.previous ? *e.previous : *e.object;
    if (!ns.empty() && o.ns != ns) continue;
    std::string key = Cluster::Key(r, o.ns, o.name);
    if (e.type == EventType::kAdded) {
      snapshot.erase(key);
    } else {
      // Puts back the state before the event, which also revives an object deleted since. Events
      // other than kAdded must therefore carry `previous`; a null pointer would end up in the
      // list.
      snapshot[key] = e.previous;
    }
  }
  objs.clear();
  for (auto& [key, obj] : snapshot) objs.push_back(obj);
  return objs;
}

// The Status that answers a finished delete. Its details' "kind" holds the resource name, such as
// "pods", and "group" is left out for the core group, whose name is empty.
ApiResponse Success(const ResourceInfo& r, const StoredObject& obj) {
  Json details = {{"name", obj.name}, {"kind", r.resource}, {"uid", obj.uid}};
  if (!r.group.empty()) details["group"] = r.group;
  Json status = {{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"metadata", Json::object()},
                 {"status", "Success"},
                 {"details", details}};
  return ApiResponse::JSON(200, DumpJSON(status));
}

}  // namespace

// An absent parameter and an empty one both give "". Callers that need to tell them apart ask
// HasParam.
std::string ApiRequest::Param(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

ApiResponse ApiResponse::FromError(const kube::Error& err) {
  const kube::APIStatus* s = err.status();
  // An error without an API status is wrapped as an internal error and sent through again; this
  // ends because the wrapped error has a status.
  if (s == nullptr) return FromError(kube::NewInternalError(err.message()));
  ApiResponse out;
  // A status that sets no code is sent as a 500, so the HTTP status is not left at zero.
  out.status = s->code > 0 ? s->code : 500;
  out.body = DumpJSON(s->ToJSON());
  // Repeats the delay from the body as a header, where HTTP clients look for it.
  if (s->details && s->details->retry_after_seconds > 0) {
    out.headers.emplace_back("Retry-After", std::to_string(s->details->retry_after_seconds));
  }
  return out;
}

// `body` is text that is already serialized, and content_type stays at its default. Plain-text
// answers reuse this function and then set their own type.
ApiResponse ApiResponse::JSON(int status, std::string body) {
  ApiResponse out;
  out.status = status;
  out.body = std::move(body);
  return out;
}

// The address here is a starting value that discovery reports until SetServerAddress replaces it.
ApiServer::ApiServer(Cluster& cluster, Control& control, ApiServerOptions options)
    : cluster_(cluster), control_(control), options_(options), address_("127.0.0.1:6443") {}

void ApiServer::SetServerAddress(std::string address) {
  // HandleDiscovery reads the address under the same mutex, so it can be changed while requests
  // are being served.
  std::lock_guard<std::mutex> lock(address_mu_);
  address_ = std::move(address);
}

// Gives an empty error when the request may go on. Requests without a user, or with a privileged
// one, are passed without looking at the rules.
kube::Error ApiServer::Authorize(const ApiRequest& req) {
  if (!req.user || IsPrivileged(*req.user)) return kube::Error();
  Attributes a = RequestAttributes(*req.user, req.method, req.path, req.query);
  bool allowed = false;
  {
    // The block ends the transaction before Handle goes on, since the handlers begin their own.
    auto tx = cluster_.Begin();
    // The qualification is needed: inside the class, plain Authorize would find this method
    // instead of the namespace's function.
    allowed = kubesim::Authorize(tx, a);
  }
  return allowed ? kube::Error() : ForbiddenError(a);
}

// Tells the caller whether it may do what the body describes. The answer is computed from the
// current rules and nothing is written to the cluster.
ApiResponse ApiServer::SelfSubjectAccessReview(const ApiRequest& req) {
  if (req.method != "POST") return ApiResponse::FromError(MethodNotAllowed(req.method));
  if (kube::Error err = CheckBodyType(req.content_type)) return ApiResponse::FromError(err);
  Json body = ParseJSON(req.body);
  if (!body.is_object()) {
    return ApiResponse::FromError(kube::NewBadRequest("couldn't get version/kind; json parse error: " + JsonErrorText(req.body)));
  }
  Json spec = body.contains("spec") && body["spec"].is_object() ? body["spec"] : Json::object();
  const Json& ra = ObjectField(spec, "resourceAttributes");
  const Json& na = ObjectField(spec, "nonResourceAttributes");
  // Equal means both are empty or both are filled in; exactly one has to be given, so either case
  // is refused.
  if (ra.empty() == na.empty()) {
    return ApiResponse::FromError(kube::NewInvalid(
        "authorization.k8s.io", "SelfSubjectAccessReview", "",
        {{"FieldValueInvalid",
          "Invalid value: \"null\": exactly one of nonResourceAttributes or resourceAttributes must be specified",
          "spec.resourceAttributes"}}));
  }
  Attributes a;
  // The question is asked for the request's own user; a user named in the body is not read.
  if (req.user) a.user = *req.user;
  if (!ra.empty()) {
    a.resource_request = true;
    a.verb = StringField(ra, "verb");
    a.group = StringField(ra, "group");
    a.version = StringField(ra, "version");
    a.resource = StringField(ra, "resource");
    a.subresource = StringField(ra, "subresource");
    a.ns = StringField(ra, "namespace");
    a.name = StringField(ra, "name");
  } else {
    a.verb = StringField(na, "verb");
    // resource_request stays at its default here, and the path takes the place of group, resource
    // and name.
    a.path = StringField(na, "path");
  }
  // Follows the same rule as ApiServer::Authorize: without a user, or with a privileged one, the
  // answer is yes and no rules are read. Keep the two in step, or the review will disagree with
  // what requests meet.
  bool allowed = true;
  if (req.user && !IsPrivileged(*req.user)) {
    auto tx = cluster_.Begin();
    allowed = kubesim::Authorize(tx, a);
  }
  Json out = {{"kind", "SelfSubjectAccessReview"},
              {"apiVersion", "authorization.k8s.io/v1"},
              {"metadata", Json::object()},
              {"spec", spec},
              {"status", {{"allowed", allowed}}}};
  return ApiResponse::JSON(201, DumpJSON(out));
}

ApiResponse ApiServer::Handle(const ApiRequest& req) {
  // Runs before any path is looked at, so a refused caller gets a 403 even for a path that does
  // not exist.
  if (kube::Error err = Authorize(req)) return ApiResponse::FromError(err);
  const std::string& p = req.path;
  if (p == "/healthz" || p == "/livez" || p == "/readyz") {
    ApiResponse r = ApiResponse::JSON(200, "ok");
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
  // The version changes with an upgrade (Cluster::SetVersion).
  auto version = [this] {
    auto tx = cluster_.Begin();
    return cluster_.Version(tx);
  };
  if (p == "/version" || p == "/version/") {
    if (req.method != "GET") return ApiResponse::FromError(MethodNotAllowed(req.method));
    return ApiResponse::JSON(200, DumpJSON(VersionDocument(version())));
  }
  if (p == "/openapi/v2") {
    if (req.method != "GET") return ApiResponse::FromError(MethodNotAllowed(req.method));
    // Any mention of protobuf in the Accept header selects that form, whatever other types or
    // preferences stand beside it.
    if (req.accept.find("protobuf") != std::string::npos) {
      ApiResponse r = ApiResponse::JSON(200, OpenAPIV2Protobuf(version()));
      r.content_type = kOpenAPIV2ProtobufType;
      return r;
    }
    return ApiResponse::JSON(200, DumpJSON(OpenAPIV2Document(version())));
  }
  // rfind with position 0 tests for the prefix. A path such as "/openapi/v3x" matches none of the
  // three and goes on to the path parser.
  if (p == "/openapi/v3" || p == "/openapi/v3/" || p.rfind("/openapi/v3/", 0) == 0) return HandleOpenAPIV3(req);
  auto path = ParseRequestPath(p);
  if (!path) {
    ApiResponse r = ApiResponse::JSON(404, "404 page not found\n");
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
  if (path->kind != RequestPath::Kind::kResource) return HandleDiscovery(req, *path);
  // Handled apart from stored resources, and so also without the control interface's delays and
  // failures. With a namespace or a name in the path it is treated like any other resource.
  if (path->group == "authorization.k8s.io" && path->version == "v1" && path->resource == "selfsubjectaccessreviews" &&
      path->ns.empty() && path->name.empty()) {
    return SelfSubjectAccessReview(req);
  }
  return HandleResource(req, *path);
}

ApiResponse ApiServer::HandleDiscovery(const ApiRequest& req, const RequestPath& path) {
  if (req.method != "GET") return ApiResponse::FromError(MethodNotAllowed(req.method));
  std::optional<Json> doc;
  {
    auto tx = cluster_.Begin();
    // The registry is used by reference, so the documents are built while the transaction is open.
    const ResourceRegistry& reg = cluster_.registry(tx);
    switch (path.kind) {
      case RequestPath::Kind::kAPIVersions: {
        // Taken while the transaction is held. SetServerAddress holds this mutex alone, so the two
        // can't block each other; code that begins a transaction under address_mu_ would break
        // that.
        std::lock_guard<std::mutex> lock(address_mu_);
        doc = APIVersionsDocument(address_);
        break;
      }
      case RequestPath::Kind::kAPIGroupList:
        doc = APIGroupListDocument(reg);
        break;
      case RequestPath::Kind::kAPIGroup:
        doc = APIGroupDocument(reg, path.group);
        break;
      case RequestPath::Kind::kResourceList:
        // The core group has just the version v1, so a path like /api/v2 leaves `doc` empty and
        // ends in the 404 below.
        if (path.group.empty() && path.version != "v1") break;
        doc = APIResourceListDocument(reg, path.group, path.version);
        break;
      // Handle sends this kind to HandleResource, so the case is listed only to cover the enum.
      case RequestPath::Kind::kResource:
        break;
    }
  }
  if (!doc) return ApiResponse::FromError(NotFoundResource());
  return ApiResponse::JSON(200, DumpJSON(*doc));
}

ApiResponse ApiServer::HandleOpenAPIV3(const ApiRequest& req) {
  if (req.method != "GET") return ApiResponse::FromError(MethodNotAllowed(req.method));
  // The served group-versions are copied under the lock and their documents
  // built from the copy: CRDs come and go, so each request sees the current
  // set and every document's hash follows its content.
  std::vector<OpenAPIGroupVersion> gvs;
  std::string git_version;
  {
    auto tx = cluster_.Begin();
    gvs = OpenAPIGroupVersions(cluster_.registry(tx));
    git_version = cluster_.Version(tx);
  }
  std::string_view p = req.path;
  if (p == "/openapi/v3" || p == "/openapi/v3/") {
    return ApiResponse::JSON(200, DumpJSON(OpenAPIV3Index(gvs, git_version)));
  }
  // What is left names the group-version: "/openapi/v3/apis/apps/v1" gives "apis/apps/v1". It is a
  // view into req.path, which outlives this call.
  std::string_view gv_path = p.substr(std::string_view("/openapi/v3/").size());
  auto body = OpenAPIV3GroupVersionBody(gvs, gv_path, git_version);
  if (!body) {
    ApiResponse r = ApiResponse::JSON(404, "404 page not found\n");
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
  // JSON whatever the Accept header asks: clients that prefer protobuf
  // (kubectl asks for JSON) also take JSON. A stale hash is redirected to the
  // current one, as the server does, so a cached address never gets
  // another document's text.
  std::string hash = req.Param("hash");
  // A request without a hash gets the current document directly.
  if (!hash.empty() && hash != body->hash) {
    ApiResponse r = ApiResponse::JSON(301, "");
    r.content_type = "text/plain; charset=utf-8";
    r.headers.emplace_back("Location", "/openapi/v3/" + std::string(gv_path) + "?hash=" + body->hash);
    return r;
  }
  ApiResponse r = ApiResponse::JSON(200, std::move(body->text));
  // An entity tag is a quoted string in HTTP, so the quotes are part of the value. Moving the text
  // out above leaves the hash intact.
  r.headers.emplace_back("Etag", "\"" + body->hash + "\"");
  return r;
}

ApiResponse ApiServer::HandleResource(const ApiRequest& req, const RequestPath& path) {
  // Copied out of the registry, so it stays valid after the transaction ends and if a CRD changes
  // while the request is being held.
  std::optional<ResourceInfo> found;
  {
    auto tx = cluster_.Begin();
    found = cluster_.registry(tx).Lookup(path.group, path.version, path.resource);
  }
  if (!found) return ApiResponse::FromError(NotFoundResource());
  const ResourceInfo& r = *found;
  // The one subresource served is "status", and only for kinds that have it.
  if (!path.subresource.empty() && (path.subresource != "status" || !r.has_status)) {
    return ApiResponse::FromError(NotFoundResource());
  }
  // Namespaced resources are addressed inside a namespace, except for lists
  // and watches across all namespaces; cluster-scoped ones never are.
  if (!r.namespaced && !path.ns.empty()) return ApiResponse::FromError(NotFoundResource());

  RequestInfo info{"", r.group, r.resource, path.subresource, path.ns, path.name};
  const std::string& m = req.method;
  bool watch = path.legacy_watch || ParseBool(req.Param("watch"));
  if (m == "GET") {
    // A watch flag wins over a name: GET on a named object with watch=true becomes a watch, which
    // Watch narrows to that name.
    info.verb = !path.name.empty() && !watch ? "get" : (watch ? "watch" : "list");
  } else if (m == "POST" && path.name.empty()) {
    // A POST to a named object matches no branch and ends in the 405 below.
    info.verb = "create";
  } else if (m == "PUT" && !path.name.empty()) {
    info.verb = "update";
  } else if (m == "PATCH" && !path.name.empty()) {
    info.verb = "patch";
  } else if (m == "DELETE") {
    info.verb = path.name.empty() ? "deletecollection" : "delete";
  } else {
    return ApiResponse::FromError(MethodNotAllowed(m));
  }
  // A subresource can be read, updated and patched. This stops, for example, a DELETE of an
  // object's status from deleting the object itself.
  if (!path.subresource.empty() && info.verb != "get" && info.verb != "update" && info.verb != "patch") {
    return ApiResponse::FromError(MethodNotAllowed(m));
  }
  // Lists and watches may span all namespaces. A named object, a create or a collection delete may
  // not: DELETE on /api/v1/pods is a 404, not a delete across every namespace.
  bool needs_namespace = r.namespaced && (!path.name.empty() || info.verb == "create" ||
                                          info.verb == "deletecollection");
  if (needs_namespace && path.ns.empty()) return ApiResponse::FromError(NotFoundResource());

  Control::Decision decision = control_.OnRequest(info);
  // No transaction is open here, so a held request does not stall the others. The wait comes
  // before the failure, so a request can be both slowed and failed.
  control_.Hold(decision.delay);
  if (decision.failure) return ApiResponse::FromError(decision.failure);

  if (info.verb == "get") return Get(req, r, info);
  if (info.verb == "list") return List(req, r, info);
  if (info.verb == "watch") return Watch(req, r, info);
  if (info.verb == "create") return Create(req, r, info);
  if (info.verb == "update") return Update(req, r, info);
  if (info.verb == "patch") return Patch(req, r, info);
  if (info.verb == "delete") return Delete(req, r, info);
  // Of the verbs set above, "deletecollection" is the one left.
  return DeleteCollection(req, r, info);
}

ApiResponse ApiServer::Get(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  auto tx = cluster_.Begin();
  ObjectPtr obj = tx.Get(r.GroupResource(), Cluster::Key(r, info.ns, info.name));
  if (!obj) return ApiResponse::FromError(kube::NewNotFound(r.group, r.resource, info.name));
  if (WantsTable(req.accept)) {
    // A table needs the object as a JSON value to work out its cells, so it is decoded first; the
    // plain answer below goes straight to text.
    return ApiResponse::JSON(200, DumpJSON(MakeTable(r, {Cluster::Decode(*obj, r)}, std::to_string(obj->resource_version),
                                                     "", kube::Time::Now().Unix())));
  }
  return ApiResponse::JSON(200, Cluster::Encode(*obj, r));
}

ApiResponse ApiServer::List(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  auto selection = Selection::Parse(req.Param("labelSelector"), req.Param("fieldSelector"), r);
  if (!selection.ok()) return ApiResponse::FromError(selection.error());
  uint64_t limit = 0;
  if (req.HasParam("limit")) {
    auto v = ParseUint(req.Param("limit"));
    // A limit that does not parse is ignored, and like limit=0 it means the whole list.
    if (v) limit = *v;
  }
  std::optional<ContinueToken> token;
  if (!req.Param("continue").empty()) {
    auto t = DecodeContinue(req.Param("continue"));
    if (!t.ok()) return ApiResponse::FromError(t.error());
    token = *t;
  }
  // Items of built-in lists carry no apiVersion and kind; custom resources'
  // items do.
  const bool typed_items = !r.crd_name.empty();
  const bool table = WantsTable(req.accept);
  std::vector<Json> rows;
  std::string items;
  uint64_t list_rv = 0;
  std::string next_start;
  int64_t remaining = 0;
  {
    auto tx = cluster_.Begin();
    list_rv = tx.ResourceVersion();
    std::vector<ObjectPtr> objs = tx.List(r.GroupResource(), info.ns);
    std::string start;
    if (token) {
      // Undoing changes needs every event since the token's version, so an older token can't be
      // served. The replacement keeps the start key but moves to the current version.
      if (token->rv < tx.OldestResumable()) return ContinueExpired({list_rv, token->start});
      // All pages report the first page's version, and the next token carries it on, so a client
      // can start a watch from it after the last page.
      list_rv = token->rv;
      start = token->start;
      // Later pages show the list as it was at the first page's version.
      objs = ObjectsAt(tx, r, info.ns, std::move(objs), token->rv);
    }
    uint64_t taken = 0;
    bool first = true;
    for (const ObjectPtr& obj : objs) {
      std::string key = Cluster::Key(r, obj->ns, obj->name);
      // `start` itself is included in the page. Skipping by key needs `objs` in key order:
      // ObjectsAt sorts later pages, and the first page relies on the order of tx.List.
      if (!start.empty() && key < start) continue;
      if (!selection->Matches(*obj)) continue;
      // Goes on past a full page instead of stopping, because the number of matches left decides
      // whether a token is sent and fills remainingItemCount.
      if (limit > 0 && taken == limit) {
        ++remaining;
        continue;
      }
      if (table) {
        rows.push_back(Cluster::Decode(*obj, r));
      } else {
        if (!first) items += ',';
        first = false;
        // For built-in kinds the stored text is used as it is, which also saves an encoding per
        // item.
        items += typed_items ? Cluster::Encode(*obj, r) : obj->json;
      }
      ++taken;
      // The key plus a zero byte is the smallest string after the key, so the next page starts
      // right behind it. With keys a, b, c and limit 2, the page holds a and b, next_start is
      // "b\0" and remaining becomes 1; the next page skips a and b and begins at c. The string(1,
      // '\0') form is needed, since appending the literal "\0" adds nothing.
      if (limit > 0 && taken == limit) next_start = key + std::string(1, '\0');
    }
  }
  Json meta = {{"resourceVersion", std::to_string(list_rv)}};
  if (table) {
    // next_start is also set when a page is exactly full and nothing follows, so `remaining`
    // decides whether there is a token.
    std::string token = remaining > 0 ? EncodeContinue({list_rv, next_start}) : "";
    return ApiResponse::JSON(200, DumpJSON(MakeTable(r, rows, std::to_string(list_rv), token, kube::Time::Now().Unix())));
  }
  if (remaining > 0) {
    meta["continue"] = EncodeContinue({list_rv, next_start});
    // The count is left out when a selector is in use, as the Kubernetes API documents for this
    // field.
    if (selection->Empty()) meta["remainingItemCount"] = remaining;
  }
  // The list is put together as text, so items that are already serialized are not parsed again.
  std::string body = "{\"apiVersion\":" + DumpJSON(Json(r.GroupVersion())) + ",\"items\":[" + items +
                     "],\"kind\":" + DumpJSON(Json(r.list_kind)) + ",\"metadata\":" + DumpJSON(meta) + "}";
  return ApiResponse::JSON(200, std::move(body));
}

namespace {

// A watch stream that the control interface counts as open while it lives.
class CountedWatch : public WatchStream {
 public:
  CountedWatch(std::unique_ptr<WatchStream> inner, Control& control, std::string key)
      : inner_(std::move(inner)), control_(control), key_(std::move(key)) {
    // Uses the member, because the parameter `key` has been moved from by now.
    control_.WatchOpened(key_);
  }
  // Pairs with the constructor, so the count drops however the stream ends, a dropped connection
  // included.
  ~CountedWatch() override { control_.WatchClosed(key_); }
  Status Next(std::string& out, std::chrono::milliseconds max_wait) override { return inner_->Next(out, max_wait); }

 private:
  std::unique_ptr<WatchStream> inner_;
  // Held by reference, so the control interface must outlive every open stream.
  Control& control_;
  std::string key_;
};

}  // namespace

ApiResponse ApiServer::Watch(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  std::string fields = req.Param("fieldSelector");
  if (!info.name.empty()) {
    // A watch on one object is a collection watch with an added field selector: the name web with
    // the selector spec.nodeName=n1 gives "spec.nodeName=n1,metadata.name=web". The name is
    // escaped so that its characters can't be read as selector syntax.
    std::string by_name = "metadata.name=" + kube::EscapeFieldValue(info.name);
    fields = fields.empty() ? by_name : fields + "," + by_name;
  }
  auto selection = Selection::Parse(req.Param("labelSelector"), fields, r);
  if (!selection.ok()) return ApiResponse::FromError(selection.error());
  WatchOptions w;
  w.resource = r;
  w.ns = info.ns;
  w.selection = *selection;
  std::string rv = req.Param("resourceVersion");
  // An absent version and "0" both leave resource_version at its default. Other text that is not a
  // number is refused rather than ignored, since starting from the wrong version could lose
  // events.
  if (!rv.empty() && rv != "0") {
    auto v = ParseUint(rv);
    if (!v) return ApiResponse::FromError(kube::NewBadRequest(kube::Format("invalid resource version: %s", rv)));
    w.resource_version = *v;
  }
  w.bookmarks = ParseBool(req.Param("allowWatchBookmarks"));
  w.table = WantsTable(req.accept);
  w.bookmark_interval = options_.bookmark_interval;
  auto timeout = options_.default_watch_timeout;
  if (req.HasParam("timeoutSeconds")) {
    auto v = ParseUint(req.Param("timeoutSeconds"));
    // The cap of 2^30 seconds, about 34 years, keeps the deadline in range: in nanoseconds it is
    // about 1.07e18, below the 9.2e18 a signed 64-bit count can hold.
    if (v) timeout = std::chrono::seconds(std::min<uint64_t>(*v, 1u << 30));
  }
  w.deadline = std::chrono::steady_clock::now() + timeout;
  ApiResponse resp;
  resp.status = 200;
  // Streams are counted by resource path and namespace, so a watch on one object counts with those
  // on its whole namespace.
  std::string key = info.ResourcePath() + " " + info.ns;
  // Returns at once with no body; events come later, as the stream's Next is called. The stream is
  // counted as open from this point.
  resp.watch = std::make_unique<CountedWatch>(OpenWatch(cluster_, std::move(w)), control_, std::move(key));
  return resp;
}

ApiResponse ApiServer::Create(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  // The body is parsed before the transaction begins, so bad input costs the store nothing.
  auto obj = ParseBody(req);
  if (!obj.ok()) return ApiResponse::FromError(obj.error());
  auto tx = cluster_.Begin();
  return Written(201, r, cluster_.Create(tx, r, std::move(obj).value(), WriteOf(req, info)));
}

ApiResponse ApiServer::Update(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  auto obj = ParseBody(req);
  if (!obj.ok()) return ApiResponse::FromError(obj.error());
  auto tx = cluster_.Begin();
  // The object's own metadata is not compared with the URL here; WriteOf hands the URL's name and
  // namespace to the cluster along with it.
  return Written(200, r, cluster_.Update(tx, r, std::move(obj).value(), WriteOf(req, info)));
}

ApiResponse ApiServer::Patch(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  auto type = PatchTypeFromContentType(req.content_type, r.crd_name.empty());
  if (!type.ok()) return ApiResponse::FromError(type.error());
  // Branches off before the transaction begins, because ServerSideApply opens its own.
  if (*type == PatchType::kApply) return ServerSideApply(req, r, info);
  // One transaction covers the read, the patch and the write, so the object can't change between
  // them.
  auto tx = cluster_.Begin();
  ObjectPtr existing = tx.Get(r.GroupResource(), Cluster::Key(r, info.ns, info.name));
  if (!existing) return ApiResponse::FromError(kube::NewNotFound(r.group, r.resource, info.name));
  Json current = Cluster::Decode(*existing, r);
  auto patched = ApplyPatch(*type, current, req.body);
  if (!patched.ok()) return ApiResponse::FromError(patched.error());
  Json obj = std::move(patched).value();
  // A patch can replace the whole document, so the result may be a string or an array; the lines
  // below need an object.
  if (!obj.is_object()) return ApiResponse::FromError(kube::NewBadRequest("the patch did not produce an object"));
  // The writes to obj["metadata"] further down would throw if it were, say, a string.
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  // A patch may change fields but not identity. Checking the result catches a rename however the
  // patch expressed it.
  if (MetaString(obj, "name") != info.name) {
    return ApiResponse::FromError(kube::NewBadRequest(kube::Format(
        "the name of the object (%s) does not match the name on the URL (%s)", MetaString(obj, "name"), info.name)));
  }
  if (r.namespaced && MetaString(obj, "namespace") != info.ns) {
    return ApiResponse::FromError(kube::NewBadRequest(
        "the namespace of the provided object does not match the namespace sent on the request"));
  }
  // A patch that leaves the resourceVersion out applies to the current object.
  if (MetaString(obj, "resourceVersion").empty()) {
    obj["metadata"]["resourceVersion"] = MetaString(current, "resourceVersion");
  }
  // Set last, so a patch can't change the object's version or kind.
  obj["apiVersion"] = r.GroupVersion();
  obj["kind"] = r.kind;
  return Written(200, r, cluster_.Update(tx, r, std::move(obj), WriteOf(req, info)));
}

namespace {

// The configuration an apply sends, as YAML or JSON: an object naming its
// apiVersion and kind, placed where the request addresses it, checked as its
// kind's type decodes it (fields the type lacks are refused, reported in
// `warnings` or ignored, as the request's fieldValidation asks), and without
// what the type or schema does not have, which is neither applied nor owned.
kube::Result<Json> ReadApplyConfiguration(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info,
                                          std::vector<std::string>& warnings) {
  // An apply must name its manager. Other writes fall back to the User-Agent in OwnerOf, but field
  // ownership hangs on this name.
  if (req.Param("fieldManager").empty()) {
    return kube::NewInvalid("meta.k8s.io", "PatchOptions", "",
                            {{"FieldValueRequired", "Required value: is required for apply patch", "fieldManager"}});
  }
  // One decoder serves both forms, as JSON is read as YAML.
  auto parsed = kube::DecodeYAML(req.body);
  if (!parsed.ok()) return kube::NewBadRequest(parsed.error().message());
  if (!parsed->is_object()) return kube::NewBadRequest("the apply patch must be an object");
  for (const char* key : {"apiVersion", "kind"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string() || it->get<std::string>().empty()) {
      return kube::NewBadRequest(kube::Format("Object '%s' is missing in '%s'",
                                              key == std::string("kind") ? "Kind" : "apiVersion", req.body));
    }
  }
  auto decoded = CheckObjectKind(std::move(parsed).value(), r);
  if (!decoded.ok()) return decoded.error();
  Json config = std::move(decoded).value();
  // A missing metadata is created as null here and becomes an object with the first key set in the
  // loop.
  Json& meta = config["metadata"];
  for (auto [key, want] : {std::pair<const char*, std::string>{"name", info.name}, {"namespace", info.ns}}) {
    // A cluster-scoped kind gets no namespace filled in, and none is compared.
    if (key == std::string("namespace") && !r.namespaced) continue;
    std::string given = MetaString(config, key);
    if (given.empty()) {
      // What the configuration leaves out is taken from the URL; what it states has to agree with
      // the URL.
      meta[key] = want;
    } else if (given != want) {
      return kube::NewBadRequest(
          key == std::string("name")
              ? kube::Format("the name of the object (%s) does not match the name on the URL (%s)", given, want)
              : std::string("the namespace of the provided object does not match the namespace sent on the "
                            "request"));
    }
  }
  // The configuration is checked as its kind's type decodes it.
  auto typed = DecodeTyped(r, config);
  // Decoding comes before the pruning below, which would remove the very fields that are to be
  // reported as unknown.
  if (!typed.ok()) return typed.error();
  if (kube::Error err = CheckUnknownFields(r, typed->unknown_fields, ReadFieldValidation(req), warnings)) return err;
  // What the kind's type or schema does not have is not applied, nor owned.
  if (r.schema) {
    // Custom resources are pruned by their own schema, built-in kinds by the table of Go types.
    Prune(*r.schema, config);
  } else {
    kube::DropUnknown(config, {r.group, r.version, r.kind});
  }
  config["apiVersion"] = r.GroupVersion();
  config["kind"] = r.kind;
  return config;
}

}  // namespace

// An apply: the body is the applier's whole configuration of the object, as
// YAML or JSON. It creates the object when there is none.
ApiResponse ApiServer::ServerSideApply(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  WriteOwner owner = OwnerOf(req, info);
  std::vector<std::string> warnings;
  auto read = ReadApplyConfiguration(req, r, info, warnings);
  if (!read.ok()) return ApiResponse::FromError(read.error());
  Json config = std::move(read).value();
  auto tx = cluster_.Begin();
  ObjectPtr existing = tx.Get(r.GroupResource(), Cluster::Key(r, info.ns, info.name));
  std::optional<Json> live;
  if (existing) live = Cluster::Decode(*existing, r);
  // A null pointer stands for "no object yet". The merge runs in the transaction that also writes
  // its result, so it can't be based on an outdated object.
  auto applied =
      Apply(r, live ? &*live : nullptr, config, owner, ParseBool(req.Param("force")), kube::Time::Now().String());
  if (!applied.ok()) return ApiResponse::FromError(applied.error());
  WriteOptions write = WriteOf(req, info);
  // WriteOf builds the owner of an ordinary write; this flag marks the entry as an apply.
  write.owner.applied = true;
  // Fields the type lacks were reported above, from the configuration.
  write.field_validation = FieldValidation::kIgnore;
  Json obj = std::move(applied->object);
  if (!live) {
    // Applying to the status of a missing object is a 404, since a subresource can't bring its
    // object into being.
    if (!info.subresource.empty()) return ApiResponse::FromError(kube::NewNotFound(r.group, r.resource, info.name));
    return Written(201, r, cluster_.Create(tx, r, std::move(obj), write), std::move(warnings));
  }
  // Looks at the applier's configuration, not at the merged object. A version the applier gave
  // goes to the update as given; without one the live version is used, so the apply is made
  // against the object just read.
  if (MetaString(config, "resourceVersion").empty()) {
    obj["metadata"]["resourceVersion"] = MetaString(*live, "resourceVersion");
  }
  return Written(200, r, cluster_.Update(tx, r, std::move(obj), write), std::move(warnings));
}

namespace {

// Merges the query parameters with the optional body. The body's propagationPolicy replaces the
// query's, while dry run holds if either asks for it.
kube::Result<DeleteOptions> ReadDeleteOptions(const ApiRequest& req) {
  DeleteOptions opts;
  opts.propagation_policy = req.Param("propagationPolicy");
  opts.dry_run = DryRun(req);
  if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    Json j = ParseJSON(req.body);
    if (j.is_discarded() || !j.is_object()) {
      return kube::NewBadRequest("couldn't get version/kind; json parse error: " + JsonErrorText(req.body));
    }
    if (j.contains("propagationPolicy") && j["propagationPolicy"].is_string()) {
      opts.propagation_policy = j["propagationPolicy"].get<std::string>();
    }
    // The older boolean counts only when neither the query nor the body has named a policy: true
    // becomes "Orphan", false "Background".
    if (j.contains("orphanDependents") && j["orphanDependents"].is_boolean() && opts.propagation_policy.empty()) {
      opts.propagation_policy = j["orphanDependents"].get<bool>() ? "Orphan" : "Background";
    }
    if (j.contains("preconditions") && j["preconditions"].is_object()) {
      const Json& p = j["preconditions"];
      if (p.contains("uid") && p["uid"].is_string()) opts.precondition_uid = p["uid"].get<std::string>();
      if (p.contains("resourceVersion") && p["resourceVersion"].is_string()) {
        opts.precondition_resource_version = p["resourceVersion"].get<std::string>();
      }
    }
    if (j.contains("dryRun") && j["dryRun"].is_array()) {
      for (const auto& d : j["dryRun"]) {
        if (d == "All") opts.dry_run = true;
      }
    }
  }
  const std::string& p = opts.propagation_policy;
  // Checked after merging, so just the value in effect is judged. Empty is allowed and means that
  // no policy was asked for.
  if (!p.empty() && p != "Orphan" && p != "Background" && p != "Foreground") {
    return kube::NewInvalid("meta.k8s.io", "DeleteOptions", "",
                            {{"FieldValueNotSupported",
                              kube::Format("Unsupported value: %q: supported values: \"Foreground\", "
                                           "\"Background\", \"Orphan\"",
                                           p),
                              "propagationPolicy"}});
  }
  return opts;
}

}  // namespace

ApiResponse ApiServer::Delete(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  auto opts = ReadDeleteOptions(req);
  if (!opts.ok()) return ApiResponse::FromError(opts.error());
  auto tx = cluster_.Begin();
  auto result = cluster_.Delete(tx, r, info.ns, info.name, *opts);
  if (!result.ok()) return ApiResponse::FromError(result.error());
  const bool namespaces = r.group.empty() && r.resource == "namespaces";
  // The short Status is sent only when the object is really gone. If it is still there, or is a
  // namespace or a kind marked return_deleted_object, the object itself is returned.
  if (result->deleted && !r.return_deleted_object && !namespaces) return Success(r, *result->object);
  return ApiResponse::JSON(200, Cluster::Encode(*result->object, r));
}

ApiResponse ApiServer::DeleteCollection(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info) {
  auto selection = Selection::Parse(req.Param("labelSelector"), req.Param("fieldSelector"), r);
  if (!selection.ok()) return ApiResponse::FromError(selection.error());
  auto opts = ReadDeleteOptions(req);
  if (!opts.ok()) return ApiResponse::FromError(opts.error());
  auto tx = cluster_.Begin();
  std::string items;
  // One transaction covers the listing and all the deletes, so other requests don't see the
  // collection half deleted. The same options, preconditions and dry run included, go to each
  // delete.
  for (const ObjectPtr& obj : tx.List(r.GroupResource(), info.ns)) {
    if (!selection->Matches(*obj)) continue;
    auto result = cluster_.Delete(tx, r, obj->ns, obj->name, *opts);
    // An object that can't be deleted, for instance because a precondition does not hold, is
    // skipped and left out of the answer; the rest are still deleted and the status stays 200.
    if (!result.ok()) continue;
    if (!items.empty()) items += ',';
    items += Cluster::Encode(*result->object, r);
  }
  // The version is read after the loop, so it takes in the deletes just made.
  std::string body = "{\"apiVersion\":" + DumpJSON(Json(r.GroupVersion())) + ",\"items\":[" + items +
                     "],\"kind\":" + DumpJSON(Json(r.list_kind)) + ",\"metadata\":{\"resourceVersion\":\"" +
                     std::to_string(tx.ResourceVersion()) + "\"}}";
  return ApiResponse::JSON(200, std::move(body));
}

}  // namespace kubesim
