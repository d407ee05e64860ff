/*
 * Builds one cache per namespace and puts them behind a single cache interface. The builder
 * returns a constructor that completes the options, creates the per-namespace caches and hands
 * them to the combined cache together with the shared scheme and REST mapping. Informer and index
 * calls find an object's kind through the scheme where needed and its scope through the mapping,
 * then pick one cache or loop over all. Reads choose by namespace first, and a list asks for the
 * scope only when no namespace is given. The mutex guards just the cancel functions and threads
 * that starting adds and destruction takes away.
 */
#include "warden/cache/multi_namespace_cache.h"

#include "ctrl/cache/informer_cache.h"
#include "ctrl/log.h"
#include "kube/core/format.h"
#include "kube/discovery/discovery_client.h"

namespace warden::cache {

namespace {

// Names the list type in errors, as %T would.
struct ObjectListType {
  static constexpr const char* kTypeName = "*kube.ObjectList";
  std::string String() const { return ""; }
};

}  // namespace

// Works on its own copy of the options, so the caller's stay as they were. The builder calls it
// once per combined cache, before the namespace loop, so discovery is read once and not once per
// namespace.
kube::Result<ctrl::CacheOptions> defaultOpts(const ctrl::Connection& connection, ctrl::CacheOptions opts) {
  if (!opts.scheme) {
    auto scheme = std::make_shared<kube::Scheme>();
    if (kube::Error err = kube::AddBuiltinKindsToScheme(*scheme)) return err;
    opts.scheme = std::move(scheme);
  }
  if (!opts.mapper) {
    // The lambda gathers the two ways of failing, creating the discovery client and reading the
    // mapping from it, into one result, so that both are logged and wrapped in the same place
    // below.
    kube::Result<std::shared_ptr<kube::RESTMapper>> mapper = [&]() -> kube::Result<std::shared_ptr<kube::RESTMapper>> {
      auto discovery = kube::DiscoveryClient::New(connection.config);
      if (!discovery.ok()) return discovery.error();
      auto m = kube::DiscoveryRESTMapper::New(*discovery);
      if (!m.ok()) return m.error();
      return std::shared_ptr<kube::RESTMapper>(*m);
    }();
    if (!mapper.ok()) {
      ctrl::ObjectCacheLog().Error(mapper.error(), "Failed to get API Group-Resources");
      return kube::Errorf("could not create a REST mapping from the configuration: %w", mapper.error());
    }
    opts.mapper = *mapper;
  }
  if (!opts.resync) opts.resync = defaultResyncTime;
  return opts;
}

ctrl::NewCacheFunc MultiNamespacedCacheBuilder(std::vector<std::string> namespaces,
                                               ctrl::NewCacheFunc newNamespaceCache) {
  if (!newNamespaceCache) newNamespaceCache = ctrl::InformerCache::New;
  // The list and the constructor are captured by value, so the returned function can outlive this
  // call and be run more than once, each run building a separate set of caches.
  return [namespaces = std::move(namespaces), newNamespaceCache = std::move(newNamespaceCache)](
             const ctrl::Connection& connection,
             const ctrl::CacheOptions& options) -> kube::Result<std::shared_ptr<ctrl::Cache>> {
    // Tested before anything else because front() below needs at least one element, and so that an
    // empty list costs no discovery request.
    if (namespaces.empty()) return kube::Error::New("namespace list is empty");
    kube::Result<ctrl::CacheOptions> opts = defaultOpts(connection, options);
    if (!opts.ok()) return opts.error();
    // One thread calls the handlers of every namespace's informers.
    if (!opts->dispatcher) opts->dispatcher = std::make_shared<ctrl::EventDispatcher>();
    std::map<std::string, std::shared_ptr<ctrl::Cache>> caches;
    for (const std::string& ns : namespaces) {
      // A fresh copy for each namespace, so only namespace_ differs between them. The scheme,
      // mapper and dispatcher are shared pointers, so every copy refers to the same ones.
      ctrl::CacheOptions nsOpts = *opts;
      nsOpts.namespace_ = ns;
      kube::Result<std::shared_ptr<ctrl::Cache>> c = newNamespaceCache(connection, nsOpts);
      if (!c.ok()) return c.error();
      // Keyed by name: a namespace listed twice is built twice, and the later cache replaces the
      // earlier.
      caches[ns] = *c;
    }
    // The first namespace must come from the vector, since the map is sorted by name. For the list
    // "b", "a" the cluster-scoped kinds go to "b", although loops over the map visit "a" first.
    return std::shared_ptr<ctrl::Cache>(
        std::make_shared<multiNamespaceCache>(std::move(caches), opts->scheme, opts->mapper, namespaces.front()));
  };
}

// --- multiNamespaceInformer ---

void multiNamespaceInformer::AddEventHandler(std::shared_ptr<ctrl::ResourceEventHandler> handler) {
  // All informers share the one handler object, so it receives the events of every namespace and
  // must tell them apart by the object's own namespace.
  for (const auto& [ns, informer] : namespaceToInformer) informer->AddEventHandler(handler);
}

void multiNamespaceInformer::AddEventHandlerWithResyncPeriod(std::shared_ptr<ctrl::ResourceEventHandler> handler,
                                                             std::chrono::milliseconds resyncPeriod) {
  for (const auto& [ns, informer] : namespaceToInformer) {
    informer->AddEventHandlerWithResyncPeriod(handler, resyncPeriod);
  }
}

kube::Error multiNamespaceInformer::AddIndexers(const ctrl::Indexers& indexers) {
  for (const auto& [ns, informer] : namespaceToInformer) {
    if (kube::Error err = informer->AddIndexers(indexers)) return err;
  }
  return {};
}

// Stops at the first informer that has not synced. With no informers at all the answer is true.
bool multiNamespaceInformer::HasSynced() const {
  for (const auto& [ns, informer] : namespaceToInformer) {
    if (!informer->HasSynced()) return false;
  }
  return true;
}

// --- multiNamespaceCache ---

multiNamespaceCache::multiNamespaceCache(std::map<std::string, std::shared_ptr<ctrl::Cache>> caches,
                                         std::shared_ptr<const kube::Scheme> scheme,
                                         std::shared_ptr<kube::RESTMapper> restMapper, std::string clusterScopedNs)
    : namespaceToCache(std::move(caches)),
      Scheme(std::move(scheme)),
      mapper(std::move(restMapper)),
      nsForClScopedResource(std::move(clusterScopedNs)) {}

// Every context is cancelled before the first join, so the caches wind down side by side. The
// threads are swapped out under the lock and joined after it is released, so mu_ is not held
// during the wait. The joins are required: destroying a std::thread that is still joinable ends
// the process.
multiNamespaceCache::~multiNamespaceCache() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const ctrl::CancelFunc& stop : stops_) stop();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

