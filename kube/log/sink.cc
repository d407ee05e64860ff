/*
 * Implements a sink that writes to a file descriptor and one that collects lines in a vector, each
 * guarding its state with its own mutex.
 */
#include "kube/log/sink.h"

#include <unistd.h>

#include <cerrno>

namespace kube::log {
namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the loop resumes at the first unwritten byte; EINTR
    // retries, other errors drop the rest.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
  const int fd_;
};

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  // One shared instance means one mutex: separate sinks on the same descriptor would not exclude
  // each other.
  static const std::shared_ptr<Sink> kSink = std::make_shared<FdSink>(STDERR_FILENO);
  return kSink;
}

void CaptureSink::Write(std::string_view line) {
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
