/*
 * Turns SIGINT and SIGTERM into a context cancel by way of a pipe. The handler only writes a byte;
 * a detached thread reads it and does the cancelling, since a signal handler may not take locks or
 * allocate.
 */
#include "ctrl/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ctrl {
namespace {

int signal_pipe[2] = {-1, -1};

// Async-signal-safe: one byte into the pipe per signal.
void OnSignal(int) {
  // write can change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  ssize_t n = write(signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

}  // namespace

Context SetupSignalHandler() {
  static std::once_flag once;
  static Context ctx;
  std::call_once(once, [] {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;  // no pipe: signals keep their default action
    // With the pipe full, the write then fails at once instead of blocking inside the handler.
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([cancel = std::move(cancel)] {
      int seen = 0;
      for (;;) {
        char byte;
        ssize_t n = read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (++seen == 1) {
          cancel();
        } else {
          std::_Exit(1);  // a second signal: stop now
        }
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
  return ctx;
}

}  // namespace ctrl