// Scope comes from the REST mapping alone, so a kind the mapping cannot resolve is an error here
// and is never taken for a namespaced one.
kube::Result<bool> multiNamespaceCache::isClusterScoped(const kube::GroupVersionKind& gvk) {
  if (!mapper) return kube::Error::New("the cache has no REST mapping");
  return ctrl::IsClusterScoped(*mapper, gvk);
}

// Only the object's kind matters; its name and namespace play no part in choosing the informers.
kube::Result<std::shared_ptr<ctrl::Informer>> multiNamespaceCache::GetInformer(const ctrl::Context& ctx,
                                                                               const kube::Object& obj) {
  kube::Result<kube::GroupVersionKind> gvk = ctrl::GVKForObject(obj, Scheme.get());
  if (!gvk.ok()) return gvk.error();
  return GetInformerForKind(ctx, *gvk);
}

kube::Result<std::shared_ptr<ctrl::Informer>> multiNamespaceCache::GetInformerForKind(
    const ctrl::Context& ctx, const kube::GroupVersionKind& gvk) {
  kube::Result<bool> clusterScoped = isClusterScoped(gvk);
  if (!clusterScoped.ok()) return clusterScoped.error();
  std::map<std::string, std::shared_ptr<ctrl::Informer>> informers;
  // A cluster-scoped kind is still wrapped in a multiNamespaceInformer, with a single entry, so
  // callers get the same type either way. Asking every cache instead would deliver each
  // cluster-wide object once per namespace.
  if (*clusterScoped) {
    auto it = namespaceToCache.find(nsForClScopedResource);
    if (it == namespaceToCache.end()) {
      return kube::Errorf("unable to get: %v because of unknown namespace for cluster scoped cache",
                          nsForClScopedResource);
    }
    kube::Result<std::shared_ptr<ctrl::Informer>> informer = it->second->GetInformerForKind(ctx, gvk);
    if (!informer.ok()) return informer.error();
    informers[nsForClScopedResource] = *informer;
  } else {
    for (const auto& [ns, cache] : namespaceToCache) {
      kube::Result<std::shared_ptr<ctrl::Informer>> informer = cache->GetInformerForKind(ctx, gvk);
      if (!informer.ok()) return informer.error();
      informers[ns] = *informer;
    }
  }
  return std::shared_ptr<ctrl::Informer>(std::make_shared<multiNamespaceInformer>(std::move(informers)));
}

