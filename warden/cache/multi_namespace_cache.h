// The manager's cache over a fixed list of namespaces: one ordinary
// per-namespace cache for each namespace of the list, with every read and
// watch routed to the right one (or to all of them, results merged), and
// cluster-scoped kinds served by the cache of the first namespace, which
// watches them cluster-wide.
//
// Routing:
//   - informers and field indexes of a cluster-scoped kind: the first
//     namespace's cache only; of a namespaced kind: every namespace's cache,
//     combined in a multiNamespaceInformer that fans handlers out to all;
//   - Get: by the key's namespace alone (no scope test); an empty namespace
//     goes to the first namespace's cache;
//   - List with a namespace: that namespace's cache; without one: the first
//     namespace's cache for a cluster-scoped kind, else every namespace's
//     cache, merged after the items the list already holds. Limits apply per
//     namespace, so a merged list may hold up to the limit times the number
//     of namespaces; its resourceVersion is that of the namespace listed
//     last, and it is no single consistent snapshot.
//
// Threads: Start runs each per-namespace cache on a thread of its own until
// the context ends (or the cache is destroyed). The maps are filled while
// the cache is built and only read afterwards, so every operation may be
// called from any thread; each per-namespace cache does its own locking.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ctrl/cache/cache.h"
#include "ctrl/cache/informer.h"
#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/gvk.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/discovery/rest_mapper.h"

namespace warden::cache {

// The resync period of every per-namespace cache when the options carry none.
inline constexpr std::chrono::milliseconds defaultResyncTime = std::chrono::hours(10);

// A cache constructor over `namespaces` (in this order; the first also
// serves cluster-scoped kinds) that builds each per-namespace cache with
// `newNamespaceCache` (null: the framework's ordinary cache,
// ctrl::InformerCache::New). The constructor fails with "namespace list is
// empty" for an empty list, with defaultOpts' error, or with the first
// per-namespace constructor's error (dropping the caches built so far).
ctrl::NewCacheFunc MultiNamespacedCacheBuilder(std::vector<std::string> namespaces,
                                               ctrl::NewCacheFunc newNamespaceCache = nullptr);

// The informers of one kind in each covered namespace, seen as one.
class multiNamespaceInformer : public ctrl::Informer {
 public:
  explicit multiNamespaceInformer(std::map<std::string, std::shared_ptr<ctrl::Informer>> informers)
      : namespaceToInformer(std::move(informers)) {}

  // Add the same handler (with the same period) to every informer.
  void AddEventHandler(std::shared_ptr<ctrl::ResourceEventHandler> handler) override;
  void AddEventHandlerWithResyncPeriod(std::shared_ptr<ctrl::ResourceEventHandler> handler,
                                       std::chrono::milliseconds resyncPeriod) override;
  // Adds the indexers to each informer in turn; the first failure is
  // returned at once, the informers already done keep theirs.
  kube::Error AddIndexers(const ctrl::Indexers& indexers) override;
  // True when every informer has synced.
  bool HasSynced() const override;

  const std::map<std::string, std::shared_ptr<ctrl::Informer>> namespaceToInformer;
};

class multiNamespaceCache : public ctrl::Cache {
 public:
  multiNamespaceCache(std::map<std::string, std::shared_ptr<ctrl::Cache>> namespaceToCache,
                      std::shared_ptr<const kube::Scheme> scheme, std::shared_ptr<kube::RESTMapper> mapper,
                      std::string nsForClScopedResource);
  // Stops the per-namespace caches' threads, if still running, and waits
  // for them.
  ~multiNamespaceCache() override;
  multiNamespaceCache(const multiNamespaceCache&) = delete;
  multiNamespaceCache& operator=(const multiNamespaceCache&) = delete;

