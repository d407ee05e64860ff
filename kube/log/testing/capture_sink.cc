/*
 * Collects records under one mutex and hands readers a copy, which later writes don't change.
 */
#include "kube/log/testing/capture_sink.h"

namespace kube::log {

void CaptureSink::Write(std::string_view line) {
  // Strips one newline at most: "a\n\n" is stored as "a\n".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void CaptureSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace kube::log
