#include "ctrl/cache/shared_informer.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "ctrl/log.h"
#include "ctrl/memory.h"
#include "kube/client/watch_decoder.h"
#include "kube/core/format.h"

namespace ctrl {

using SteadyTime = std::chrono::steady_clock::time_point;

// A registered handler with its own resync schedule. An add-handler notification carries it first;
// once delivered, it lives in handlers_.
struct SharedIndexInformer::Handler {
  std::shared_ptr<ResourceEventHandler> handler;
  std::chrono::milliseconds resync{0};
  // Matters only when resync is above zero. Set when the add-handler notification is delivered and
  // moved on after each resync.
  SteadyTime next_resync{};
};

// One entry of pending_. The type decides which fields are filled: an add leaves old_obj null and
// a delete leaves new_obj null, so Deliver must not touch the other one.
struct SharedIndexInformer::Notification {
  enum class Type { kAdd, kUpdate, kDelete, kAddHandler };
  Type type = Type::kAdd;
  CachedObjectPtr old_obj;  // update: the old state; delete: the final state
  CachedObjectPtr new_obj;  // add, update
  bool flag = false;        // add: in the initial list; delete: final state unknown
  std::shared_ptr<Handler> handler;
  std::vector<CachedObjectPtr> snapshot;  // add-handler: what the store held
};

namespace {

// The first resync of a handler, and each next one: the period plus up to a
// tenth of it, so that informers started together do not resync together.
SteadyTime NextResync(SteadyTime from, std::chrono::milliseconds period) {
  // With a period of 10 s and a draw of 0.5 the jitter is 500 ms, and the resync falls 10.5 s
  // after `from`.
  auto jitter = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(period.count()) * 0.1 * RandomUnit()));
  return from + period + jitter;
}

// Calls `fn`, logging what it throws instead of letting it end the thread.
template <typename F>
void Guarded(const kube::log::Logger& log, F&& fn) {
  // Each handler call gets a guard of its own, so a handler that throws does not keep the event
  // from those after it.
  try {
    fn();
  } catch (const std::exception& e) {
    log.Error(kube::Error::New(e.what()), "event handler failed");
  } catch (...) {
    log.Error(kube::Error::New("unknown exception"), "event handler failed");
  }
}

}  // namespace

void DropManagedFields(kube::Object& obj) {
  auto meta = obj.json().find("metadata");
  if (meta != obj.json().end() && meta->is_object()) meta->erase("managedFields");
}

// log_ reads options_, not the moved-from parameter. That needs options_ to be declared before
// log_ in the class, since members are initialised in declaration order.
SharedIndexInformer::SharedIndexInformer(std::shared_ptr<kube::Reader> lister, std::shared_ptr<kube::Watcher> watcher,
                                         InformerOptions options)
    : lister_(std::move(lister)),
      watcher_(std::move(watcher)),
      options_(std::move(options)),
      log_((options_.log ? *options_.log : RuntimeLog().WithName("reflector"))
               .WithValues({{"kind", options_.gvk.String()}, {"namespace", options_.namespace_}})) {}

// Defined here because destroying pending_ needs the complete Notification type, which the header
// only declares.
SharedIndexInformer::~SharedIndexInformer() = default;

void SharedIndexInformer::Run(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // started_ is never set back, so an informer cannot be run again even after Run has returned.
    if (started_) return;
    started_ = true;
  }
  std::shared_ptr<EventDispatcher> dispatcher =
      options_.dispatcher ? options_.dispatcher : std::make_shared<EventDispatcher>();
  uint64_t source = dispatcher->Add([this] { return DispatchStep(); });
  {
    // Both are set in one locked step because PushLocked uses them together, on whatever thread it
    // is called. Until then it queues without waking anybody, hence the explicit Wake below.
    std::lock_guard<std::mutex> lock(mu_);
    dispatcher_ = dispatcher;
    source_ = source;
  }
  // Handlers added before Run wait in pending_.
  dispatcher->Wake(source);
  if (options_.liveness) {
    watching_ = options_.liveness->AddInformer(
        kube::Format("informer of %s in namespace %q", options_.gvk.String(), options_.namespace_));
  }
  Reflect(ctx);
  if (options_.liveness) options_.liveness->RemoveInformer(watching_);
  {
    // Cleared before the source is removed, so that a handler added from now on does not wake a
    // source that is gone.
    std::lock_guard<std::mutex> lock(mu_);
    dispatcher_.reset();
  }
  dispatcher->Remove(source);
}

