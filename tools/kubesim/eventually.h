// Waiting in tests for something the simulator or a client does on its own
// threads.
#pragma once

#include <chrono>
#include <thread>

namespace kubesim::testing {

// Polls `cond` every `poll` until it answers true or `timeout` passes; then
// the last answer.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace kubesim::testing
