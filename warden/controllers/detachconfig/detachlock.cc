/*
 * Two facts, a set flag and a count, live behind one mutex: methods that change them hold it
 * exclusively, queries share it, so readers do not block each other.
 */
#include "warden/controllers/detachconfig/detachlock.h"

#include <mutex>

namespace warden::detachconfig {

void DetachLock::Set() {
  std::unique_lock<std::shared_mutex> hold(mu_);
  isLocked = true;
}

void DetachLock::Reset() {
  std::unique_lock<std::shared_mutex> hold(mu_);
  isLocked = false;
  // Reconciles counted before this must not call DecreaseRunCounter afterwards, or the count
  // becomes -1 and HasSynced stays false.
  running = 0;
}

bool DetachLock::IsLocked() const {
  std::shared_lock<std::shared_mutex> hold(mu_);
  return isLocked;
}

bool DetachLock::HasSynced() const {
  std::shared_lock<std::shared_mutex> hold(mu_);
  return isLocked && running == 0;
}

void DetachLock::IncreaseRunCounter() {
  std::unique_lock<std::shared_mutex> hold(mu_);
  ++running;
}

void DetachLock::DecreaseRunCounter() {
  std::unique_lock<std::shared_mutex> hold(mu_);
  --running;
}

bool DetachLock::TryIncreaseRunCounter() {
  std::unique_lock<std::shared_mutex> hold(mu_);
  if (isLocked) return false;
  ++running;
  return true;
}

int64_t DetachLock::Running() const {
  std::shared_lock<std::shared_mutex> hold(mu_);
  return running;
}

}  // namespace warden::detachconfig
