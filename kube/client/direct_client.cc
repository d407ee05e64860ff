/*
 * Turns calls on Kubernetes objects into REST requests and decodes what the server sends back.
 * Resolve first maps a kind, namespace and name to a URL path, and it rejects incomplete input
 * before a request is built. Single-object reads and writes then pass through DoJSON and
 * DecodeObject, with create, update, status and patch sharing Write. Lists and watches stream
 * instead: ListEach runs the body through a parser callback that hands items on as they complete,
 * and Watch gives the stream to a DirectWatchStream that reads only when asked for an event.
 */
#include "kube/client/direct_client.h"

#include <atomic>
#include <istream>

#include "kube/core/format.h"
#include "kube/rest/api_path.h"
#include "kube/rest/response_streambuf.h"

namespace kube {
namespace {

GroupKind GroupKindOf(const GroupVersionKind& gvk) { return {gvk.group, gvk.kind}; }

// The dump is cut to 200 bytes plus "...", so a large object cannot flood the error message.
Error NoKind(const Object& obj) {
  std::string text = obj.Dump();
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return Error::New(Format("Object 'Kind' is missing in '%s'", text));
}

Result<Object> DecodeObject(Json j, const RestRequest& req) {
  auto obj = Object::FromJSON(std::move(j));
  if (!obj.ok()) return Errorf("%s %s: decoding the answer: %w", req.method, req.path, obj.error());
  return obj;
}

// A watch over one streamed answer.
class DirectWatchStream : public WatchStream {
 public:
  explicit DirectWatchStream(std::unique_ptr<ResponseStream> stream) : stream_(std::move(stream)) {}

  // An empty optional means the end, whether the server finished or Stop was called. Once the end
  // or an error has been returned, done_ makes later calls return the end, so an error is reported
  // once.
  Result<std::optional<WatchEvent>> Next() override {
    if (done_) return std::optional<WatchEvent>();
    for (;;) {
      if (stopped_.load()) {
        done_ = true;
        return std::optional<WatchEvent>();
      }
      // One chunk can hold several events, so the decoder is drained before more is read;
      // otherwise a complete event would wait for the next chunk.
      auto ev = decoder_.Next();
      if (!ev.ok()) {
        done_ = true;
        return ev.error();
      }
      if (*ev) return ev;
      // Tested after the decoder, which gets one more turn once Finish has been called: bytes left
      // over from a half-received event surface there as an error, not as a quiet end.
      if (ended_) {
        done_ = true;
        return std::optional<WatchEvent>();
      }
      auto chunk = stream_->Read();
      if (!chunk.ok()) {
        // Close makes a pending read fail. With the flag set that failure is the expected result
        // of Stop, and the loop's first check turns it into a normal end.
        if (stopped_.load()) continue;
        done_ = true;
        return Errorf("reading watch stream: %w", chunk.error());
      }
      if (chunk->empty()) {
        ended_ = true;
        decoder_.Finish();
      } else {
        decoder_.Feed(*chunk);
      }
    }
  }

  void Stop() override {
    // The flag must be set before the stream is closed, or a Next woken by the close could report
    // a read error.
    stopped_.store(true);
    stream_->Close();
  }

 private:
  std::unique_ptr<ResponseStream> stream_;
  WatchDecoder decoder_;
  // Atomic because Stop may run on another thread while Next is blocked. The two flags below are
  // plain and belong to Next, so Next itself must not run on two threads at once.
  std::atomic<bool> stopped_{false};
  bool ended_ = false;
  bool done_ = false;
};

}  // namespace

struct DirectClient::Target {
  std::string path;
  RequestInfo info;
  GroupVersionKind gvk;
};

Result<std::shared_ptr<DirectClient>> DirectClient::New(const RestConfig& config) {
  auto rest = RestClient::New(config);
  if (!rest.ok()) return rest.error();
  auto mapper = DiscoveryRESTMapper::New(std::make_shared<DiscoveryClient>(*rest));
  if (!mapper.ok()) return mapper.error();
  return std::make_shared<DirectClient>(*rest, *mapper);
}

Result<DirectClient::Target> DirectClient::Resolve(const GroupVersionKind& gvk, std::string_view ns,
                                                   std::string_view name, std::string_view subresource,
                                                   bool creating) {
  // An empty group is accepted, because the core API group has no name.
  if (gvk.kind.empty() || gvk.version.empty()) {
    return Error::New(Format("incomplete kind %s: a version and a kind are required", gvk.String()));
  }
  auto mapping = mapper_->RESTMapping(GroupKindOf(gvk), {gvk.version});
  if (!mapping.ok()) return mapping.error();
  bool namespaced = mapping->scope.Namespaced();
  // A namespaced kind without a namespace or name is a list or watch across all namespaces. Write
  // passes no name when creating, so `creating` is what tells a create apart from that case.
  if (namespaced && ns.empty()) {
    if (creating) return Error::New("an empty namespace may not be set during creation");
    if (!name.empty()) return Error::New("an empty namespace may not be set when a resource name is provided");
  }
  const GroupVersionResource& r = mapping->resource;
  Target t;
  // For a cluster-scoped kind the caller's namespace is dropped: namespace "ignored" and name
  // "kube-system" give /api/v1/namespaces/kube-system.
  t.path = ResourcePath(r.group, r.version, namespaced ? ns : "", r.resource, name, subresource);
  t.info.resource = {r.group, r.resource};
  t.info.name = std::string(name);
  t.gvk = gvk;
  return t;
}

Result<Object> DirectClient::Get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                                 std::string_view name) {
  // Without a name the path would be that of the whole collection, and a list would be decoded as
  // one object.
  if (name.empty()) return Error::New("resource name may not be empty");
  auto t = Resolve(gvk, ns, name, "", false);
  if (!t.ok()) return t.error();
  RestRequest req;
  req.context = ctx;
  req.path = t->path;
  req.info = t->info;
  auto j = rest_->DoJSON(req);
  if (!j.ok()) return j.error();
  return DecodeObject(std::move(*j), req);
}

