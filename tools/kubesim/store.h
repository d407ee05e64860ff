// The simulator's object storage: every object of every resource, the one
// global resourceVersion counter, and a bounded window of recent change
// events from which watches are served and resumed.
//
// Objects are kept as immutable, shared records holding minified JSON text
// and the few fields that selection needs; events point at the same records,
// so memory is the stored objects plus the retained window. All access goes
// through a Tx, which holds the store's one mutex for its lifetime; watchers
// wait on the store's condition variable for new events. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/core/object.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

struct StoredObject {
  // Minified JSON without "apiVersion" and "kind" (the resource's version
  // decides those when the object is served); metadata.resourceVersion
  // included.
  std::string json;
  std::string ns;
  std::string name;
  std::string uid;
  uint64_t resource_version = 0;
  kube::StringMap labels;
  std::vector<std::string> owner_uids;
  bool deleting = false;  // metadata.deletionTimestamp is set

  // Builds the record of `obj` (which must carry its resourceVersion);
  // "apiVersion" and "kind" are dropped.
  static std::shared_ptr<const StoredObject> From(kube::Json obj);
  // The stored object decoded again (without apiVersion and kind).
  kube::Json Decode() const;
};
using ObjectPtr = std::shared_ptr<const StoredObject>;

enum class EventType { kAdded, kModified, kDeleted };

struct StoredEvent {
  uint64_t resource_version = 0;
  EventType type = EventType::kAdded;
  std::string group_resource;
  ObjectPtr object;    // for a deletion: the last state, carrying the deletion's resourceVersion
  ObjectPtr previous;  // null for an addition
};
using EventPtr = std::shared_ptr<const StoredEvent>;

class Store {
 public:
  // Keeps the most recent `event_window` events (at least 1).
  explicit Store(size_t event_window);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  class Tx {
   public:
    // The object stored under `key` ("ns/name" or "name"); null when absent.
    ObjectPtr Get(std::string_view group_resource, std::string_view key) const;
    // Objects of a resource sorted by key, in one namespace or all ("" ns).
    std::vector<ObjectPtr> List(std::string_view group_resource, std::string_view ns) const;
    // Every group-resource that holds objects.
    std::vector<std::string> GroupResources() const;
    // True when some stored object has this uid.
    bool HasUID(const std::string& uid) const;

    // The current resourceVersion (that of the latest change).
    uint64_t ResourceVersion() const;
    // Takes the next resourceVersion for a change about to be recorded.
    uint64_t NextResourceVersion();
    // Stores `obj` under `key` and records an event of `type`. `obj` carries
    // the resourceVersion taken for this change.
    void Put(const std::string& group_resource, const std::string& key, ObjectPtr obj, EventType type);
    // Removes the object under `key`, recording a deletion whose object is
    // `tombstone` (the last state carrying a fresh resourceVersion).
    void Remove(const std::string& group_resource, const std::string& key, ObjectPtr tombstone);

    // Events of the window with resourceVersion above `after`, in order.
    std::vector<EventPtr> EventsAfter(uint64_t after) const;
    // The resourceVersion before the oldest retained event: a watch from an
    // older version cannot be resumed.
    uint64_t OldestResumable() const;
    // Counter of "close all watches" requests; watches end when it moves.
    uint64_t WatchEpoch() const;
    // The resourceVersion of the latest event of `group_resource`; 0 when
    // the window never held one.
    uint64_t LatestOf(const std::string& group_resource) const;
    // True when an event of `group_resource` newer than `rv` has left the
    // window: a watch of that resource from `rv` cannot be resumed. Events of
    // other resources leaving the window do not matter, as with the API
    // server's watch cache, which is kept per resource.
    bool LostAfter(const std::string& group_resource, uint64_t rv) const;

    // Releases the lock, then wakes watchers when anything changed.
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

   private:
    friend class Store;
    explicit Tx(Store* s) : s_(s), lock_(s->mu_) {}
    Store* s_;
    std::unique_lock<std::mutex> lock_;
    std::vector<std::condition_variable*> wake_;  // of the resources changed
  };

  // Starts a transaction (takes the lock). Changes wake waiting watchers
  // when the transaction ends.
  Tx Begin() { return Tx(this); }

  // Waits, with `tx` held, until an event of `group_resource` newer than
  // `after` exists, the watch epoch differs from `epoch`, or `deadline`
  // passes. Changes of other resources do not wake the waiter.
  void Wait(Tx& tx, const std::string& group_resource, uint64_t after, uint64_t epoch,
            std::chrono::steady_clock::time_point deadline);
  // Ends every open watch (they see the epoch move) and wakes all waiters.
  void CloseAllWatches();
  // Called after every transaction that changed something, once its lock is
  // released. Set before the store is shared between threads.
  void SetChangeListener(std::function<void()> listener) { on_change_ = std::move(listener); }

 private:
  // Records `e`; returns the condition its resource's waiters wait on.
  std::condition_variable* Record(EventPtr e);
  // Caller holds mu_. Never removed, so pointers stay valid.
  std::condition_variable* WaitersOf(const std::string& group_resource);

  size_t window_;
  mutable std::mutex mu_;
  // Per resource: its waiters, its latest event, and the newest of its
  // events that has left the window.
  struct ResourceEvents {
    std::unique_ptr<std::condition_variable> waiters = std::make_unique<std::condition_variable>();
    uint64_t latest = 0;
    uint64_t lost = 0;
  };
  std::unordered_map<std::string, ResourceEvents> by_resource_;
  uint64_t rv_ = 1;
  uint64_t epoch_ = 0;
  std::map<std::string, std::map<std::string, ObjectPtr, std::less<>>, std::less<>> objects_;
  std::unordered_map<std::string, int> uids_;
  std::deque<EventPtr> events_;
  std::function<void()> on_change_;
};

}  // namespace kubesim
