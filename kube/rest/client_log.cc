/*
 * Keeps one optional logger for the process, which setting, resetting and reading all reach under
 * the same mutex.
 */
#include "kube/rest/client_log.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kube {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// The logger set by SetClientLogger; none: the root logger.
std::optional<log::Logger>& Current() {
  static std::optional<log::Logger> current;
  return current;
}

}  // namespace

void SetClientLogger(log::Logger logger) {
  std::lock_guard<std::mutex> lock(Mu());
  Current() = std::move(logger);
}

void ResetClientLogger() {
  std::lock_guard<std::mutex> lock(Mu());
  Current().reset();
}

log::Logger ClientLogger() {
  std::lock_guard<std::mutex> lock(Mu());
  // Returns a copy, so the caller logs without holding the lock; the root logger is looked up
  // afresh on each call.
  return Current().value_or(log::RootLogger());
}

}  // namespace kube
