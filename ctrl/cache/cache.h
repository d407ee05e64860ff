// The cache contract: what the manager, its client and the controllers'
// watches need from a cache, whichever cache serves them (the per-namespace
// InformerCache, or a cache composed of several).
//
//   Informers    informers by kind, start and sync, field indexes
//   CacheReader  get and list of cached objects
//   Cache        both
//
// A cache is built by a NewCacheFunc from the connection to the API server
// and CacheOptions; the manager takes the constructor as an option.
//
// Objects are untyped (kube::Object) and name their kind through apiVersion
// and kind; lists are kube::ObjectList whose gvk is the list kind
// ("ConfigMapList").
//
// Implementations are safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctrl/cache/event_dispatcher.h"
#include "ctrl/cache/informer.h"
#include "ctrl/cache/shared_informer.h"
#include "ctrl/context.h"
#include "ctrl/types.h"
#include "kube/client/client.h"
#include "kube/config/rest_config.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/discovery/rest_mapper.h"

namespace ctrl {

// Extracts the values of one field of an object, for IndexField.
using IndexerFunc = std::function<std::vector<std::string>(const kube::Object&)>;

class Informers {
 public:
  virtual ~Informers() = default;
  // The informer of `obj`'s kind (its apiVersion and kind), created on
  // first use; started at once when the cache runs already. Errors: the
  // object names no kind, or the REST mapping does not know it.
  virtual kube::Result<std::shared_ptr<Informer>> GetInformer(const Context& ctx, const kube::Object& obj) = 0;
  virtual kube::Result<std::shared_ptr<Informer>> GetInformerForKind(const Context& ctx,
                                                                     const kube::GroupVersionKind& gvk) = 0;
  // Runs the informers until `ctx` is done. Returns an error when the cache
  // cannot start (started before). InformerCache blocks until `ctx` is done
  // and its informers have stopped; a cache may also return at once, as
  // long as everything stops when `ctx` is done.
  virtual kube::Error Start(const Context& ctx) = 0;
  // Blocks until every informer created so far has synced, or `ctx` is
  // done; true when all synced.
  virtual bool WaitForCacheSync(const Context& ctx) = 0;
  // Indexes objects of `obj`'s kind by the values `extract` returns, so
  // that a List whose field selector demands `field`=value (exactly) is
  // answered from the index.
  virtual kube::Error IndexField(const Context& ctx, const kube::Object& obj, std::string_view field,
                                 IndexerFunc extract) = 0;
};

class CacheReader {
 public:
  virtual ~CacheReader() = default;
  // Fills `obj` (which names the kind through apiVersion and kind) with the
  // cached object `key`; a cluster-scoped kind ignores the key's namespace.
  // Not cached: an error for which kube::IsNotFound is true. Blocks until
  // the kind's informer has synced (or `ctx` is done).
  virtual kube::Error Get(const Context& ctx, const NamespacedName& key, kube::Object& obj) = 0;
  // Replaces `list`'s items (its gvk is the list kind) with the cached
  // objects matching `options`: namespace, label selector, field selector
  // (exact matches on indexed fields come from the index, other
  // requirements are tested on each object) and limit (at most that many
  // items; continue tokens are not interpreted). Sets the list's
  // resourceVersion to the informer's last one. On error `list` is left
  // unchanged.
  virtual kube::Error List(const Context& ctx, kube::ObjectList& list, const kube::ListOptions& options) = 0;
  // List, handing each matching object to `each` as soon as it is decoded
  // instead of collecting them (`list`'s items stay empty), so that a large
  // list is never held whole as decoded objects. An error from `each` ends
  // the call and is returned. This default collects the list with List.
  virtual kube::Error ListEach(const Context& ctx, kube::ObjectList& list, const kube::ListOptions& options,
                               const std::function<kube::Error(kube::Object&)>& each) {
    if (kube::Error err = List(ctx, list, options)) return err;
    std::vector<kube::Object> items = std::move(list.items);
    list.items.clear();
    for (kube::Object& item : items) {
      if (kube::Error err = each(item)) return err;
    }
    return {};
  }
  // The resourceVersion up to which the cached objects of `gvk` in `ns`
  // (ignored for a cluster-scoped kind) follow the server: the last list or
  // event their informer applied. Nullopt when this cache cannot tell, or
  // holds no synced informer of the kind (none is made for the question).
  virtual std::optional<std::string> LastSeenVersion(const kube::GroupVersionKind& gvk, std::string_view ns) {
    (void)gvk;
    (void)ns;
    return std::nullopt;
  }
};

class Cache : public Informers, public CacheReader {};

// "the cache is not started, can not read objects": a read before Start.
const kube::Error& ErrCacheNotStarted();

// The connection a cache reaches the API server through.
struct Connection {
  kube::RestConfig config;                 // what the connection was made from
  std::shared_ptr<kube::Reader> reader;    // lists
  std::shared_ptr<kube::Watcher> watcher;  // watches
};

// Settings of one kind's informer, overriding the defaults.
struct ByObject {
  std::string label_selector;
  std::string field_selector;
  TransformFunc transform;  // null: the default transform
};

struct CacheOptions {
  std::shared_ptr<const kube::Scheme> scheme;
  std::shared_ptr<kube::RESTMapper> mapper;
  // The resync period of every informer; nullopt: kDefaultResyncPeriod.
  std::optional<std::chrono::milliseconds> resync;
  // Namespaced kinds are watched in this namespace only; "" for all.
  // Cluster-scoped kinds are always watched cluster-wide.
  std::string namespace_;
  std::map<kube::GroupVersionKind, ByObject> by_object;
  std::string default_label_selector;
  std::string default_field_selector;
  // Null: DropManagedFields. A per-kind transform replaces it.
  TransformFunc default_transform;
  // Back-off of the informers' list and watch retries.
  BackoffOptions backoff;
  // The thread that calls the event handlers of every informer of the
  // cache; caches may share one. Null: the cache starts its own.
  std::shared_ptr<EventDispatcher> dispatcher;
  // Told whether each informer has a watch open; null: nobody.
  std::shared_ptr<Liveness> liveness;
};

// 10 hours.
inline constexpr std::chrono::milliseconds kDefaultResyncPeriod = std::chrono::hours(10);

using NewCacheFunc = std::function<kube::Result<std::shared_ptr<Cache>>(const Connection&, const CacheOptions&)>;

// The kind `obj` names (apiVersion and kind). Errors: no kind ("Object
// 'Kind' is missing in '<json>'"); with a scheme, a kind it does not
// register (kube::NotRegisteredError).
kube::Result<kube::GroupVersionKind> GVKForObject(const kube::Object& obj, const kube::Scheme* scheme = nullptr);

// True when the REST mapping names `gvk`'s scope "root". Errors: the
// mapping's.
kube::Result<bool> IsClusterScoped(kube::RESTMapper& mapper, const kube::GroupVersionKind& gvk);

}  // namespace ctrl
