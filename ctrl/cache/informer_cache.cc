/*
 * Answers reads of cluster objects from local stores that informers keep current, instead of
 * asking the server each time. EntryFor is the one place that builds an informer and puts it in
 * the informers_ map; registration, indexing and reads all reach their kind through it. Start
 * gives the informers a thread each, blocks until its context ends and then joins them. Reads go
 * through ReadyEntry, which demands a started cache and a synced informer, and then decode objects
 * out of the informer's store. The mutex mu_ guards the map, the thread list and the started and
 * stopped flags, and is released before any wait for a sync, a context or a thread.
 */
#include "ctrl/cache/informer_cache.h"

#include <algorithm>
#include <set>

#include "kube/core/format.h"
#include "kube/core/labels.h"

namespace ctrl {
namespace {

// Field index names and keys: an object of namespace ns with field value v
// is found under "ns/v" and under "__all_namespaces/v".
constexpr const char* kAllNamespaces = "__all_namespaces";

// IndexField registers an index under this name and ListEach looks it up by the same name, so both
// have to build it here.
std::string FieldIndexName(std::string_view field) { return "field:" + std::string(field); }

// An empty ns selects the key that spans namespaces: ("", "n1") gives "__all_namespaces/n1",
// ("dev", "n1") gives "dev/n1". Kubernetes namespace names hold neither underscores nor slashes,
// so a real namespace cannot collide with the marker.
std::string FieldIndexKey(std::string_view ns, std::string_view value) {
  return (ns.empty() ? std::string(kAllNamespaces) : std::string(ns)) + "/" + std::string(value);
}

// Makes sure all informers of this cache share one dispatcher; an informer that gets none creates
// its own, and with it another thread, in Run. It runs in the constructor's initializer because
// options_ is const afterwards.
CacheOptions WithDispatcher(CacheOptions options) {
  if (!options.dispatcher) options.dispatcher = std::make_shared<EventDispatcher>();
  return options;
}

}  // namespace

// These checks are made only here, not in the constructor, while EntryFor uses the mapper without
// testing it.
kube::Result<std::shared_ptr<Cache>> InformerCache::New(const Connection& connection, const CacheOptions& options) {
  if (!options.mapper) return kube::Error::New("cache options need a REST mapping");
  if (!connection.reader || !connection.watcher) return kube::Error::New("cache connection needs a reader and a watcher");
  return std::shared_ptr<Cache>(std::make_shared<InformerCache>(connection, options));
}

InformerCache::InformerCache(const Connection& connection, CacheOptions options)
    : connection_(connection), options_(WithDispatcher(std::move(options))) {}

InformerCache::~InformerCache() {
  // Start joins its threads before returning; nothing runs past it.
}

// Returns a copy of the kind's entry, so callers use it without holding mu_. A failed mapping
// stores nothing, and the next call for the kind tries again.
kube::Result<InformerCache::Entry> InformerCache::EntryFor(const kube::GroupVersionKind& gvk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = informers_.find(gvk);
    if (it != informers_.end()) return it->second;
  }
  // The mapping may ask the server; not under the lock.
  auto mapping = options_.mapper->RESTMapping(kube::GroupKind{gvk.group, gvk.kind}, {gvk.version});
  if (!mapping.ok()) return mapping.error();

  Entry e;
  e.cluster_scoped = mapping->scope.name == kube::kRESTScopeNameRoot;
  e.resource = mapping->resource.resource;
  InformerOptions io;
  io.gvk = gvk;
  io.namespace_ = e.cluster_scoped ? "" : options_.namespace_;
  io.label_selector = options_.default_label_selector;
  io.field_selector = options_.default_field_selector;
  io.transform = options_.default_transform;
  auto by = options_.by_object.find(gvk);
  if (by != options_.by_object.end()) {
    // Each per-kind setting replaces its default separately: with only a label selector given, the
    // default field selector and transform still apply. An empty selector means "not set", so it
    // cannot lift a default one.
    if (!by->second.label_selector.empty()) io.label_selector = by->second.label_selector;
    if (!by->second.field_selector.empty()) io.field_selector = by->second.field_selector;
    if (by->second.transform) io.transform = by->second.transform;
  }
  // Only an unset period takes the default; an explicit zero is kept and means no periodic resync.
  io.resync = options_.resync.value_or(kDefaultResyncPeriod);
  io.backoff = options_.backoff;
  io.dispatcher = options_.dispatcher;
  io.liveness = options_.liveness;
  e.informer = std::make_shared<SharedIndexInformer>(connection_.reader, connection_.watcher, std::move(io));

  std::lock_guard<std::mutex> lock(mu_);
  // Two callers may have built an informer for the same kind at once. The first to get here wins,
  // and the other's, which was not started, is dropped in favour of the stored one.
  auto [it, inserted] = informers_.emplace(gvk, e);
  // Tested under the same lock as Start's loop, so an informer is started either there or here,
  // not twice. Once stopped_ is set, nobody would join a new thread.
  if (inserted && started_ && !stopped_) StartLocked(it->second.informer);
  return it->second;
}

