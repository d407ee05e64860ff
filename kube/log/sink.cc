/*
 * Writes records to a file descriptor, holding one lock across the whole loop so that a record's
 * partial writes stay adjacent.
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
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // After a short write, say 5 of 12 bytes, the next pass sends the other 7.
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
  // One instance, hence one mutex, for all callers.
  static const std::shared_ptr<Sink> kSink = std::make_shared<FdSink>(STDERR_FILENO);
  return kSink;
}

}  // namespace kube::log
