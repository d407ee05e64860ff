// Liveness: whether the runtime can still do its work, for a liveness probe
// that has the process restarted when it cannot. It fails when
//   - one piece of work has run longer than `work_bound`: a reconcile held
//     by a request that never ends, or an event-handler step of the
//     dispatcher that blocks (so no informer's events reach any handler);
//   - an informer has had no watch open for longer than `watch_bound` while
//     the API server kept answering other requests in that time (a watch
//     the server refuses for good, where a restart starts afresh; a server
//     that answers nothing is no reason to restart).
//
// The parts report to it: workers and the dispatcher call Started and
// Finished around each piece of work, informers report their watches. Check
// decides at the moment it is called.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kube/core/error.h"

namespace ctrl {

struct LivenessOptions {
  std::chrono::milliseconds work_bound = std::chrono::minutes(10);
  std::chrono::milliseconds watch_bound = std::chrono::minutes(10);
};

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Liveness(LivenessOptions options = {});

  // A piece of work described by `what` ("reconcile of gatekeeper-controller
  // request /x") starts; returns the token to finish it with.
  uint64_t Started(std::string what);
  void Finished(uint64_t token);

  // An informer described by `what` starts, with no watch open yet; returns
  // its id for the calls below.
  uint64_t AddInformer(std::string what);
  void WatchOpened(uint64_t informer);
  void WatchClosed(uint64_t informer);
  void RemoveInformer(uint64_t informer);

  // When the API server last answered a request (see
  // RestClient::LastServedAnswer); without it, watches are not judged.
  void SetServerAnswers(std::function<Clock::time_point()> last_answer);

  // Empty while live; otherwise the first cause found, as
  // "<what> has run for 12m0s, longer than 10m0s" or "<what>: no watch open
  // for 10m30s while the API server answers".
  kube::Error Check() const { return CheckAt(Clock::now()); }
  // Check as at `now`.
  kube::Error CheckAt(Clock::time_point now) const;

 private:
  struct Watching {
    std::string what;
    bool open = false;
    Clock::time_point since;  // when the last watch closed (or the informer started)
  };

  const LivenessOptions options_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<std::string, Clock::time_point>> work_;
  std::map<uint64_t, Watching> informers_;
  std::function<Clock::time_point()> last_answer_;
};

}  // namespace ctrl