void SharedIndexInformer::AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) {
  AddEventHandlerWithResyncPeriod(std::move(handler), options_.resync);
}

void SharedIndexInformer::AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler> handler,
                                                          std::chrono::milliseconds resync_period) {
  if (!handler) return;
  auto h = std::make_shared<Handler>();
  h->handler = std::move(handler);
  // A period of 200 ms becomes 1 s; zero or a negative one leaves resync at zero, which means no
  // resyncs.
  if (resync_period.count() > 0) h->resync = std::max<std::chrono::milliseconds>(resync_period, std::chrono::seconds(1));
  Notification n;
  n.type = Notification::Type::kAddHandler;
  n.handler = std::move(h);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken under the lock that also covers the store's writes, so the new
    // handler sees exactly the store's state followed by every later change.
    n.snapshot = store_.List();
    PushLocked(std::move(n));
  }
  cv_.notify_all();
}

kube::Error SharedIndexInformer::AddIndexers(const Indexers& indexers) {
  std::lock_guard<std::mutex> lock(mu_);
  return writer_.AddIndexers(indexers);
}

bool SharedIndexInformer::HasSynced() const {
  std::lock_guard<std::mutex> lock(mu_);
  return synced_;
}

bool SharedIndexInformer::WaitForSync(const Context& ctx) const {
  if (HasSynced()) return true;
  // The context is not consulted under mu_: cancelling runs callbacks, and
  // this one takes mu_.
  bool done = false;
  // Declared before `lock`, so on return mu_ is released first and the handle afterwards. In the
  // other order, releasing the handle could wait for a callback that itself waits for mu_.
  CallbackHandle wake = ctx.OnDone([this, &done] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done = true;
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // Both flags are written under mu_, so a change cannot slip in between this test and the sleep
  // and be missed.
  cv_.wait(lock, [&] { return synced_ || done; });
  // A sync that came in together with the cancellation still counts as success.
  return synced_;
}

std::string SharedIndexInformer::LastSyncResourceVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_rv_;
}

void SharedIndexInformer::PushLocked(Notification n) {
  // Appended under the same hold of mu_ as the store write it reports, which keeps the queue in
  // the order of the writes.
  pending_.push_back(std::move(n));
  if (dispatcher_) dispatcher_->Wake(source_);
}

CachedObjectPtr SharedIndexInformer::Prepare(kube::Object& obj) const {
  // Items of a list usually carry no kind of their own. It is filled in before the transform runs,
  // so that the transform and the cached copy both have it.
  if (obj.GetKind().empty()) obj.SetGroupVersionKind(options_.gvk);
  try {
    if (options_.transform) {
      options_.transform(obj);
    } else {
      DropManagedFields(obj);
    }
  } catch (const std::exception& e) {
    // The object is cached all the same, so a failing transform does not leave a key missing from
    // the store.
    log_.Error(kube::Error::New(e.what()), "transform failed; caching the object as received");
  }
  return MakeCachedObject(obj);
}

// ---------------------------------------------------------------------------
// Reflector

void SharedIndexInformer::Reflect(const Context& ctx) {
  Backoff backoff(options_.backoff);
  bool relist = true;
  while (!ctx.Done()) {
    if (relist) {
      kube::Error err = ListAndReplace(ctx);
      // Tested before the error, so a call cut short by cancellation is not logged as a failure.
      if (ctx.Done()) break;
      if (err) {
        log_.Error(err, "failed to list");
        ctx.WaitFor(backoff.Next());
        continue;
      }
      relist = false;
    }
    bool expired = false;
    kube::Error err = WatchOnce(ctx, expired);
    if (ctx.Done()) break;
    // Tested before `err`, because an expired version comes with an error as well. The wait keeps
    // a server that expires every watch from being sent full lists in a tight loop.
    if (expired) {
      log_.Info("watch ended: the resource version is too old, listing again", {{"error", err.message()}});
      relist = true;
      ctx.WaitFor(backoff.Next());
    } else if (err) {
      log_.Error(err, "watch failed");
      ctx.WaitFor(backoff.Next());
    }
  }
}