Result<ObjectList> DirectClient::List(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options) {
  std::vector<Object> items;
  auto list = ListEach(ctx, gvk, options, [&](Object& item) {
    // The item can be moved from, since ListEach does not touch it after the handler returns.
    items.push_back(std::move(item));
    return Error();
  });
  if (!list.ok()) return list.error();
  list->items = std::move(items);
  return list;
}

// The returned list carries metadata but no items. Handling happens while the body arrives, so
// `each` may already have run for early items when a later one, or the connection, fails the call.
Result<ObjectList> DirectClient::ListEach(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options,
                                          const std::function<Error(Object&)>& each) {
  auto t = Resolve(gvk, options.namespace_, "", "", false);
  if (!t.ok()) return t.error();
  RestRequest req;
  req.context = ctx;
  req.path = t->path;
  req.info = t->info;
  // Unset options stay out of the query; a limit of zero or less becomes "" and is skipped too.
  req.query.SetIfNotEmpty("labelSelector", options.label_selector)
      .SetIfNotEmpty("fieldSelector", options.field_selector)
      .SetIfNotEmpty("limit", options.limit > 0 ? std::to_string(options.limit) : "")
      .SetIfNotEmpty("continue", options.continue_token)
      .SetIfNotEmpty("resourceVersion", options.resource_version);
  // A page can be megabytes: it is decoded as it arrives, never held whole.
  req.whole_answer = true;
  auto stream = rest_->Stream(req);
  if (!stream.ok()) return stream.error();
  auto bad = [&](const char* what) {
    return Error::New(Format("%s %s: decoding the list: %s", req.method, req.path + req.query.Encode(), what),
                      Error::Kind::kDecode);
  };

  // The parser calls back at every step. Each element of the top-level
  // "items" array is taken out of the tree when it is complete, handed on,
  // and left out of the document; everything else (the list's metadata) is
  // kept. Depth 1 is the top-level object's members, depth 2 the elements of
  // its arrays.
  std::string member;          // the top-level member being read
  bool in_items = false;       // reading the elements of "items"
  Error failed;                // from decoding an item or from `each`
  const char* malformed = nullptr;
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    if (depth == 1) {
      if (event == E::key) member = parsed.get<std::string>();
      // Only an array directly under the top-level object counts. An "items" array inside
      // "metadata" starts at depth 2 and never gets here.
      if (event == E::array_start) in_items = member == "items";
      if (event == E::array_end) in_items = false;
      return true;
    }
    if (depth != 2 || !in_items) return true;
    if (event == E::object_start) return true;
    if (event == E::object_end) {
      // Returning false drops a value but does not stop the parser, so after a failure the
      // remaining items are still parsed, just not decoded or handed on.
      if (!failed && malformed == nullptr) {
        Json item = std::move(parsed);
        // List items usually come without their own type, so it is filled in from the requested
        // kind; values already present are kept.
        if (!item.contains("apiVersion")) item["apiVersion"] = gvk.APIVersion();
        if (!item.contains("kind")) item["kind"] = gvk.kind;
        auto obj = DecodeObject(std::move(item), req);
        failed = obj.ok() ? each(*obj) : obj.error();
      }
      return false;  // leave it out of the document
    }
    if (event == E::value || event == E::array_end) {
      if (malformed == nullptr) malformed = "an item is not a JSON object";
      return false;
    }
    return true;  // the start of an element that is an array
  };
  Json doc;
  ResponseStreamBuf body(**stream);
  std::istream in(&body);
  // An empty body skips the parser and leaves `doc` null, which is reported below as not being a
  // JSON object.
  if (in.peek() != std::istream::traits_type::eof()) {
    doc = Json::parse(in, on_event, /*allow_exceptions=*/false);
  }
  // A body cut short is the connection's fault, not the server's JSON.
  if (body.error()) return body.error();
  if (doc.is_discarded()) {
    return Error::New(Format("%s %s: the server answered with a body that is not JSON", req.method,
                             req.path + req.query.Encode()),
                      Error::Kind::kDecode);
  }
  // `failed` is only set while `malformed` is null, so testing it first reports whichever problem
  // came earlier in the body.
  if (failed) return failed;
  if (malformed != nullptr) return bad(malformed);
  if (!doc.is_object()) return bad("not a JSON object");
  ObjectList list;
  list.gvk = gvk.ListGVK();
  if (auto meta = doc.find("metadata"); meta != doc.end() && meta->is_object()) {
    if (auto rv = meta->find("resourceVersion"); rv != meta->end() && rv->is_string()) list.resource_version = *rv;
    if (auto c = meta->find("continue"); c != meta->end() && c->is_string()) list.continue_token = *c;
  }
  // The elements were removed during parsing, so a good array is empty by now. A missing or null
  // "items" counts as an empty list.
  if (auto items = doc.find("items"); items != doc.end() && !items->is_null() && !items->is_array()) {
    return bad("\"items\" is not a list");
  }
  return list;
}