// The thread holds its own reference to the informer and its own copy of the context.
void InformerCache::StartLocked(const std::shared_ptr<SharedIndexInformer>& informer) {
  threads_.emplace_back([informer, ctx = run_ctx_] { informer->Run(ctx); });
}

kube::Result<std::shared_ptr<Informer>> InformerCache::GetInformer(const Context& ctx, const kube::Object& obj) {
  auto gvk = GVKForObject(obj);
  if (!gvk.ok()) return gvk.error();
  return GetInformerForKind(ctx, *gvk);
}

kube::Result<std::shared_ptr<Informer>> InformerCache::GetInformerForKind(const Context&,
                                                                          const kube::GroupVersionKind& gvk) {
  auto e = EntryFor(gvk);
  if (!e.ok()) return e.error();
  return std::shared_ptr<Informer>(e->informer);
}

kube::Error InformerCache::Start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return kube::Error::New("Informer already started");
    started_ = true;
    run_ctx_ = ctx;
    for (const auto& [gvk, e] : informers_) StartLocked(e.informer);
  }
  // Waits without mu_, so that reads and new informers can go on while the cache runs.
  ctx.Wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting the flag and taking the threads in one locked section means no thread can be added
    // that the loop below misses.
    stopped_ = true;
    threads.swap(threads_);
  }
  // Joined without mu_: an informer's Run ends only after its running dispatch step, and a handler
  // in that step may be calling this cache, which needs the lock.
  for (std::thread& t : threads) t.join();
  return kube::Error();
}

// Covers the informers that exist at the time of the call; one created later is not waited for,
// and with none the answer is true at once.
bool InformerCache::WaitForCacheSync(const Context& ctx) {
  std::vector<std::shared_ptr<SharedIndexInformer>> informers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [gvk, e] : informers_) informers.push_back(e.informer);
  }
  for (const auto& i : informers) {
    if (!i->WaitForSync(ctx)) return false;
  }
  return true;
}

kube::Error InformerCache::IndexField(const Context&, const kube::Object& obj, std::string_view field,
                                      IndexerFunc extract) {
  auto gvk = GVKForObject(obj);
  if (!gvk.ok()) return gvk.error();
  auto e = EntryFor(*gvk);
  if (!e.ok()) return e.error();
  Indexers indexers;
  // Every value is indexed twice so that ListEach can look it up with or without a namespace:
  // value "n1" on an object in "dev" yields "__all_namespaces/n1" and "dev/n1". An object without
  // a namespace gets only the first.
  indexers.emplace(FieldIndexName(field), [extract = std::move(extract)](const kube::Object& o) {
    std::vector<std::string> keys;
    const std::string ns = o.GetNamespace();
    for (const std::string& v : extract(o)) {
      keys.push_back(FieldIndexKey("", v));
      if (!ns.empty()) keys.push_back(FieldIndexKey(ns, v));
    }
    return keys;
  });
  return e->informer->AddIndexers(indexers);
}

kube::Result<InformerCache::Entry> InformerCache::ReadyEntry(const Context& ctx, const kube::GroupVersionKind& gvk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked before EntryFor, so a read that comes too early neither creates an informer nor
    // waits for one that is not running.
    if (!started_) return ErrCacheNotStarted();
  }
  auto e = EntryFor(gvk);
  if (!e.ok()) return e.error();
  if (!e->informer->WaitForSync(ctx)) {
    return kube::Errorf("failed waiting for %s Informer to sync: %w", gvk.kind, ctx.Err());
  }
  return e;
}

kube::Error InformerCache::Get(const Context& ctx, const NamespacedName& key, kube::Object& obj) {
  auto gvk = GVKForObject(obj);
  if (!gvk.ok()) return gvk.error();
  auto e = ReadyEntry(ctx, *gvk);
  if (!e.ok()) return e.error();
  const std::string store_key = e->cluster_scoped ? key.name : kube::ObjectKey(key.namespace_, key.name);
  // An empty name skips the lookup and ends as not found.
  CachedObjectPtr c = key.name.empty() ? nullptr : e->informer->GetStore().Get(store_key);
  if (!c) return kube::NewNotFound(gvk->group, e->resource, key.name);
  auto decoded = c->Decode();
  if (!decoded.ok()) return kube::Errorf("decoding cached %s %s: %w", gvk->kind, store_key, decoded.error());
  if (decoded->GetKind().empty()) decoded->SetGroupVersionKind(*gvk);
  // Assigned only after everything succeeded; on an error the caller's object keeps its content.
  obj = std::move(*decoded);
  return kube::Error();
}

