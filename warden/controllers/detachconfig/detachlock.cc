#include "warden/controllers/detachconfig/detachlock.h"

#include <mutex>

namespace warden::detachconfig {

void DetachLock::Set() {
  std::unique_lock<std::shared_mutex> hold(*this);
  isLocked = true;
}

void DetachLock::Reset() {
  std::unique_lock<std::shared_mutex> hold(*this);
  isLocked = false;
  running = 0;
}

bool DetachLock::IsLocked() {
  std::shared_lock<std::shared_mutex> hold(*this);
  return isLocked;
}

bool DetachLock::HasSynced() {
  std::shared_lock<std::shared_mutex> hold(*this);
  return isLocked && running == 0;
}

void DetachLock::IncreaseRunCounter() {
  std::unique_lock<std::shared_mutex> hold(*this);
  ++running;
}

void DetachLock::DecreaseRunCounter() {
  std::unique_lock<std::shared_mutex> hold(*this);
  --running;
}

bool DetachLock::TryIncreaseRunCounter() {
  std::unique_lock<std::shared_mutex> hold(*this);
  if (isLocked) return false;
  ++running;
  return true;
}

int64_t DetachLock::Running() {
  std::shared_lock<std::shared_mutex> hold(*this);
  return running;
}

}  // namespace warden::detachconfig
