// The work queue of a controller: requests waiting to be reconciled.
//
// Guarantees:
//   - a request waits in the queue at most once, however often it is added
//     while it waits (events are coalesced);
//   - a request handed out by Get is not handed out again until Done is
//     called for it; added meanwhile, it is queued once Done is called, so
//     the same request is never processed by two workers at once and a
//     change during processing is never lost;
//   - requests are handed out in the order they were first queued.
// AddAfter delays a request (an earlier pending time wins); AddRateLimited
// delays it by the rate limiter's answer.
//
// ShutDown makes the queue ignore new requests; Get still hands out what is
// queued, then reports the end. ShutDownWithDrain also waits until every
// request handed out is Done. Requests waiting for their delay are dropped at
// shut-down.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ctrl/clock.h"
#include "ctrl/types.h"
#include "ctrl/workqueue/rate_limiter.h"

namespace ctrl {

class RateLimitingInterface {
 public:
  virtual ~RateLimitingInterface() = default;

  // Queues `request` unless it is already waiting (or the queue is shut down).
  virtual void Add(const Request& request) = 0;
  // Requests waiting to be handed out (not counting delayed ones).
  virtual size_t Len() = 0;
  // Blocks until a request can be handed out and returns it; nullopt once
  // the queue is shut down and empty. The caller must call Done for it.
  virtual std::optional<Request> Get() = 0;
  // Marks `request` as processed.
  virtual void Done(const Request& request) = 0;
  virtual void ShutDown() = 0;
  virtual void ShutDownWithDrain() = 0;
  virtual bool ShuttingDown() = 0;

  // Adds `request` once `delay` has passed (at once for delay <= 0).
  virtual void AddAfter(const Request& request, std::chrono::nanoseconds delay) = 0;
  // AddAfter with the rate limiter's delay for `request`.
  virtual void AddRateLimited(const Request& request) = 0;
  // Forgets the rate limiter's failures of `request`.
  virtual void Forget(const Request& request) = 0;
  virtual int NumRequeues(const Request& request) = 0;
};

// What a queue reports about its work, for metrics. Thread-safe; mostly
// called with the queue's lock held, so quick and never calling the queue.
class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;
  // A request was queued (not counting one that was waiting already).
  virtual void Added() = 0;
  // A request was handed out after waiting `waited` since it was queued.
  virtual void HandedOut(std::chrono::nanoseconds waited) = 0;
  // A request handed out `worked` ago was marked Done.
  virtual void Finished(std::chrono::nanoseconds worked) = 0;
  // AddRateLimited was called.
  virtual void Retried() = 0;
};

class RateLimitingQueue : public RateLimitingInterface {
 public:
  explicit RateLimitingQueue(std::shared_ptr<RateLimiter> limiter = nullptr,
                             std::shared_ptr<Clock> clock = nullptr,
                             std::shared_ptr<QueueMetrics> metrics = nullptr);
  ~RateLimitingQueue() override;
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const Request& request) override;
  size_t Len() override;
  std::optional<Request> Get() override;
  void Done(const Request& request) override;
  void ShutDown() override;
  void ShutDownWithDrain() override;
  bool ShuttingDown() override;
  void AddAfter(const Request& request, std::chrono::nanoseconds delay) override;
  void AddRateLimited(const Request& request) override;
  void Forget(const Request& request) override;
  int NumRequeues(const Request& request) override;

  // Requests waiting for their delay.
  size_t DelayedLen();

 private:
  // Caller holds mu_.
  void AddLocked(const Request& request);
  void PromoteReadyLocked();

  const std::shared_ptr<RateLimiter> limiter_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<QueueMetrics> metrics_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  std::unordered_set<Request, RequestHash> dirty_;       // queued, or to be queued once Done
  std::unordered_set<Request, RequestHash> processing_;  // handed out, not yet Done
  // Delayed requests: when each is due, and the due times in order.
  std::unordered_map<Request, Clock::TimePoint, RequestHash> waiting_;
  std::multimap<Clock::TimePoint, Request> waiting_by_time_;
  bool shutting_down_ = false;
  // With metrics: when each dirty request was queued, and when each request
  // being processed was handed out.
  std::unordered_map<Request, Clock::TimePoint, RequestHash> queued_at_;
  std::unordered_map<Request, Clock::TimePoint, RequestHash> handed_out_at_;
};

}  // namespace ctrl