kube::Error SharedIndexInformer::ListAndReplace(const Context& ctx) {
  // All pages are gathered before the store is touched, so a list that fails halfway leaves the
  // old content in place for readers.
  kube::ListOptions lo;
  lo.namespace_ = options_.namespace_;
  lo.label_selector = options_.label_selector;
  lo.field_selector = options_.field_selector;
  lo.limit = options_.page_size;
  std::vector<CachedObjectPtr> items;
  std::string rv;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Items are made compact one by one as the page is decoded, so the
    // page never exists whole as a JSON tree.
    auto page = lister_->ListEach(ctx, options_.gvk, lo, [&](kube::Object& o) {
      items.push_back(Prepare(o));
      return kube::Error();
    });
    if (!page.ok()) {
      // Only a list already past its first page is restarted here. The restart has no token, so if
      // it fails too, the error goes to the caller instead of looping. The items read so far are
      // dropped, since the full read returns them again.
      if (!lo.continue_token.empty() && kube::ShouldRelist(page.error())) {
        // The snapshot behind the continue token is gone: read it whole.
        lo.continue_token.clear();
        lo.limit = 0;
        items.clear();
        continue;
      }
      return kube::Errorf("listing %s: %w", options_.gvk.String(), page.error());
    }
    rv = page->resource_version;
    if (page->continue_token.empty()) break;
    lo.continue_token = page->continue_token;
  }
  ReplaceAll(std::move(items), rv);
  // The cache is compact; what decoding the list took is free again.
  ReleaseFreedMemory();
  return kube::Error();
}

void SharedIndexInformer::ReplaceAll(std::vector<CachedObjectPtr> items, const std::string& resource_version) {
  // The store's new entries are allocated one after another, with nothing
  // short-lived between them: the notifications are gathered apart and
  // queued after the loop, and what is listed is found by a search of the
  // sorted list instead of a set of its keys. Otherwise every entry would sit
  // beside a block freed once the notifications are delivered, and those
  // holes, smaller than a page, stay resident for as long as the entries do.
  const auto by_key = [](const CachedObjectPtr& a, const CachedObjectPtr& b) { return a->Key() < b->Key(); };
  std::sort(items.begin(), items.end(), by_key);
  const auto listed = [&items](std::string_view key) {
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const CachedObjectPtr& c, std::string_view k) { return c->Key() < k; });
    return it != items.end() && (*it)->Key() == key;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool initial = !synced_;
    std::vector<Notification> changes;
    changes.reserve(items.size());
    for (const CachedObjectPtr& c : items) {
      CachedObjectPtr old = store_.Get(c->Key());
      if (old && old->ResourceVersion() == c->ResourceVersion()) continue;  // unchanged
      writer_.Upsert(c);
      Notification& n = changes.emplace_back();
      if (old) {
        n.type = Notification::Type::kUpdate;
        n.old_obj = std::move(old);
      } else {
        n.type = Notification::Type::kAdd;
        n.flag = initial;
      }
      n.new_obj = c;
    }
    for (const std::string& key : store_.ListKeys()) {
      if (listed(key)) continue;
      Notification& n = changes.emplace_back();
      n.type = Notification::Type::kDelete;
      n.old_obj = writer_.Delete(key);
      n.flag = true;  // the deletion happened while nobody watched
    }
    for (Notification& n : changes) PushLocked(std::move(n));
    last_rv_ = resource_version;
    synced_ = true;
  }
  cv_.notify_all();
}

