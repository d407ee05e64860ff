#include "ctrl/memory.h"

#include <condition_variable>
#include <cstdlib>  // defines __GLIBC__ on glibc
#include <mutex>
#include <optional>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under a sanitizer every allocation goes to the sanitizer's own allocator,
// so glibc's heap is never set up and has nothing to hand back. Its
// malloc_trim would then set that heap up from whichever threads call it
// first, several at once without a lock, leaving glibc's per-thread arena
// records broken (a crash in the trim, or an abort when a thread ends).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PW_FOREIGN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PW_FOREIGN_ALLOCATOR 1
#endif
#endif

namespace ctrl {
namespace {

using Clock = std::chrono::steady_clock;

struct SoonReleaser {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> due;  // guarded by mu
  uint64_t releases = 0;                 // guarded by mu

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return due.has_value(); });
      const Clock::time_point until = *due;
      if (Clock::now() < until) {
        cv.wait_until(lock, until);
        continue;
      }
      due.reset();
      lock.unlock();
      ReleaseFreedMemory();
      lock.lock();
      ++releases;
    }
  }
};

// Made, with its thread, on first use; never destroyed: the thread may be
// waiting on it while the process exits.
SoonReleaser& Releaser() {
  static SoonReleaser* r = [] {
    auto* made = new SoonReleaser;
    std::thread([made] { made->Loop(); }).detach();
    return made;
  }();
  return *r;
}

}  // namespace

void ReleaseFreedMemory() {
#if defined(__GLIBC__) && !defined(PW_FOREIGN_ALLOCATOR)
  malloc_trim(0);
#endif
}

void ReleaseFreedMemorySoon(std::chrono::milliseconds delay) {
  SoonReleaser& r = Releaser();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.due) return;  // a pending release takes this ask along
  r.due = Clock::now() + delay;
  r.cv.notify_one();
}

uint64_t SoonReleases() {
  SoonReleaser& r = Releaser();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.releases;
}

}  // namespace ctrl