kube::Result<std::shared_ptr<ctrl::Informer>> multiNamespaceCache::GetInformerForKindIn(
    const ctrl::Context& ctx, const kube::GroupVersionKind& gvk, const std::string& ns) {
  kube::Result<bool> clusterScoped = isClusterScoped(gvk);
  if (!clusterScoped.ok()) return clusterScoped.error();
  // Both choices are existing strings, so this binds a reference without a copy. The result below
  // is the namespace's own informer, not a multiNamespaceInformer.
  const std::string& in = *clusterScoped ? nsForClScopedResource : ns;
  auto it = namespaceToCache.find(in);
  if (it == namespaceToCache.end()) {
    return kube::Errorf("unable to get: %v because of unknown namespace for the cache", in);
  }
  return it->second->GetInformerForKind(ctx, gvk);
}

kube::Error multiNamespaceCache::Start(const ctrl::Context& ctx) {
  std::lock_guard<std::mutex> hold(mu_);
  // One derived context serves all the threads of this call. It ends with the caller's context or
  // through `cancel`, which is kept so that the destructor can stop the threads by itself.
  auto [runCtx, cancel] = ctrl::Context::WithCancel(ctx);
  stops_.push_back(cancel);
  for (const auto& [ns, cache] : namespaceToCache) {
    // The thread takes copies of the name, the shared pointer and the context, because the loop
    // variables are gone once Start returns. By then there is no caller left to give an error to,
    // so it is logged.
    threads_.emplace_back([ns = ns, cache = cache, runCtx = runCtx] {
      if (kube::Error err = cache->Start(runCtx)) {
        ctrl::ObjectCacheLog().Error(err, "multinamespace cache failed to start namespaced informer",
                                     {{"namespace", ns}});
      }
    });
  }
  return {};
}

bool multiNamespaceCache::WaitForCacheSync(const ctrl::Context& ctx) {
  bool synced = true;
  for (const auto& [ns, cache] : namespaceToCache) {
    if (!cache->WaitForCacheSync(ctx)) synced = false;
  }
  return synced;
}

// The index must exist in each cache that may serve the kind, hence the same scope split as for
// informers. For a namespaced kind the first failure ends the loop, and the caches before it in
// name order keep the index they have just been given.
kube::Error multiNamespaceCache::IndexField(const ctrl::Context& ctx, const kube::Object& obj,
                                            std::string_view field, ctrl::IndexerFunc extract) {
  kube::Result<kube::GroupVersionKind> gvk = ctrl::GVKForObject(obj, Scheme.get());
  if (!gvk.ok()) return gvk.error();
  kube::Result<bool> clusterScoped = isClusterScoped(*gvk);
  if (!clusterScoped.ok()) return clusterScoped.error();
  if (*clusterScoped) {
    auto it = namespaceToCache.find(nsForClScopedResource);
    if (it == namespaceToCache.end()) {
      return kube::Errorf("unable to get: %v because of unknown namespace for cluster scoped cache",
                          nsForClScopedResource);
    }
    return it->second->IndexField(ctx, obj, field, extract);
  }
  for (const auto& [ns, cache] : namespaceToCache) {
    if (kube::Error err = cache->IndexField(ctx, obj, field, extract)) return err;
  }
  return {};
}

// The scope is not looked up, so a key must match how its kind is scoped. With the list "b", "a",
// the key "a/x" reads from "a", a key without namespace reads from "b", and "c/x" fails even if
// the kind is cluster-scoped.
kube::Error multiNamespaceCache::Get(const ctrl::Context& ctx, const ctrl::NamespacedName& key, kube::Object& obj) {
  if (!key.namespace_.empty()) {
    auto it = namespaceToCache.find(key.namespace_);
    if (it == namespaceToCache.end()) {
      return kube::Errorf("unable to get: %v because of unknown namespace for the cache",
                          key.namespace_ + "/" + key.name);
    }
    return it->second->Get(ctx, key, obj);
  }
  auto it = namespaceToCache.find(nsForClScopedResource);
  if (it == namespaceToCache.end()) {
    return kube::Errorf("unable to get: %v because of unknown namespace for cluster scoped cache",
                        nsForClScopedResource);
  }
  return it->second->Get(ctx, key, obj);
}

std::optional<std::string> multiNamespaceCache::LastSeenVersion(const kube::GroupVersionKind& gvk,
                                                                std::string_view ns) {
  auto it = namespaceToCache.find(ns.empty() ? nsForClScopedResource : std::string(ns));
  if (it == namespaceToCache.end()) return std::nullopt;
  // `ns` is passed on as given: an empty one picks the first namespace's cache but stays empty in
  // the question put to it.
  return it->second->LastSeenVersion(gvk, ns);
}

