// CaptureSink: a Sink (kube/log/sink.h) that keeps the records in memory, for
// tests. A test double: linked into tests only (kube_log_testing), never into
// the operator.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kube/log/sink.h"

namespace kube::log {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override;
  // The records so far, each without its trailing newline.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kube::log
