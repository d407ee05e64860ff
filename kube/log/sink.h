// Where log records go. A Sink receives complete records, one line each, and
// must accept calls from many threads at once; each record reaches the
// output in one piece, never interleaved with another.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kube::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one record. `line` is complete and ends with "\n". Failures to
  // write are ignored: logging never fails its caller.
  virtual void Write(std::string_view line) = 0;
};

// The process's standard error, shared by every logger that writes there.
// Each record is written with write(2) under a lock, so records from
// different threads never interleave.
std::shared_ptr<Sink> StderrSink();

}  // namespace kube::log
