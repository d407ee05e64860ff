#include "ctrl/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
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
// cleanly. Each round runs this test again in a new process of its own (only
// a process's first release can meet the allocator uninitialised), which
// does the releases and exits.
TEST(ReleaseFreedMemoryTest, FirstReleasesFromEndingThreadsInAFreshProcess) {
  constexpr const char* kChild = "PW_RELEASE_TEST_CHILD";
  if (std::getenv(kChild) != nullptr) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        ReleaseFreedMemory();
      });
    }
    for (std::thread& t : threads) t.join();
    const uint64_t before = SoonReleases();
    ReleaseFreedMemorySoon(0ms);
    EXPECT_TRUE(kubesim::testing::Eventually([&] { return SoonReleases() > before; }, 15s, 1ms));
    return;
  }
  std::string filter = std::string("--gtest_filter=") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back(std::string(kChild) + "=1");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The child's test output goes nowhere; what a sanitizer or the C library
  // says on standard error stays.
  posix_spawn_file_actions_t quiet;
  ASSERT_EQ(posix_spawn_file_actions_init(&quiet), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0), 0);
  struct Destroy {
    posix_spawn_file_actions_t* actions;
    ~Destroy() { posix_spawn_file_actions_destroy(actions); }
  } destroy{&quiet};
  for (int round = 0; round < 20; ++round) {
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": the child ended with status " << status
        << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
  }
}

}  // namespace
}  // namespace ctrl
