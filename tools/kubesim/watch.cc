/*
 * Serves a watch as a stream that the reader pulls from by calling Next. The constructor either
 * queues the current objects as ADDED lines or starts from a given version, and cursor_ then marks
 * how far the stream has read. Next hands out queued text first, otherwise waits on the store,
 * turns later events into lines and moves the cursor on. Lost history queues an ERROR line and
 * ends the stream, while a changed watch epoch ends it without one.
 */
#include "tools/kubesim/watch.h"

#include <algorithm>

#include "kube/core/error.h"
#include "kube/core/format.h"
#include "kube/core/time.h"
#include "tools/kubesim/table.h"

namespace kubesim {

namespace {

using Clock = std::chrono::steady_clock;

// `object` must already be serialized JSON, as it is inserted without escaping. The newline ends
// the event for a reader that works line by line.
std::string EventLine(const char* type, const std::string& object) {
  std::string line = "{\"type\":\"";
  line += type;
  line += "\",\"object\":";
  line += object;
  line += "}\n";
  return line;
}

class ResourceWatch : public WatchStream {
 public:
  ResourceWatch(Cluster& cluster, WatchOptions options) : cluster_(cluster), opts_(std::move(options)) {
    gr_ = opts_.resource.GroupResource();
    auto tx = cluster_.Begin();
    epoch_ = tx.WatchEpoch();
    next_bookmark_ = Clock::now() + opts_.bookmark_interval;
    if (!opts_.resource_version) {
      for (const ObjectPtr& obj : tx.List(gr_, opts_.ns)) {
        if (opts_.selection.Matches(*obj)) pending_ += EventLine("ADDED", Object(*obj));
      }
      // Read in the same transaction as the list, so that no change falls between the listed
      // objects and the first event.
      cursor_ = tx.ResourceVersion();
      return;
    }
    cursor_ = *opts_.resource_version;
    if (tx.LostAfter(gr_, cursor_)) Expire(tx.OldestResumable());
  }

  Status Next(std::string& out, std::chrono::milliseconds max_wait) override {
    // Queued text goes out before ended_ is looked at; in the other order the ERROR line queued by
    // Expire would never reach the reader.
    if (!pending_.empty()) {
      out += pending_;
      pending_.clear();
      return Status::kData;
    }
    if (ended_) return Status::kEnd;
    std::vector<EventPtr> events;
    uint64_t current = 0;
    {
      auto tx = cluster_.Begin();
      auto now = Clock::now();
      // The earliest limit wins: with max_wait at 1000 ms and a bookmark due in 200 ms, the wait
      // lasts at most 200 ms. Without bookmarks, max() takes that limit out of the comparison.
      auto wake = std::min({opts_.deadline, now + max_wait, opts_.bookmarks ? next_bookmark_ : Clock::time_point::max()});
      if (tx.LatestOf(gr_) <= cursor_ && tx.WatchEpoch() == epoch_ && now < wake) {
        cluster_.store().Wait(tx, gr_, cursor_, epoch_, wake);
      }
      // Epoch and lost history are tested after the wait, since either may have changed during it.
      if (tx.WatchEpoch() != epoch_) {
        ended_ = true;
        return Status::kEnd;
      }
      if (tx.LostAfter(gr_, cursor_)) {
        Expire(tx.OldestResumable());
      } else {
        events = tx.EventsAfter(cursor_);
        current = tx.ResourceVersion();
      }
    }
    if (!pending_.empty()) {
      out += pending_;
      pending_.clear();
      return Status::kData;
    }
    size_t before = out.size();
    for (const EventPtr& e : events) Append(*e, out);
    // Moves past events of other resources too, so bookmarks report recent progress even when
    // nothing matched. The maximum keeps the cursor from going back when the start version is
    // ahead of the store.
    cursor_ = std::max(cursor_, current);
    auto now = Clock::now();
    if (opts_.bookmarks && now >= next_bookmark_) {
      out += Bookmark();
      next_bookmark_ = now + opts_.bookmark_interval;
    }
    // Data gathered in this call is still returned as kData; the next call then reports kEnd.
    if (now >= opts_.deadline) ended_ = true;
    if (out.size() > before) return Status::kData;
    return ended_ ? Status::kEnd : Status::kIdle;
  }

 private:
  bool Selected(const StoredObject* obj) const {
    if (obj == nullptr) return false;
    if (!opts_.ns.empty() && obj->ns != opts_.ns) return false;
    return opts_.selection.Matches(*obj);
  }

  // The object of an event line: the object itself, or its Table row.
  std::string Object(const StoredObject& obj) const {
    if (!opts_.table) return Cluster::Encode(obj, opts_.resource);
    return DumpJSON(MakeTable(opts_.resource, {Cluster::Decode(obj, opts_.resource)},
                              std::to_string(obj.resource_version), "", kube::Time::Now().Unix()));
  }

  void Append(const StoredEvent& e, std::string& out) const {
    // EventsAfter is asked by version alone, so events of other resources are dropped here.
    if (e.group_resource != gr_) return;
    bool now_selected = Selected(e.object.get());
    bool was_selected = Selected(e.previous.get());
    switch (e.type) {
      case EventType::kAdded:
        if (now_selected) out += EventLine("ADDED", Object(*e.object));
        break;
      case EventType::kDeleted:
        if (now_selected) out += EventLine("DELETED", Object(*e.object));
        break;
      case EventType::kModified:
        // Comparing the selection before and after the change picks the type: a label edit from
        // app=web to app=api is DELETED for a watch on app=web and ADDED for one on app=api.
        if (now_selected && was_selected) {
          out += EventLine("MODIFIED", Object(*e.object));
        } else if (now_selected) {
          out += EventLine("ADDED", Object(*e.object));
        } else if (was_selected) {
          // The object left the selection: its last selected state, at the
          // version of the change.
          kube::Json last = e.previous->Decode();
          last["metadata"]["resourceVersion"] = std::to_string(e.resource_version);
          out += EventLine("DELETED", Object(*StoredObject::From(std::move(last))));
        }
        break;
    }
  }

  std::string Bookmark() const {
    kube::Json obj = {{"kind", opts_.resource.kind},
                      {"apiVersion", opts_.resource.GroupVersion()},
                      {"metadata", {{"resourceVersion", std::to_string(cursor_)}}}};
    return EventLine("BOOKMARK", DumpJSON(obj));
  }

  // Only queues the error and sets ended_; the caller still has to deliver pending_.
  void Expire(uint64_t oldest) {
    kube::Error err = kube::NewResourceExpired(kube::Format("too old resource version: %d (%d)", cursor_, oldest));
    pending_ += EventLine("ERROR", DumpJSON(err.status()->ToJSON()));
    ended_ = true;
  }

  Cluster& cluster_;
  WatchOptions opts_;
  std::string gr_;
  uint64_t cursor_ = 0;
  uint64_t epoch_ = 0;
  Clock::time_point next_bookmark_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<WatchStream> OpenWatch(Cluster& cluster, WatchOptions options) {
  return std::make_unique<ResourceWatch>(cluster, std::move(options));
}

}  // namespace kubesim
