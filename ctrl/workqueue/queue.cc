/*
 * Hands requests to workers, with all queue state under mu_. A request to be processed is in
 * dirty_; it is also in queue_ unless a worker still holds it, which processing_ records. Delayed
 * requests sit in waiting_ and waiting_by_time_, and move over when Get or Len finds them due, as
 * no timer thread runs here. A worker loops over Get and Done.
 */
#include "ctrl/workqueue/queue.h"

namespace ctrl {

// limiter_ is declared before clock_ and so is initialised first: clock is just copied for the
// limiter and can still be moved into clock_ afterwards.
RateLimitingQueue::RateLimitingQueue(std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<QueueMetrics> metrics)
    : limiter_(limiter ? std::move(limiter) : DefaultControllerRateLimiter(clock ? clock : RealClock())),
      clock_(clock ? std::move(clock) : RealClock()),
      metrics_(std::move(metrics)) {}

RateLimitingQueue::~RateLimitingQueue() = default;

void RateLimitingQueue::AddLocked(const Request& request) {
  if (shutting_down_) return;
  if (!dirty_.insert(request).second) return;  // waiting already
  if (metrics_) {
    metrics_->Added();
    queued_at_[request] = clock_->Now();
  }
  // The request stays in dirty_ without entering queue_; Done looks there to decide whether to
  // queue it.
  if (processing_.count(request) > 0) return;  // queued again once Done
  queue_.push_back(request);
  cv_.notify_all();
}

void RateLimitingQueue::PromoteReadyLocked() {
  if (waiting_by_time_.empty()) return;
  const Clock::TimePoint now = clock_->Now();
  while (!waiting_by_time_.empty() && waiting_by_time_.begin()->first <= now) {
    // Taken out before the erase, which destroys the map's entry.
    Request r = std::move(waiting_by_time_.begin()->second);
    waiting_by_time_.erase(waiting_by_time_.begin());
    waiting_.erase(r);
    AddLocked(r);
  }
}

void RateLimitingQueue::Add(const Request& request) {
  std::lock_guard<std::mutex> lock(mu_);
  AddLocked(request);
}

size_t RateLimitingQueue::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  PromoteReadyLocked();
  return queue_.size();
}

std::optional<Request> RateLimitingQueue::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!shutting_down_) PromoteReadyLocked();
    // Checked before shutting_down_, so requests queued before the shut-down are still handed out.
    if (!queue_.empty()) break;
    if (shutting_down_) return std::nullopt;
    if (waiting_by_time_.empty()) {
      cv_.wait(lock);
    } else {
      // Sleeps no longer than to the earliest due time. The loop then looks at everything again,
      // because another worker may have taken the request or an earlier one may have come in.
      clock_->WaitUntil(lock, cv_, waiting_by_time_.begin()->first);
    }
  }
  Request r = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(r);
  // Out of dirty_ from here on, so an Add during processing counts as new work instead of being
  // merged into this run.
  dirty_.erase(r);
  if (metrics_) {
    const Clock::TimePoint now = clock_->Now();
    auto queued = queued_at_.find(r);
    metrics_->HandedOut(queued == queued_at_.end() ? std::chrono::nanoseconds(0) : now - queued->second);
    if (queued != queued_at_.end()) queued_at_.erase(queued);
    handed_out_at_[r] = now;
  }
  return r;
}

void RateLimitingQueue::Done(const Request& request) {
  std::lock_guard<std::mutex> lock(mu_);
  processing_.erase(request);
  if (metrics_) {
    auto started = handed_out_at_.find(request);
    if (started != handed_out_at_.end()) {
      metrics_->Finished(clock_->Now() - started->second);
      handed_out_at_.erase(started);
    }
  }
  if (dirty_.count(request) > 0) {
    queue_.push_back(request);
    cv_.notify_all();
  }
  // ShutDownWithDrain waits on the same condition variable for processing_ to become empty.
  if (processing_.empty()) cv_.notify_all();
}

void RateLimitingQueue::ShutDown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutting_down_ = true;
  waiting_.clear();
  waiting_by_time_.clear();
  cv_.notify_all();
}

void RateLimitingQueue::ShutDownWithDrain() {
  std::unique_lock<std::mutex> lock(mu_);
  shutting_down_ = true;
  waiting_.clear();
  waiting_by_time_.clear();
  cv_.notify_all();
  cv_.wait(lock, [&] { return processing_.empty(); });
}

bool RateLimitingQueue::ShuttingDown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

void RateLimitingQueue::AddAfter(const Request& request, std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutting_down_) return;
  if (delay.count() <= 0) {
    AddLocked(request);
    return;
  }
  const Clock::TimePoint due = clock_->Now() + std::chrono::duration_cast<Clock::Duration>(delay);
  auto it = waiting_.find(request);
  if (it != waiting_.end()) {
    if (it->second <= due) return;  // the earlier time wins
    // Several requests can share a due time, so the old entry is found by comparing requests. With
    // 10 s pending and 1 s asked for, the 10 s entry goes and both maps get the 1 s time.
    auto range = waiting_by_time_.equal_range(it->second);
    for (auto t = range.first; t != range.second; ++t) {
      if (t->second == request) {
        waiting_by_time_.erase(t);
        break;
      }
    }
    it->second = due;
  } else {
    waiting_.emplace(request, due);
  }
  waiting_by_time_.emplace(due, request);
  // A waiting Get may need to wake earlier than it planned.
  cv_.notify_all();
}

void RateLimitingQueue::AddRateLimited(const Request& request) {
  if (metrics_) metrics_->Retried();
  // The limiter is asked before AddAfter takes mu_, and its answer may go unused when an earlier
  // time is already pending.
  AddAfter(request, limiter_->When(request));
}

void RateLimitingQueue::Forget(const Request& request) { limiter_->Forget(request); }

int RateLimitingQueue::NumRequeues(const Request& request) { return limiter_->NumRequeues(request); }

size_t RateLimitingQueue::DelayedLen() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace ctrl