kube::Error SharedIndexInformer::WatchOnce(const Context& ctx, bool& expired) {
  kube::WatchOptions wo;
  wo.namespace_ = options_.namespace_;
  wo.label_selector = options_.label_selector;
  wo.field_selector = options_.field_selector;
  wo.resource_version = LastSyncResourceVersion();
  wo.allow_bookmarks = true;
  const int64_t min_timeout = options_.min_watch_timeout.count();
  // With 300 s and a draw of 0.5 the server is asked for 450 s.
  wo.timeout_seconds = min_timeout + static_cast<int64_t>(static_cast<double>(min_timeout) * RandomUnit());

  auto opened = watcher_->Watch(ctx, options_.gvk, wo);
  if (!opened.ok()) {
    expired = kube::ShouldRelist(opened.error());
    return kube::Errorf("watching %s: %w", options_.gvk.String(), opened.error());
  }
  std::unique_ptr<kube::WatchStream> stream = std::move(*opened);
  // Reported while the stream is open; closed again on every way out.
  struct Open {
    Liveness* liveness;
    uint64_t id;
    ~Open() {
      if (liveness) liveness->WatchClosed(id);
    }
  } open{options_.liveness.get(), watching_};
  if (options_.liveness) options_.liveness->WatchOpened(watching_);
  // Declared after the stream, so it is released (and any running call to
  // it finished) before the stream goes.
  CallbackHandle stop = ctx.OnDone([s = stream.get()] { s->Stop(); });

  const auto start = std::chrono::steady_clock::now();
  int64_t events = 0;
  for (;;) {
    auto ev = stream->Next();
    if (!ev.ok()) {
      expired = kube::ShouldRelist(ev.error());
      return kube::Errorf("watching %s: %w", options_.gvk.String(), ev.error());
    }
    // An empty value is an orderly end of the stream, not an error; Reflect then opens the next
    // watch without waiting.
    if (!*ev) break;
    ++events;
    Apply((*ev)->type, std::move((*ev)->object));
  }
  // Reflect waits only after an error, so a server that accepts watches and closes them at once
  // would otherwise be called in a tight loop. Bookmarks count as events here: one within 200 ms
  // makes the close an ordinary one.
  if (!ctx.Done() && events == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    return kube::Errorf(
        "very short watch: %s: Unexpected watch close - watch lasted less than a second and no items received",
        options_.gvk.String());
  }
  return kube::Error();
}

