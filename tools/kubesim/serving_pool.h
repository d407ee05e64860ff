// The threads that serve the simulator's connections. The HTTP library gives
// each connection a thread for as long as it stays open, and a watch keeps
// its connection open for minutes: a fixed pool runs out as soon as there are
// as many watches as threads, and every other request then waits for one of
// them to end. This pool starts a thread whenever a connection arrives and
// none is idle, up to a generous cap, and lets threads idle for a while go.
//
// Thread-safe: the listener enqueues while serving threads finish jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace kubesim {

class ServingPool : public httplib::TaskQueue {
 public:
  // At most `max_threads` serve at once (beyond that, connections wait for
  // a free thread); a thread idle for `idle_timeout` ends.
  explicit ServingPool(size_t max_threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~ServingPool() override;
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  void enqueue(std::function<void()> job) override;
  // Runs what is queued, then ends every thread and waits for them.
  void shutdown() override;

  // Threads alive now (serving or idle).
  size_t threads() const;

 private:
  void Work(std::list<std::thread>::iterator self);
  void JoinFinishedLocked(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;  // ended threads, joined by the next enqueue or shutdown
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace kubesim
