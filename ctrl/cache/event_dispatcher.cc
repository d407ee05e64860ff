#include "ctrl/cache/event_dispatcher.h"

namespace ctrl {

EventDispatcher::EventDispatcher(std::shared_ptr<Liveness> liveness)
    : liveness_(std::move(liveness)), thread_([this] { Loop(); }) {}

EventDispatcher::~EventDispatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  // The last owner may be a step of this very thread; it cannot wait for
  // itself, and the loop ends on its own once the step returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

uint64_t EventDispatcher::Add(Step step) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  sources_.emplace(id, Source{std::move(step), std::nullopt, false, false});
  return id;
}

void EventDispatcher::EnqueueLocked(uint64_t id, Source& source) {
  source.due.reset();
  if (source.queued) return;
  source.queued = true;
  ready_.push_back(id);
}

void EventDispatcher::Wake(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    EnqueueLocked(id, it->second);
  }
  work_.notify_one();
}

void EventDispatcher::Remove(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  it->second.removing = true;
  step_done_.wait(lock, [&] { return running_ != id; });
  sources_.erase(id);  // a queued id left behind is skipped
}

void EventDispatcher::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> earliest;
    for (auto& [id, source] : sources_) {
      if (!source.due || source.removing) continue;
      if (*source.due <= now) {
        EnqueueLocked(id, source);
      } else if (!earliest || *source.due < *earliest) {
        earliest = source.due;
      }
    }
    if (ready_.empty()) {
      if (earliest) {
        work_.wait_until(lock, *earliest);
      } else {
        work_.wait(lock);
      }
      continue;
    }
    const uint64_t id = ready_.front();
    ready_.pop_front();
    auto it = sources_.find(id);
    if (it == sources_.end()) continue;
    it->second.queued = false;
    if (it->second.removing) continue;
    running_ = id;
    // The entry stays while its step runs: Remove waits for running_.
    const Step& step = it->second.step;
    lock.unlock();
    std::optional<Clock::time_point> next;
    const uint64_t work = liveness_ ? liveness_->Started("a step of the event dispatcher") : 0;
    try {
      next = step();
    } catch (...) {
      // A step catches what its handlers throw; what escapes anyway (out of
      // memory) must not end the thread of every source: try again later.
      next = Clock::now() + std::chrono::seconds(1);
    }
    if (liveness_) liveness_->Finished(work);
    lock.lock();
    running_ = 0;
    // Woken while running: it is queued already and runs again anyway.
    if (!it->second.queued) it->second.due = next;
    step_done_.notify_all();
  }
}

}  // namespace ctrl
