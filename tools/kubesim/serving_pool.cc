#include "tools/kubesim/serving_pool.h"

#include <utility>

namespace kubesim {

ServingPool::ServingPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

ServingPool::~ServingPool() { shutdown(); }

void ServingPool::enqueue(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  JoinFinishedLocked(lock);
  jobs_.push_back(std::move(job));
  // An idle thread takes it; otherwise a new one, while under the cap.
  if (idle_ >= jobs_.size() || threads_.size() >= max_threads_ || shutdown_) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Work(self); });
}

void ServingPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (shutdown_) break;
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (!woken) break;  // idle long enough
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held goes before the lock is taken again
    lock.lock();
  }
  // Hand this thread over to be joined by somebody else.
  finished_.splice(finished_.end(), threads_, self);
  cv_.notify_all();
}

void ServingPool::JoinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
  lock.lock();
}

void ServingPool::shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return threads_.empty(); });
  JoinFinishedLocked(lock);
}

size_t ServingPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace kubesim