void SharedIndexInformer::Apply(kube::WatchEventType type, kube::Object obj) {
  // Read before Prepare, whose transform may change the metadata.
  const std::string rv = obj.GetResourceVersion();
  if (type == kube::WatchEventType::kBookmark) {
    std::lock_guard<std::mutex> lock(mu_);
    // A bookmark brings no object to store, only a newer version to resume from. An empty version
    // must not wipe out the known one.
    if (!rv.empty()) last_rv_ = rv;
    return;
  }
  // Done before taking mu_, so a slow transform does not hold up the dispatcher or callers of
  // HasSynced.
  CachedObjectPtr c = Prepare(obj);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (type == kube::WatchEventType::kDeleted) {
      // A delete for a key that is not cached raises no notification. Otherwise the handlers get
      // the event's object, not the copy taken out of the store.
      if (writer_.Delete(c->Key())) {
        Notification n;
        n.type = Notification::Type::kDelete;
        n.old_obj = std::move(c);
        PushLocked(std::move(n));
      }
    } else {
      // The store's content decides between add and update, not the event's type: a modification
      // of an unknown key is reported as an add, and an add of a known key as an update.
      CachedObjectPtr old = writer_.Upsert(c, &obj);
      Notification n;
      if (old) {
        n.type = Notification::Type::kUpdate;
        n.old_obj = std::move(old);
      } else {
        n.type = Notification::Type::kAdd;
      }
      n.new_obj = std::move(c);
      PushLocked(std::move(n));
    }
    if (!rv.empty()) last_rv_ = rv;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Dispatcher thread

std::optional<EventDispatcher::Clock::time_point> SharedIndexInformer::DispatchStep() {
  // At most this many notifications per step; then the other informers of
  // the dispatcher get their turn.
  constexpr size_t kBatch = 64;
  // Moved out under the lock and delivered without it, so handlers may call back into the
  // informer. With 130 pending, three steps deliver 64, 64 and 2.
  std::vector<Notification> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!pending_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
  }
  if (!batch.empty()) {
    for (const Notification& n : batch) Deliver(n);
    // Resyncs are considered only in a step that finds the queue empty, so pending changes go
    // ahead of them.
    return EventDispatcher::Clock::now();  // look again at once: more may wait
  }

  const SteadyTime now = std::chrono::steady_clock::now();
  std::vector<CachedObjectPtr> snapshot;
  bool due = false;
  for (const auto& h : handlers_) due = due || (h->resync.count() > 0 && h->next_resync <= now);
  if (due) {
    std::lock_guard<std::mutex> lock(mu_);
    // A change arrived since the batch: it goes first.
    if (!pending_.empty()) return now;
    // Nothing is pending, and the store changes only under this lock: the
    // snapshot is exactly what the handlers have seen.
    snapshot = store_.List();
  }
  std::optional<SteadyTime> next;
  for (const auto& h : handlers_) {
    if (h->resync.count() == 0) continue;
    // Uses the same `now` as the test for `due`, so a handler that is due here always finds the
    // snapshot taken.
    if (h->next_resync <= now) {
      for (const CachedObjectPtr& c : snapshot) {
        auto obj = DecodeForHandlers(*c, "resync");
        if (!obj) continue;
        Guarded(log_, [&] { h->handler->OnUpdate(*obj, *obj); });
      }
      // Counted from now, not from the missed time, so a late resync is not followed by a burst to
      // catch up.
      h->next_resync = NextResync(now, h->resync);
    }
    // The earliest time wins: with resyncs in 3 s and 8 s the next step is asked for in 3 s. If no
    // handler resyncs, the result stays empty.
    if (!next || h->next_resync < *next) next = h->next_resync;
  }
  return next;
}

std::optional<kube::Object> SharedIndexInformer::DecodeForHandlers(const CachedObject& cached,
                                                                   std::string_view event) const {
  kube::Result<kube::Object> obj = cached.Decode();
  if (obj.ok()) return std::move(*obj);
  log_.Error(obj.error(), "dropping an event: its cached object cannot be decoded",
             {{"event", std::string(event)}, {"key", cached.Key()}});
  return std::nullopt;
}

void SharedIndexInformer::Deliver(const Notification& n) {
  switch (n.type) {
    case Notification::Type::kAddHandler: {
      n.handler->next_resync = NextResync(std::chrono::steady_clock::now(), n.handler->resync);
      // The handler joins at its own place in the queue. Changes queued before it are already in
      // its snapshot and are not repeated to it; those queued after it reach it as ordinary
      // events.
      handlers_.push_back(n.handler);
      for (const CachedObjectPtr& c : n.snapshot) {
        auto obj = DecodeForHandlers(*c, "add");
        if (!obj) continue;
        Guarded(log_, [&] { n.handler->handler->OnAdd(*obj, true); });
      }
      return;
    }
    case Notification::Type::kAdd: {
      auto obj = DecodeForHandlers(*n.new_obj, "add");
      if (!obj) return;
      for (const auto& h : handlers_) Guarded(log_, [&] { h->handler->OnAdd(*obj, n.flag); });
      return;
    }
    case Notification::Type::kUpdate: {
      auto old_obj = DecodeForHandlers(*n.old_obj, "update");
      auto new_obj = DecodeForHandlers(*n.new_obj, "update");
      // Both states must decode; if either fails, no handler hears of the update, though the store
      // keeps the new state.
      if (!old_obj || !new_obj) return;
      for (const auto& h : handlers_) Guarded(log_, [&] { h->handler->OnUpdate(*old_obj, *new_obj); });
      return;
    }
    case Notification::Type::kDelete: {
      auto obj = DecodeForHandlers(*n.old_obj, "delete");
      if (!obj) return;
      for (const auto& h : handlers_) Guarded(log_, [&] { h->handler->OnDelete(*obj, n.flag); });
      return;
    }
  }
}

}  // namespace ctrl
