/*
 * Records when work began and when watches closed, and compares those times with the bounds only
 * when a check is made; no thread or timer runs here. Work and informers sit in separate maps,
 * numbered from one shared counter and guarded by one mutex.
 */
#include "ctrl/healthz/liveness.h"

#include "kube/core/duration.h"
#include "kube/core/format.h"

namespace ctrl {

Liveness::Liveness(LivenessOptions options) : options_(options) {}

uint64_t Liveness::Started(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t token = next_++;
  work_.emplace(token, std::make_pair(std::move(what), Clock::now()));
  return token;
}

void Liveness::Finished(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing an unknown or already finished token does nothing.
  work_.erase(token);
}

uint64_t Liveness::AddInformer(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_++;
  informers_.emplace(id, Watching{std::move(what), false, Clock::now()});
  return id;
}

void Liveness::WatchOpened(uint64_t informer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = informers_.find(informer);
  if (it != informers_.end()) it->second.open = true;
}

void Liveness::WatchClosed(uint64_t informer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = informers_.find(informer);
  // A close without an open watch leaves `since` alone, so repeated reports during one outage do
  // not restart its clock.
  if (it == informers_.end() || !it->second.open) return;
  it->second.open = false;
  it->second.since = Clock::now();
}

void Liveness::RemoveInformer(uint64_t informer) {
  std::lock_guard<std::mutex> lock(mu_);
  informers_.erase(informer);
}

void Liveness::SetServerAnswers(std::function<Clock::time_point()> last_answer) {
  std::lock_guard<std::mutex> lock(mu_);
  last_answer_ = std::move(last_answer);
}

kube::Error Liveness::CheckAt(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [token, work] : work_) {
    const Clock::duration ran = now - work.second;
    // The bound itself still passes. Work that ran 10m59.999s fails a 10m bound and is printed as
    // 10m59s, because the cast drops the fraction.
    if (ran > options_.work_bound) {
      return kube::Errorf("%s has run for %s, longer than %s", work.first, kube::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(ran)),
                          kube::FormatDuration(options_.work_bound));
    }
  }
  if (!last_answer_) return {};
  // This runs with `mu_` held, so the function must not call back into this object.
  const Clock::time_point answered = last_answer_();
  for (const auto& [id, informer] : informers_) {
    if (informer.open) continue;
    const Clock::duration closed = now - informer.since;
    // The server must have answered after the watch closed. With a close at minute 0 and a check
    // at minute 11, an answer at minute 1 fails the check, while one from just before the close
    // does not.
    if (closed > options_.watch_bound && answered > informer.since) {
      return kube::Errorf("%s: no watch open for %s while the API server answers", informer.what,
                          kube::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(closed)));
    }
  }
  return {};
}

}  // namespace ctrl