// Only looks: it does not create an informer or wait for one, and gives nullopt until the kind has
// synced.
std::optional<std::string> InformerCache::LastSeenVersion(const kube::GroupVersionKind& gvk, std::string_view ns) {
  (void)ns;  // one informer serves every namespace this cache covers
  std::shared_ptr<SharedIndexInformer> informer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = informers_.find(gvk);
    if (it == informers_.end()) return std::nullopt;
    informer = it->second.informer;
  }
  if (!informer->HasSynced()) return std::nullopt;
  std::string rv = informer->LastSyncResourceVersion();
  if (rv.empty()) return std::nullopt;
  return rv;
}

kube::Error InformerCache::List(const Context& ctx, kube::ObjectList& list, const kube::ListOptions& options) {
  std::vector<kube::Object> items;
  kube::ObjectList answer;
  answer.gvk = list.gvk;
  // Items are gathered apart, so the caller's list stays untouched if ListEach fails halfway.
  kube::Error err = ListEach(ctx, answer, options, [&](kube::Object& obj) {
    items.push_back(std::move(obj));
    return kube::Error();
  });
  if (err) return err;
  list.items = std::move(items);
  list.resource_version = std::move(answer.resource_version);
  list.continue_token.clear();
  return kube::Error();
}

kube::Error InformerCache::ListEach(const Context& ctx, kube::ObjectList& list, const kube::ListOptions& options,
                                    const std::function<kube::Error(kube::Object&)>& each) {
  if (!list.gvk.IsList()) {
    return kube::Errorf("non-list type %s (kind %q) passed as output", list.gvk.String(), list.gvk.kind);
  }
  const kube::GroupVersionKind gvk = list.gvk.ItemGVK();

  // Both selectors are parsed before ReadyEntry, so a malformed one fails without creating an
  // informer or waiting for a sync.
  auto labels = kube::ParseSelector(options.label_selector);
  if (!labels.ok()) return labels.error();
  auto fields = kube::ParseFieldSelector(options.field_selector);
  if (!fields.ok()) return fields.error();

  auto e = ReadyEntry(ctx, gvk);
  if (!e.ok()) return e.error();
  const Store& store = e->informer->GetStore();
  const std::string ns = e->cluster_scoped ? "" : options.namespace_;

  // Candidates: by namespace, then narrowed by every exact requirement on
  // an indexed field. The remaining requirements are tested on each object.
  std::vector<CachedObjectPtr> candidates;
  if (!ns.empty()) {
    auto by_ns = store.ByIndex(kNamespaceIndex, ns);
    if (!by_ns.ok()) return by_ns.error();
    candidates = std::move(*by_ns);
  } else {
    candidates = store.List();
  }
  std::vector<kube::FieldRequirement> rest;
  for (const kube::FieldRequirement& r : fields->Requirements()) {
    const std::string index = FieldIndexName(r.field);
    // Only an equality requirement can be answered by an index lookup; others, and fields nobody
    // indexed, are left for the test on the decoded object.
    if (r.op != kube::SelectorOperator::kEquals || !store.HasIndex(index)) {
      rest.push_back(r);
      continue;
    }
    auto hits = store.ByIndex(index, FieldIndexKey(ns, r.value));
    if (!hits.ok()) return hits.error();
    std::set<std::string, std::less<>> keys;
    for (const CachedObjectPtr& c : *hits) keys.emplace(c->Key());
    // Keeps the intersection: candidates a, b, c with hits b, c, d leave b and c, and a second
    // indexed requirement narrows those further.
    std::erase_if(candidates, [&](const CachedObjectPtr& c) { return keys.count(c->Key()) == 0; });
  }
  const kube::FieldSelector remaining(std::move(rest));

  int64_t handed = 0;
  for (const CachedObjectPtr& c : candidates) {
    // The limit counts objects handed out, not candidates looked at: with limit 2, ten candidates
    // that fail a selector use up none of it. Zero means no limit.
    if (options.limit > 0 && handed >= options.limit) break;
    auto decoded = c->Decode();
    if (!decoded.ok()) return kube::Errorf("decoding cached %s %s: %w", gvk.kind, c->Key(), decoded.error());
    if (!labels->Empty() && !labels->Matches(decoded->GetLabels())) continue;
    if (!remaining.Empty() && !remaining.Matches(*decoded)) continue;
    if (decoded->GetKind().empty()) decoded->SetGroupVersionKind(gvk);
    ++handed;
    // The object is a fresh decode, so the callback may change it or move it away, as List does,
    // without touching the cache. Its error ends the listing and is returned as it is.
    if (kube::Error err = each(*decoded)) return err;
  }
  // The objects went to the callback, so the list carries only the version. The continue token is
  // empty even when the limit cut the result short.
  list.items.clear();
  list.resource_version = e->informer->LastSyncResourceVersion();
  list.continue_token.clear();
  return kube::Error();
}

}  // namespace ctrl
