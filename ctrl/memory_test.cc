#include "ctrl/memory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/kubesim/eventually.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;

// An ask is answered by a release, from whichever thread asked; asks that
// come while one is pending join it.
TEST(ReleaseFreedMemoryTest, ReleasesSoonAfterAnAsk) {
  const uint64_t before = SoonReleases();
  std::thread asker([] {
    for (int i = 0; i < 20; ++i) ReleaseFreedMemorySoon(1ms);
  });
  asker.join();
  EXPECT_TRUE(kubesim::testing::Eventually([&] { return SoonReleases() > before; }, 15s, 1ms));
  EXPECT_GT(SoonReleases(), before);
  EXPECT_LE(SoonReleases(), before + 20);
}

// The first releases of a fresh process, from several threads at once that
// then end, leave the C library's allocator consistent: the process exits
// cleanly. Each round runs in a child process of its own, since only a
// process's first release can meet the allocator uninitialised.
TEST(ReleaseFreedMemoryTest, FirstReleasesFromEndingThreadsInAFreshProcess) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::barrier start(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          ReleaseFreedMemory();
        });
      }
      for (std::thread& t : threads) t.join();
      ReleaseFreedMemorySoon(0ms);
      while (SoonReleases() == 0) std::this_thread::yield();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": the child ended with status " << status
        << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
  }
}

}  // namespace
}  // namespace ctrl
