// ServerVersionTracker: the API server's version text as last read, for a
// program that reads it once at start and must notice a control-plane
// upgrade while it runs.
//
// Reading the version on every use would cost a request each time; never
// reading it again leaves the program building objects for a version the
// server no longer is (after an upgrade across v1.25 it keeps writing a kind
// the server stopped serving). The tracker holds the text read at start and
// reads it again only when asked (Refresh), which callers do when a request
// failed because its kind is not served (IsKindNotServed); those reads are
// rate-limited, so a failure that repeats costs at most one read per
// interval. A steady state costs no request at all.
//
// Thread-safe: Current and Refresh may be called from any thread; the read
// itself runs outside the lock, and concurrent Refresh calls make at most one
// read per interval between them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kube/core/clock.h"
#include "kube/core/error.h"
#include "kube/core/result.h"
#include "kube/discovery/discovery_client.h"

namespace kube {

// True when `err` (through any wraps) says that the server does not serve the
// kind of the request: a no-match error of the REST mapping
// (IsNoMatchError), or a 404 answer that names no object, which is how the
// API server answers a request to a resource path it does not serve (a
// missing object of a served kind is answered with its name).
bool IsKindNotServed(const Error& err);

class ServerVersionTracker {
 public:
  // Reads the server's git version text ("v1.27.3").
  using ReadFunc = std::function<Result<std::string>()>;

  // Re-reads at most this often by default.
  static constexpr std::chrono::seconds kDefaultMinInterval{30};

  // A tracker holding `version` (read at start), reading it again with
  // `read`, at most once per `min_interval` (measured by `clock`; null: the
  // steady clock). The first Refresh reads at once.
  ServerVersionTracker(std::string version, ReadFunc read,
                       std::chrono::steady_clock::duration min_interval = kDefaultMinInterval,
                       SteadyClock clock = nullptr);
  // A tracker reading through `discovery` (ServerVersion's git version).
  static std::shared_ptr<ServerVersionTracker> ForDiscovery(
      std::string version, std::shared_ptr<DiscoveryClient> discovery,
      std::chrono::steady_clock::duration min_interval = kDefaultMinInterval);

  ServerVersionTracker(const ServerVersionTracker&) = delete;
  ServerVersionTracker& operator=(const ServerVersionTracker&) = delete;

  // The version text as last read. No request.
  std::string Current() const;

  // What a Refresh found.
  struct Refreshed {
    bool read = false;     // a read was made (false: within the interval of the last one)
    bool changed = false;  // the text read differs from the one held before
    std::string previous;  // the text held before the read
    std::string current;   // the text held now
  };
  // Reads the version again unless the last re-read was less than the
  // interval ago. A failed read keeps the text held and counts as a re-read
  // (a server that cannot answer is not asked more often); its error is
  // returned, wrapped with "reading the server version".
  Result<Refreshed> Refresh();

 private:
  const ReadFunc read_;
  const std::chrono::steady_clock::duration min_interval_;
  const SteadyClock clock_;

  mutable std::mutex mu_;
  std::string version_;
  bool reread_ = false;  // a re-read was made
  std::chrono::steady_clock::time_point last_reread_;
};

}  // namespace kube