// On success `obj` is replaced by the server's answer; on an error it is left as it was. The body
// is already serialized, and `obj` supplies just the kind, namespace and name.
Error DirectClient::Write(const Context& ctx, Object& obj, const char* method, std::string_view subresource,
                          std::string body, const char* content_type) {
  GroupVersionKind gvk = obj.GetGroupVersionKind();
  if (gvk.kind.empty() || gvk.version.empty()) return NoKind(obj);
  bool creating = std::string_view(method) == "POST";
  std::string name = obj.GetName();
  if (!creating && name.empty()) return Error::New("resource name may not be empty");
  auto t = Resolve(gvk, obj.GetNamespace(), creating ? "" : name, subresource, creating);
  if (!t.ok()) return t.error();
  RestRequest req;
  req.context = ctx;
  req.method = method;
  req.path = t->path;
  req.info = t->info;
  // A create posts to the collection, so Resolve was given no name; the object's own name is put
  // back for the request info.
  req.info.name = name;
  req.body = std::move(body);
  req.content_type = content_type;
  auto j = rest_->DoJSON(req);
  if (!j.ok()) return j.error();
  auto stored = DecodeObject(std::move(*j), req);
  if (!stored.ok()) return stored.error();
  obj = std::move(*stored);
  return Error();
}

Error DirectClient::Create(const Context& ctx, Object& obj) {
  return Write(ctx, obj, "POST", "", obj.Dump(), "application/json");
}

Error DirectClient::Update(const Context& ctx, Object& obj) {
  return Write(ctx, obj, "PUT", "", obj.Dump(), "application/json");
}

Error DirectClient::UpdateStatus(const Context& ctx, Object& obj) {
  return Write(ctx, obj, "PUT", "status", obj.Dump(), "application/json");
}

// Only the patch is sent. Other local changes in `obj` are not, and they are lost when the answer
// replaces it.
Error DirectClient::Patch(const Context& ctx, Object& obj, const Json& merge_patch) {
  return Write(ctx, obj, "PATCH", "", merge_patch.dump(), "application/merge-patch+json");
}

Error DirectClient::Delete(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
                           const DeleteOptions& options) {
  if (name.empty()) return Error::New("resource name may not be empty");
  auto t = Resolve(gvk, ns, name, "", false);
  if (!t.ok()) return t.error();
  RestRequest req;
  req.context = ctx;
  req.method = "DELETE";
  req.path = t->path;
  req.info = t->info;
  Json body = Json::object();
  if (!options.propagation_policy.empty()) body["propagationPolicy"] = options.propagation_policy;
  // Tests presence, not value: zero is a real setting and must be sent.
  if (options.grace_period_seconds) body["gracePeriodSeconds"] = *options.grace_period_seconds;
  if (!options.precondition_uid.empty()) body["preconditions"]["uid"] = options.precondition_uid;
  if (!options.precondition_resource_version.empty()) {
    body["preconditions"]["resourceVersion"] = options.precondition_resource_version;
  }
  // The type fields are added only if an option was set, so a plain delete has no body.
  if (!body.empty()) {
    body["kind"] = "DeleteOptions";
    body["apiVersion"] = "v1";
    req.body = body.dump();
  }
  auto resp = rest_->Do(req);
  return resp.error();
}

Result<std::unique_ptr<WatchStream>> DirectClient::Watch(const Context& ctx, const GroupVersionKind& gvk,
                                                         const WatchOptions& options) {
  auto t = Resolve(gvk, options.namespace_, "", "", false);
  if (!t.ok()) return t.error();
  RestRequest req;
  req.context = ctx;
  req.path = t->path;
  req.info = t->info;
  req.query.Set("watch", "true")
      .SetIfNotEmpty("labelSelector", options.label_selector)
      .SetIfNotEmpty("fieldSelector", options.field_selector)
      .SetIfNotEmpty("resourceVersion", options.resource_version)
      .SetIfNotEmpty("allowWatchBookmarks", options.allow_bookmarks ? "true" : "")
      .SetIfNotEmpty("timeoutSeconds", options.timeout_seconds > 0 ? std::to_string(options.timeout_seconds) : "");
  auto stream = rest_->Stream(req);
  if (!stream.ok()) return stream.error();
  return std::unique_ptr<WatchStream>(std::make_unique<DirectWatchStream>(std::move(*stream)));
}

}  // namespace kube