kube::Result<kube::GroupVersionKind> multiNamespaceCache::objectTypeForListObject(const kube::ObjectList& list) {
  const kube::GroupVersionKind& gvk = list.gvk;
  if (gvk.kind.empty()) return kube::Errorf("the list type %T names no kind", ObjectListType{});
  // Must come before ItemGVK, which is meaningful only for a list kind: "PodList" gives "Pod",
  // while a plain "Pod" is refused here.
  if (!gvk.IsList()) {
    return kube::Errorf("non-list type %T (kind %q) passed as output", ObjectListType{}, gvk);
  }
  // An untyped list: the item kind is the whole answer.
  return gvk.ItemGVK();
}

// Has three outcomes: an error, one cache, or a successful null that tells List and ListEach to
// merge. The pointer is not owning; it stays valid because namespaceToCache is const and keeps the
// caches for the life of this object.
kube::Result<ctrl::Cache*> multiNamespaceCache::listCache(const kube::ObjectList& list,
                                                           const kube::ListOptions& options) {
  // A named namespace settles the choice at once, so neither the list kind nor the scope is
  // checked on this path.
  if (!options.namespace_.empty()) {
    auto it = namespaceToCache.find(options.namespace_);
    if (it == namespaceToCache.end()) {
      return kube::Errorf("unable to get: %v because of unknown namespace for the cache", options.namespace_);
    }
    return it->second.get();
  }
  kube::Result<kube::GroupVersionKind> itemKind = objectTypeForListObject(list);
  if (!itemKind.ok()) return itemKind.error();
  kube::Result<bool> clusterScoped = isClusterScoped(*itemKind);
  if (!clusterScoped.ok()) return clusterScoped.error();
  if (!*clusterScoped) return static_cast<ctrl::Cache*>(nullptr);
  auto it = namespaceToCache.find(nsForClScopedResource);
  if (it == namespaceToCache.end()) {
    return kube::Errorf("unable to get: %v because of unknown namespace for cluster scoped cache",
                        nsForClScopedResource);
  }
  return it->second.get();
}

kube::Error multiNamespaceCache::List(const ctrl::Context& ctx, kube::ObjectList& list,
                                      const kube::ListOptions& options) {
  kube::Result<ctrl::Cache*> single = listCache(list, options);
  if (!single.ok()) return single.error();
  if (*single != nullptr) return (*single)->List(ctx, list, options);

  // Results gather here and `list` is written only after the last cache has answered, which is
  // what leaves it unchanged on an error.
  std::vector<kube::Object> merged = list.items;
  std::string resourceVersion;
  for (const auto& [ns, cache] : namespaceToCache) {
    kube::ObjectList copy = list;
    if (kube::Error err = cache->List(ctx, copy, options)) return err;
    merged.insert(merged.end(), std::make_move_iterator(copy.items.begin()),
                  std::make_move_iterator(copy.items.end()));
    // Overwritten on each pass, so the version kept is that of the last namespace in name order,
    // not in the order of the configured list: for "b", "a" it is the one from "b".
    resourceVersion = std::move(copy.resource_version);
  }
  list.resource_version = std::move(resourceVersion);
  list.items = std::move(merged);
  return {};
}

kube::Error multiNamespaceCache::ListEach(const ctrl::Context& ctx, kube::ObjectList& list,
                                          const kube::ListOptions& options,
                                          const std::function<kube::Error(kube::Object&)>& each) {
  kube::Result<ctrl::Cache*> single = listCache(list, options);
  if (!single.ok()) return single.error();
  if (*single != nullptr) return (*single)->ListEach(ctx, list, options, each);

  // As List merges: what `list` held, then every namespace's objects.
  std::vector<kube::Object> held = std::move(list.items);
  // A moved-from vector has no specified content, so it is cleared explicitly. On the merged path
  // the objects reach the caller through `each` and are not put back into `list`.
  list.items.clear();
  for (kube::Object& item : held) {
    if (kube::Error err = each(item)) return err;
  }
  std::string resourceVersion;
  for (const auto& [ns, cache] : namespaceToCache) {
    // Each cache gets a new list carrying only the kind. Passing `list` itself would mix the
    // caches' results, and its version is to be set only after all have succeeded.
    kube::ObjectList part;
    part.gvk = list.gvk;
    // An error ends the walk, but objects already handed to `each` are not taken back, so the
    // callback must cope with a partial run.
    if (kube::Error err = cache->ListEach(ctx, part, options, each)) return err;
    resourceVersion = std::move(part.resource_version);
  }
  list.resource_version = std::move(resourceVersion);
  return {};
}

}  // namespace warden::cache
