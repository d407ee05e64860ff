/*
 * Turns JSON objects into immutable records, keeps them in sorted maps per resource and logs each
 * change in a bounded queue of events. A change takes a number from NextResourceVersion, builds a
 * record carrying it with From, and hands it to Put or Remove, which update the uid counts and
 * call Record. Wake-ups gather in the transaction and go out when it ends. Changes must be
 * recorded in the order their numbers were taken, because EventsAfter binary-searches the queue.
 */
#include "tools/kubesim/store.h"

#include <algorithm>

namespace kubesim {

namespace {

std::string MetaString(const kube::Json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ObjectPtr StoredObject::From(kube::Json obj) {
  auto rec = std::make_shared<StoredObject>();
  obj.erase("apiVersion");
  obj.erase("kind");
  rec->json = DumpJSON(obj);
  auto meta = obj.find("metadata");
  if (meta != obj.end() && meta->is_object()) {
    rec->ns = MetaString(*meta, "namespace");
    rec->name = MetaString(*meta, "name");
    rec->uid = MetaString(*meta, "uid");
    auto deletion = meta->find("deletionTimestamp");
    // An explicit null counts as unset.
    rec->deleting = deletion != meta->end() && !deletion->is_null();
    std::string rv = MetaString(*meta, "resourceVersion");
    rec->resource_version = 0;
    // Reads leading digits without throwing: "12x" gives 12, and an empty string stays 0.
    for (char c : rv) {
      if (c < '0' || c > '9') break;
      rec->resource_version = rec->resource_version * 10 + static_cast<uint64_t>(c - '0');
    }
    auto labels = meta->find("labels");
    if (labels != meta->end() && labels->is_object()) {
      for (const auto& [k, v] : labels->items()) {
        if (v.is_string()) rec->labels[k] = v.get<std::string>();
      }
    }
    auto owners = meta->find("ownerReferences");
    if (owners != meta->end() && owners->is_array()) {
      for (const auto& o : *owners) {
        if (o.is_object()) {
          std::string uid = MetaString(o, "uid");
          if (!uid.empty()) rec->owner_uids.push_back(std::move(uid));
        }
      }
    }
  }
  return rec;
}

kube::Json StoredObject::Decode() const {
  // The text was produced by dump(); it always parses.
  return kube::Json::parse(json, nullptr, false);
}

// With a window of 0, Record would drop each event right after appending it, and watchers would
// find nothing to read.
Store::Store(size_t event_window) : window_(std::max<size_t>(event_window, 1)) {}

Store::Tx::~Tx() {
  if (wake_.empty()) return;
  // The mutex is not recursive: the listener may begin its own transaction only because the lock
  // is released first.
  lock_.unlock();
  // Several changes to one resource queue the same pointer repeatedly; each condition needs only
  // one notification.
  std::sort(wake_.begin(), wake_.end());
  wake_.erase(std::unique(wake_.begin(), wake_.end()), wake_.end());
  for (std::condition_variable* cv : wake_) cv->notify_all();
  if (s_->on_change_) s_->on_change_();
}

ObjectPtr Store::Tx::Get(std::string_view group_resource, std::string_view key) const {
  auto r = s_->objects_.find(group_resource);
  if (r == s_->objects_.end()) return nullptr;
  auto it = r->second.find(key);
  return it == r->second.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::Tx::List(std::string_view group_resource, std::string_view ns) const {
  std::vector<ObjectPtr> out;
  auto r = s_->objects_.find(group_resource);
  if (r == s_->objects_.end()) return out;
  if (ns.empty()) {
    out.reserve(r->second.size());
    for (const auto& [key, obj] : r->second) out.push_back(obj);
    return out;
  }
  // The slash keeps namespace "a" from matching keys of "ab". Keys sharing a prefix are adjacent
  // in the sorted map, so the first mismatch ends the scan.
  std::string prefix = std::string(ns) + "/";
  for (auto it = r->second.lower_bound(prefix); it != r->second.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::string> Store::Tx::GroupResources() const {
  std::vector<std::string> out;
  for (const auto& [gr, objs] : s_->objects_) {
    if (!objs.empty()) out.push_back(gr);
  }
  return out;
}

bool Store::Tx::HasUID(const std::string& uid) const { return s_->uids_.count(uid) > 0; }

uint64_t Store::Tx::ResourceVersion() const { return s_->rv_; }

uint64_t Store::Tx::NextResourceVersion() { return ++s_->rv_; }

void Store::Tx::Put(const std::string& group_resource, const std::string& key, ObjectPtr obj, EventType type) {
  auto& slot = s_->objects_[group_resource][key];
  ObjectPtr previous = slot;
  // Uids are counted because one may be stored under several keys. An update that keeps its uid
  // goes from 1 to 0 and back to 1 under the held lock, so no other transaction sees it missing.
  if (previous && !previous->uid.empty() && --s_->uids_[previous->uid] <= 0) s_->uids_.erase(previous->uid);
  if (!obj->uid.empty()) ++s_->uids_[obj->uid];
  slot = obj;
  auto e = std::make_shared<StoredEvent>();
  e->resource_version = obj->resource_version;
  e->type = type;
  e->group_resource = group_resource;
  e->object = std::move(obj);
  e->previous = std::move(previous);
  wake_.push_back(s_->Record(std::move(e)));
}

void Store::Tx::Remove(const std::string& group_resource, const std::string& key, ObjectPtr tombstone) {
  auto r = s_->objects_.find(group_resource);
  // Removing something absent records no event and wakes nobody.
  if (r == s_->objects_.end()) return;
  auto it = r->second.find(key);
  if (it == r->second.end()) return;
  ObjectPtr previous = it->second;
  r->second.erase(it);
  // Iterator `r` is invalid after this; later steps use only `previous` and the arguments.
  if (r->second.empty()) s_->objects_.erase(r);
  if (!previous->uid.empty() && --s_->uids_[previous->uid] <= 0) s_->uids_.erase(previous->uid);
  auto e = std::make_shared<StoredEvent>();
  e->resource_version = tombstone->resource_version;
  e->type = EventType::kDeleted;
  e->group_resource = group_resource;
  e->object = std::move(tombstone);
  e->previous = std::move(previous);
  wake_.push_back(s_->Record(std::move(e)));
}

std::vector<EventPtr> Store::Tx::EventsAfter(uint64_t after) const {
  const auto& ev = s_->events_;
  // With events 4, 5 and 7, `after` = 5 returns just 7.
  auto it = std::upper_bound(ev.begin(), ev.end(), after,
                             [](uint64_t rv, const EventPtr& e) { return rv < e->resource_version; });
  return std::vector<EventPtr>(it, ev.end());
}

uint64_t Store::Tx::OldestResumable() const {
  if (s_->events_.empty()) return s_->rv_;
  // If the oldest event is 8, a watcher that has seen 7 misses nothing.
  return s_->events_.front()->resource_version - 1;
}

uint64_t Store::Tx::WatchEpoch() const { return s_->epoch_; }

uint64_t Store::Tx::LatestOf(const std::string& group_resource) const {
  auto it = s_->by_resource_.find(group_resource);
  return it == s_->by_resource_.end() ? 0 : it->second.latest;
}

bool Store::Tx::LostAfter(const std::string& group_resource, uint64_t rv) const {
  auto it = s_->by_resource_.find(group_resource);
  // With `lost` at 10, a watch from 10 has already seen that event and can resume; one from 9
  // cannot.
  return it != s_->by_resource_.end() && it->second.lost > rv;
}

std::condition_variable* Store::WaitersOf(const std::string& group_resource) {
  // Indexing creates the entry, so a watcher can wait on a resource that has had no events yet.
  return by_resource_[group_resource].waiters.get();
}

std::condition_variable* Store::Record(EventPtr e) {
  ResourceEvents& r = by_resource_[e->group_resource];
  r.latest = e->resource_version;
  std::condition_variable* waiters = r.waiters.get();
  events_.push_back(std::move(e));
  while (events_.size() > window_) {
    ResourceEvents& old = by_resource_[events_.front()->group_resource];
    // With a window of 2 holding pods 5 and 6, appending nodes 7 drops pods 5 and sets `lost` for
    // pods to 5; nodes are unaffected.
    old.lost = std::max(old.lost, events_.front()->resource_version);
    events_.pop_front();
  }
  return waiters;
}

void Store::Wait(Tx& tx, const std::string& group_resource, uint64_t after, uint64_t epoch,
                 std::chrono::steady_clock::time_point deadline) {
  std::condition_variable* waiters = WaitersOf(group_resource);
  // Sleeping releases the transaction's lock, so others can commit meanwhile and anything read
  // earlier through `tx` may be stale afterwards. The condition is tested before sleeping, so an
  // event already present returns at once.
  waiters->wait_until(tx.lock_, deadline, [&] { return tx.LatestOf(group_resource) > after || epoch_ != epoch; });
}

void Store::CloseAllWatches() {
  std::vector<std::condition_variable*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving the epoch under the lock means a waiter either sees the new value or is already
    // asleep when the notification comes. The calling thread must not hold a transaction, or this
    // would deadlock.
    ++epoch_;
    for (auto& [gr, r] : by_resource_) all.push_back(r.waiters.get());
  }
  for (std::condition_variable* cv : all) cv->notify_all();
}

}  // namespace kubesim