  // Errors: the kind unknown to the scheme (GetInformer) or to the REST
  // mapping, and the per-namespace caches' errors.
  kube::Result<std::shared_ptr<ctrl::Informer>> GetInformer(const ctrl::Context& ctx, const kube::Object& obj) override;
  kube::Result<std::shared_ptr<ctrl::Informer>> GetInformerForKind(const ctrl::Context& ctx,
                                                                   const kube::GroupVersionKind& gvk) override;
  // The informer of `gvk` in the namespace `ns` of the list alone
  // (cluster-scoped kinds: the cluster-wide one, whatever `ns`), created as
  // a read there would create it. Errors: as GetInformerForKind, and "unable
  // to get: <ns> because of unknown namespace for the cache" for a namespace
  // outside the list.
  kube::Result<std::shared_ptr<ctrl::Informer>> GetInformerForKindIn(const ctrl::Context& ctx,
                                                                     const kube::GroupVersionKind& gvk,
                                                                     const std::string& ns);
  // Starts every per-namespace cache on a thread of its own and returns
  // success at once. A per-namespace cache that fails to start is logged
  // ("multinamespace cache failed to start namespaced informer", key
  // "namespace"); the others go on.
  kube::Error Start(const ctrl::Context& ctx) override;
  // Asks every per-namespace cache, each even after another answered false;
  // true when all answered true.
  bool WaitForCacheSync(const ctrl::Context& ctx) override;
  kube::Error IndexField(const ctrl::Context& ctx, const kube::Object& obj, std::string_view field,
                         ctrl::IndexerFunc extract) override;
  // Errors: "unable to get: <ns>/<name> because of unknown namespace for the
  // cache" for a namespace outside the list; "unable to get: <ns> because of
  // unknown namespace for cluster scoped cache" when the first namespace's
  // cache is missing (a cache built other than by the constructor).
  kube::Error Get(const ctrl::Context& ctx, const ctrl::NamespacedName& key, kube::Object& obj) override;
  // Errors: as Get, with the namespace alone; "non-list type *kube.ObjectList
  // (kind "<gvk>") passed as output" for a list kind not ending in "List";
  // the scope test's; the first per-namespace list's (the list is then left
  // unchanged).
  kube::Error List(const ctrl::Context& ctx, kube::ObjectList& list, const kube::ListOptions& options) override;
  // List, one object at a time, routed as List routes; the items `list`
  // holds already are handed over first.
  kube::Error ListEach(const ctrl::Context& ctx, kube::ObjectList& list, const kube::ListOptions& options,
                       const std::function<kube::Error(kube::Object&)>& each) override;
  // The answer of the cache of `ns`, or of the first namespace's for an
  // empty `ns`; nullopt for a namespace outside the list.
  std::optional<std::string> LastSeenVersion(const kube::GroupVersionKind& gvk, std::string_view ns) override;

  const std::map<std::string, std::shared_ptr<ctrl::Cache>> namespaceToCache;
  const std::shared_ptr<const kube::Scheme> Scheme;
  const std::shared_ptr<kube::RESTMapper> mapper;
  const std::string nsForClScopedResource;

 private:
  // True when the REST mapping names the kind's scope "root".
  kube::Result<bool> isClusterScoped(const kube::GroupVersionKind& gvk);
  // The kind of the items of `list`.
  kube::Result<kube::GroupVersionKind> objectTypeForListObject(const kube::ObjectList& list);
  // The one cache that serves a list: the namespace's when `options` name
  // one, the cluster-scoped cache for a cluster-scoped kind; null when every
  // namespace's cache contributes.
  kube::Result<ctrl::Cache*> listCache(const kube::ObjectList& list, const kube::ListOptions& options);

  std::mutex mu_;
  std::vector<ctrl::CancelFunc> stops_;  // cancel the contexts the threads run with
  std::vector<std::thread> threads_;
};

// The options with their gaps filled: a scheme of the built-in kinds, a
// REST mapping read once from the API server's discovery ("Failed to get
// API Group-Resources" is logged on the object-cache logger and the
// constructor fails when it cannot be read), defaultResyncTime. Everything
// else passes through.
kube::Result<ctrl::CacheOptions> defaultOpts(const ctrl::Connection& connection, ctrl::CacheOptions opts);

}  // namespace warden::cache
