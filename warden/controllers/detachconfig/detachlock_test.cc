/*
 * Exercises DetachLock first through fixed step sequences on one thread, then with reconcile-like
 * workers racing a detaching thread, and last with mixed readers and writers. The table fixes the
 * state each sequence must end in, while the threaded tests check what must hold under whatever
 * interleaving the scheduler picks.
 */
#include "warden/controllers/detachconfig/detachlock.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace warden::detachconfig {
namespace {

TEST(DetachLockTest, Sequences) {
  // Each case applies its steps to a fresh lock and states what the three queries must then
  // answer.
  struct Case {
    const char* name;
    std::function<void(DetachLock&)> steps;
    bool locked;
    bool synced;
    int64_t running;
  } cases[] = {
      {"fresh", [](DetachLock&) {}, false, false, 0},
      {"set", [](DetachLock& l) { l.Set(); }, true, true, 0},
      {"set twice", [](DetachLock& l) { l.Set(); l.Set(); }, true, true, 0},
      {"two counted then set", [](DetachLock& l) {
         l.IncreaseRunCounter();
         l.IncreaseRunCounter();
         l.Set();
       }, true, false, 2},
      {"one of two finished", [](DetachLock& l) {
         l.IncreaseRunCounter();
         l.IncreaseRunCounter();
         l.Set();
         l.DecreaseRunCounter();
       }, true, false, 1},
      {"both finished", [](DetachLock& l) {
         l.IncreaseRunCounter();
         l.IncreaseRunCounter();
         l.Set();
         l.DecreaseRunCounter();
         l.DecreaseRunCounter();
       }, true, true, 0},
      {"reset after set with two counted", [](DetachLock& l) {
         // Reset drops the count from 2 to 0 as well as clearing the flag, so the lock ends like a
         // fresh one.
         l.IncreaseRunCounter();
         l.IncreaseRunCounter();
         l.Set();
         l.Reset();
       }, false, false, 0},
      {"counted while open", [](DetachLock& l) { l.IncreaseRunCounter(); }, false, false, 1},
      {"try while open counts", [](DetachLock& l) { EXPECT_TRUE(l.TryIncreaseRunCounter()); }, false, false, 1},
      {"try while set counts nothing", [](DetachLock& l) {
         l.Set();
         EXPECT_FALSE(l.TryIncreaseRunCounter());
       }, true, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DetachLock lock;
    tc.steps(lock);
    EXPECT_EQ(lock.IsLocked(), tc.locked);
    EXPECT_EQ(lock.HasSynced(), tc.synced);
    EXPECT_EQ(lock.Running(), tc.running);
  }
}

// Reconcile threads test-and-count as one step while a detach thread sets
// the lock and waits for HasSynced: once it has answered true, no reconcile
// is inside its counted section, and none enters afterwards.
TEST(DetachLockTest, NoReconcileRunsAfterSynced) {
  // Repeated with a new lock each time, since one round may not hit the narrow window between the
  // test and the count.
  for (int round = 0; round < 50; ++round) {
    DetachLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> synced{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (!lock.TryIncreaseRunCounter()) continue;
          // Raised after the count and lowered before it falls, so inside never exceeds the lock's
          // count. In the other order, inside could still be 1 when HasSynced answers true.
          inside.fetch_add(1);
          if (synced.load()) violations.fetch_add(1);
          inside.fetch_sub(1);
          lock.DecreaseRunCounter();
        }
      });
    }
    std::thread detach([&] {
      lock.Set();
      while (!lock.HasSynced()) std::this_thread::yield();
      // Published only after HasSynced was true, so a worker that sees it inside the section
      // proves a reconcile ran too late.
      synced.store(true);
      if (inside.load() != 0) violations.fetch_add(1);
    });
    for (auto& t : workers) t.join();
    detach.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(lock.Running(), 0);
    EXPECT_TRUE(lock.HasSynced());
  }
}

TEST(DetachLockTest, ReadersAndWritersTogether) {
  DetachLock lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        lock.IncreaseRunCounter();
        (void)lock.IsLocked();
        (void)lock.HasSynced();
        lock.DecreaseRunCounter();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 4000 increments are matched by 4000 decrements, so a lost update would leave a count other
  // than 0.
  EXPECT_EQ(lock.Running(), 0);
  // A zero count alone is not synced; the lock must be set too.
  EXPECT_FALSE(lock.HasSynced());
  lock.Set();
  EXPECT_TRUE(lock.HasSynced());
}

}  // namespace
}  // namespace warden::detachconfig
