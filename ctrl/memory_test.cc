#include "ctrl/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace ctrl
