// The interfaces through which the operator reads and writes Kubernetes
// objects, whatever serves them (the API server directly, or a cache):
// Reader (get, list), Writer (create, update, merge patch, delete),
// StatusWriter (the status subresource), Client (all three) and Watcher
// (streams of changes).
//
// Objects are untyped documents (kube::Object) that name their own kind
// (apiVersion and kind); the implementations find the resource that serves a
// kind through the REST mapping, so a namespaced kind needs a namespace and a
// cluster-scoped kind ignores any namespace given.
//
// Outcomes: every failure is an error value. API answers keep their Status
// through wraps: IsNotFound, IsConflict, IsAlreadyExists, IsInvalid,
// IsForbidden, ShouldRelist (410) tell them apart; IsTransport means no answer
// at all; IsNoMatchError means the server serves no such kind.
//
// Every call takes the caller's Context first, as the first argument: once
// it is done, a request waiting for the rate limiter or in flight is
// abandoned at once, and the call fails with an error that wraps ctx.Err()
// (a watch opened with it ends the same way). Tests and callers with no
// deadline of their own pass a background Context().
//
// Implementations are safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/watch_decoder.h"
#include "kube/core/context.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kube {

struct ObjectList {
  GroupVersionKind gvk;  // the list's kind: "ConfigMapList"
  std::string resource_version;
  std::string continue_token;  // non-empty when more items remain
  std::vector<Object> items;   // each carries its apiVersion and kind
};

struct ListOptions {
  std::string namespace_;  // "" for all namespaces (or a cluster-scoped kind)
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;  // 0: no limit
  std::string continue_token;
  std::string resource_version;
};

struct DeleteOptions {
  std::string propagation_policy;  // "", "Orphan", "Background" or "Foreground"
  std::optional<int64_t> grace_period_seconds;
  std::string precondition_uid;
  std::string precondition_resource_version;
};

struct WatchOptions {
  std::string namespace_;  // "" for all namespaces
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;  // start after this version; "" for "now", after a synthetic ADDED of each object
  bool allow_bookmarks = false;
  int64_t timeout_seconds = 0;  // the server ends the watch after this long; 0: the server's default
};

class Reader {
 public:
  virtual ~Reader() = default;
  // The object `name` of kind `gvk` in namespace `ns` ("" for cluster-scoped
  // kinds). A missing object gives an error for which IsNotFound is true.
  virtual Result<Object> Get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                             std::string_view name) = 0;
  // Objects of kind `gvk` (the items' kind, not the list's). Limit
  // and continue page through large lists: a non-empty continue_token in the
  // answer asks for another call with it.
  virtual Result<ObjectList> List(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options) = 0;
  // List, handing each item to `each` as soon as it is decoded instead of
  // collecting them (the answer's `items` stays empty), so that a large page
  // is never held whole as decoded objects. An error from `each` ends the
  // call and is returned. Items already handed over before an error belong
  // to a list that failed. This default collects the page with List.
  virtual Result<ObjectList> ListEach(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options,
                                      const std::function<Error(Object&)>& each) {
    auto list = List(ctx, gvk, options);
    if (!list.ok()) return list.error();
    for (Object& item : list->items) {
      if (Error err = each(item)) return err;
    }
    list->items.clear();
    return list;
  }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Creates `obj` (its apiVersion, kind, namespace and name, or generateName)
  // and replaces it with the stored object. IsAlreadyExists when taken.
  virtual Error Create(const Context& ctx, Object& obj) = 0;
  // Replaces the stored object with `obj`, whose resourceVersion must be the
  // current one (IsConflict otherwise); `obj` becomes the stored object.
  virtual Error Update(const Context& ctx, Object& obj) = 0;
  // Applies a JSON merge patch to the object `obj` names; `obj` becomes the
  // stored object.
  virtual Error Patch(const Context& ctx, Object& obj, const Json& merge_patch) = 0;
  // Deletes an object. IsNotFound when it does not exist.
  virtual Error Delete(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
                       const DeleteOptions& options = {}) = 0;
};

class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  // Writes `obj`'s status through the status subresource (the rest of `obj`
  // is ignored by the server); `obj` becomes the stored object.
  virtual Error UpdateStatus(const Context& ctx, Object& obj) = 0;
};

class Client : public Reader, public Writer, public StatusWriter {};

// A stream of changes to objects of one kind.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Blocks for the next event. nullopt when the stream has ended (the
  // server's time-out, a closed connection at an event boundary, or Stop); an
  // error for an ERROR event (ShouldRelist is true for 410), a broken or
  // malformed stream. After an error or the end, the stream is done.
  virtual Result<std::optional<WatchEvent>> Next() = 0;
  // Ends the stream; a Next blocked in another thread returns nullopt. Safe
  // from any thread while the stream is alive.
  virtual void Stop() = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Opens a watch on objects of kind `gvk`.
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionKind& gvk,
                                                     const WatchOptions& options) = 0;
};

}  // namespace kube
