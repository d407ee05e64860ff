// Test set-up of each of the runtime's test binaries: the runtime's log
// records (watch failures the tests cause on purpose) are dropped unless
// CTRL_TEST_LOGS is set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ctrl/log.h"

namespace {

class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("CTRL_TEST_LOGS") == nullptr) ctrl::SetLogger(kube::log::Logger());
  }
};

const auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
