// InformerCache: the ordinary cache. One SharedIndexInformer per kind,
// created on first use (GetInformer, IndexField, Get or List of the kind);
// namespaced kinds are watched in the options' namespace only (all
// namespaces when it is ""), cluster-scoped kinds cluster-wide, the scope
// coming from the REST mapping.
//
// Reads (Get, List) before Start fail with ErrCacheNotStarted; afterwards
// they wait until the kind's informer has synced. An informer created after
// Start starts at once.
//
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ctrl/cache/cache.h"
#include "ctrl/cache/shared_informer.h"

namespace ctrl {

class InformerCache : public Cache {
 public:
  // The cache constructor the manager uses by default (a NewCacheFunc).
  // Errors: options without a REST mapping ("cache options need a REST
  // mapping"), or with a connection lacking a reader or watcher.
  static kube::Result<std::shared_ptr<Cache>> New(const Connection& connection, const CacheOptions& options);

  InformerCache(const Connection& connection, CacheOptions options);
  ~InformerCache() override;
  InformerCache(const InformerCache&) = delete;
  InformerCache& operator=(const InformerCache&) = delete;

  kube::Result<std::shared_ptr<Informer>> GetInformer(const Context& ctx, const kube::Object& obj) override;
  kube::Result<std::shared_ptr<Informer>> GetInformerForKind(const Context& ctx,
                                                             const kube::GroupVersionKind& gvk) override;
  // Blocks until `ctx` is done, then stops every informer and returns.
  // Error: "Informer already started" for a second call.
  kube::Error Start(const Context& ctx) override;
  bool WaitForCacheSync(const Context& ctx) override;
  kube::Error IndexField(const Context& ctx, const kube::Object& obj, std::string_view field,
                         IndexerFunc extract) override;
  kube::Error Get(const Context& ctx, const NamespacedName& key, kube::Object& obj) override;
  kube::Error List(const Context& ctx, kube::ObjectList& list, const kube::ListOptions& options) override;
  kube::Error ListEach(const Context& ctx, kube::ObjectList& list, const kube::ListOptions& options,
                       const std::function<kube::Error(kube::Object&)>& each) override;
  std::optional<std::string> LastSeenVersion(const kube::GroupVersionKind& gvk, std::string_view ns) override;

  const CacheOptions& options() const { return options_; }

 private:
  struct Entry {
    std::shared_ptr<SharedIndexInformer> informer;
    bool cluster_scoped = false;
    std::string resource;  // plural, for not-found errors
  };
  kube::Result<Entry> EntryFor(const kube::GroupVersionKind& gvk);
  // Caller holds mu_.
  void StartLocked(const std::shared_ptr<SharedIndexInformer>& informer);
  kube::Result<Entry> ReadyEntry(const Context& ctx, const kube::GroupVersionKind& gvk);

  const Connection connection_;
  const CacheOptions options_;

  std::mutex mu_;
  std::map<kube::GroupVersionKind, Entry> informers_;
  bool started_ = false;
  bool stopped_ = false;
  Context run_ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace ctrl
