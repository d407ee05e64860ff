// EventDispatcher: one thread that runs the handler work of many informers,
// instead of a thread per informer.
//
// A source (an informer) is a step function: the dispatcher calls it when
// the source was woken, or when the time the step last asked for has come,
// and never runs two steps at once, so each source's events keep their order.
// A step should do a bounded amount of work and ask to run again at once
// when more is waiting, so that one busy source does not hold up the others.
//
// Thread-safe. Add, Wake and Remove may be called from any thread, but not
// from within a step (Remove would wait for itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ctrl/healthz/liveness.h"

namespace ctrl {

class EventDispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a source's due work; returns when it wants to run again without
  // being woken (a time not later than now: at once), nullopt for never.
  using Step = std::function<std::optional<Clock::time_point>()>;

  // With `liveness`, every step is reported to it while it runs, so that a
  // handler that blocks shows as work that does not end.
  explicit EventDispatcher(std::shared_ptr<Liveness> liveness = nullptr);
  // Stops the thread; a running step finishes first.
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Registers a source; its step runs only once woken.
  uint64_t Add(Step step);
  // Has the source's step run soon; nothing for an unknown id.
  void Wake(uint64_t id);
  // Unregisters the source; returns once its step is not running, after
  // which it is never called again.
  void Remove(uint64_t id);

 private:
  struct Source {
    Step step;
    std::optional<Clock::time_point> due;
    bool queued = false;
    bool removing = false;  // Remove waits for its running step: never started again
  };
  void Loop();
  // Caller holds mu_.
  void EnqueueLocked(uint64_t id, Source& source);

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable step_done_;
  std::map<uint64_t, Source> sources_;
  std::deque<uint64_t> ready_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;  // the source whose step runs; 0: none
  bool stop_ = false;
  const std::shared_ptr<Liveness> liveness_;
  std::thread thread_;
};

}  // namespace ctrl
