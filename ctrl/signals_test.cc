#include "ctrl/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ctrl {
namespace {

using namespace std::chrono_literals;

// In a child process: the first signal cancels the context, a second one
// ends the process with status 1. Exit 3 would mean no cancel, 4 no exit.
void TwoSignals(int first, int second) {
  Context ctx = SetupSignalHandler();
  if (ctx.Done()) std::_Exit(2);
  raise(first);
  if (!ctx.WaitFor(10s)) std::_Exit(3);
  if (SetupSignalHandler().Err().message() != "context canceled") std::_Exit(5);
  raise(second);
  std::this_thread::sleep_for(10s);
  std::_Exit(4);
}

TEST(SignalsDeathTest, FirstSignalCancelsSecondExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TwoSignals(SIGTERM, SIGINT), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(TwoSignals(SIGINT, SIGTERM), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace ctrl
