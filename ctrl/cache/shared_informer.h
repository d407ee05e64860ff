// SharedIndexInformer: one kind in one namespace ("" for all), kept in a
// Store by listing and watching the API server, with event handlers.
//
// Run does, until its context is done:
//   1. list the kind in pages of 500 and replace the store's content with
//      the result (handlers see adds, updates of objects whose
//      resourceVersion changed, and deletes with final_state_unknown for
//      objects gone meanwhile);
//   2. watch from the list's resourceVersion, with bookmarks and a server
//      time-out drawn between 5 and 10 minutes, applying every event;
//   3. when the watch ends, watch again from the last resourceVersion seen;
//      when the server answers 410 Gone or "Expired", go back to 1;
//   4. after a failure (no connection, 429, 5xx, a broken stream, a watch
//      closed within a second without events), wait per Backoff first.
// Failures are logged once per attempt, so with back-off there is no flood.
//
// Cached copies: each object passes the transform first (by default only
// metadata.managedFields is dropped), then is stored compactly (see
// store.h). Handlers and readers get freshly decoded objects.
//
// Threads: Run blocks on the calling thread (the reflector). Handlers are
// called in event order on the thread of an EventDispatcher, which may serve
// many informers (InformerOptions::dispatcher; without one, Run starts its
// own). Everything else may be called from any thread, before or during Run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctrl/cache/backoff.h"
#include "ctrl/cache/event_dispatcher.h"
#include "ctrl/cache/informer.h"
#include "ctrl/cache/store.h"
#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/gvk.h"
#include "kube/log/logger.h"

namespace ctrl {

// Changes an object before it is cached; runs on the reflector thread.
using TransformFunc = std::function<void(kube::Object&)>;

// Removes metadata.managedFields, which no reader of the cache needs (an
// update that omits the field leaves it unchanged on the server).
void DropManagedFields(kube::Object& obj);

struct InformerOptions {
  kube::GroupVersionKind gvk;  // the items' kind
  std::string namespace_;      // "" for all namespaces (and cluster-scoped kinds)
  // Restrictions the server applies to list and watch.
  std::string label_selector;
  std::string field_selector;
  // The resync period of handlers added with AddEventHandler; zero: none.
  std::chrono::milliseconds resync{0};
  // Null: DropManagedFields.
  TransformFunc transform;
  BackoffOptions backoff;
  int64_t page_size = 500;
  // The watch time-out is drawn from [min_watch_timeout, 2 * min_watch_timeout).
  std::chrono::seconds min_watch_timeout{300};
  // Null logger: the framework's "ctrl.reflector" logger.
  std::optional<kube::log::Logger> log;
  // Runs the handlers; null: Run starts a dispatcher of its own.
  std::shared_ptr<EventDispatcher> dispatcher;
  // Told while Run runs whether a watch is open; null: nobody.
  std::shared_ptr<Liveness> liveness;
};

class SharedIndexInformer : public Informer {
 public:
  SharedIndexInformer(std::shared_ptr<kube::Reader> lister, std::shared_ptr<kube::Watcher> watcher,
                      InformerOptions options);
  ~SharedIndexInformer() override;
  SharedIndexInformer(const SharedIndexInformer&) = delete;
  SharedIndexInformer& operator=(const SharedIndexInformer&) = delete;

  // Lists and watches until `ctx` is done, then stops calling the handlers
  // and returns. A second call returns at once.
  void Run(const Context& ctx);

  void AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) override;
  void AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler> handler,
                                       std::chrono::milliseconds resync_period) override;
  kube::Error AddIndexers(const Indexers& indexers) override;
  bool HasSynced() const override;

  // Blocks until HasSynced or `ctx` is done; answers HasSynced.
  bool WaitForSync(const Context& ctx) const;
  // The store the informer fills; read it from any thread.
  const Store& GetStore() const { return store_; }
  // The resourceVersion of the last list or event applied ("" before).
  std::string LastSyncResourceVersion() const;
  const InformerOptions& options() const { return options_; }

 private:
  struct Handler;
  struct Notification;

  // Reflector (the Run thread).
  void Reflect(const Context& ctx);
  kube::Error ListAndReplace(const Context& ctx);
  kube::Error WatchOnce(const Context& ctx, bool& relist);
  void Apply(kube::WatchEventType type, kube::Object obj);
  void ReplaceAll(std::vector<CachedObjectPtr> items, const std::string& resource_version);
  // The form an object is cached in: transformed, then compacted.
  CachedObjectPtr Prepare(kube::Object& obj) const;

  // Dispatcher thread: delivers a batch of pending notifications, or the
  // resyncs that are due; returns when to run again (see EventDispatcher).
  std::optional<EventDispatcher::Clock::time_point> DispatchStep();
  void Deliver(const Notification& n);
  // The object handlers are given for `cached`; an object that cannot be
  // decoded is logged (with the event it belonged to) and its event dropped.
  std::optional<kube::Object> DecodeForHandlers(const CachedObject& cached, std::string_view event) const;

  // Caller holds mu_.
  void PushLocked(Notification n);

  const std::shared_ptr<kube::Reader> lister_;
  const std::shared_ptr<kube::Watcher> watcher_;
  const InformerOptions options_;
  const kube::log::Logger log_;
  // Read by the cache's readers (GetStore), written only through writer_ by
  // this informer.
  Store store_;
  StoreWriter writer_{store_};

  // Guards the store's writes together with the notifications they cause,
  // and everything below.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Notification> pending_;
  bool started_ = false;
  bool synced_ = false;
  std::string last_rv_;
  // Set while Run runs: the dispatcher and this informer's source in it.
  std::shared_ptr<EventDispatcher> dispatcher_;
  uint64_t source_ = 0;
  // The informer's id with options_.liveness; set and read by Run's thread.
  uint64_t watching_ = 0;

  // Only the dispatcher thread's steps use these.
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace ctrl
