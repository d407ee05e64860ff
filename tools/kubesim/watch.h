// Watch streams: the events of one resource (in one namespace or all),
// filtered by a selection, as lines of JSON ({"type":...,"object":...}),
// from a resourceVersion on. An object that stops matching the selection is
// sent as DELETED, one that starts matching as ADDED. A start version older
// than the retained window, or a reader that falls behind it, gets one ERROR
// event carrying a 410 Expired Status, after which the stream ends. Optional
// BOOKMARK events carry the current resourceVersion at a fixed interval.
//
// A stream is read by one thread; many streams wait on the store at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tools/kubesim/cluster.h"
#include "tools/kubesim/resources.h"
#include "tools/kubesim/selection.h"

namespace kubesim {

class WatchStream {
 public:
  virtual ~WatchStream() = default;
  enum class Status {
    kData,  // `out` holds one or more event lines
    kIdle,  // nothing happened within the wait; call again
    kEnd,   // the stream is over (time-out, closed watches, error sent)
  };
  // Waits at most `max_wait` for events and appends them to `out`.
  virtual Status Next(std::string& out, std::chrono::milliseconds max_wait) = 0;
};

struct WatchOptions {
  ResourceInfo resource;
  std::string ns;  // "" for every namespace
  Selection selection;
  // Start after this resourceVersion; unset: send the current objects as
  // ADDED events first, then every later change.
  std::optional<uint64_t> resource_version;
  bool bookmarks = false;
  // Event objects as one-row Tables (server-side printing) instead of objects.
  bool table = false;
  std::chrono::milliseconds bookmark_interval{60000};
  std::chrono::steady_clock::time_point deadline;
};

// Opens a stream over `cluster`. The cluster must outlive the stream.
std::unique_ptr<WatchStream> OpenWatch(Cluster& cluster, WatchOptions options);

}  // namespace kubesim
