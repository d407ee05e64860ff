#include "ctrl/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ctrl {
namespace {

using namespace std::chrono_literals;

// An ask is answered by a release once the asks stop, from whichever thread
// asked; asks that keep coming are answered once they pause.
TEST(ReleaseFreedMemoryTest, ReleasesOnceTheAsksPause) {
  const uint64_t before = QuietReleases();
  std::thread asker([] {
    for (int i = 0; i < 20; ++i) ReleaseFreedMemoryWhenQuiet(1ms);
  });
  asker.join();
  ReleaseFreedMemoryWhenQuiet(1ms);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (QuietReleases() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(QuietReleases(), before);
  EXPECT_LE(QuietReleases(), before + 21);
}

}  // namespace
}  // namespace ctrl
