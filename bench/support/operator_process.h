// The built operator as a child process, and what /proc tells about it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/error.h"

namespace bench {

// The operator process, its standard error read line by line.
class OperatorProcess {
 public:
  using Clock = std::chrono::steady_clock;

  OperatorProcess() = default;
  ~OperatorProcess() { Stop(); }
  OperatorProcess(const OperatorProcess&) = delete;
  OperatorProcess& operator=(const OperatorProcess&) = delete;

  // Starts `binary --kubeconfig=<kubeconfig> <args...>` with the environment
  // of this process plus `env` ("KEY=VALUE" entries).
  kube::Error Start(const std::string& binary, const std::string& kubeconfig, const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {});

  // The next complete line of standard error, waiting at most until
  // `deadline`; nullopt at the deadline or when the process closed it.
  std::optional<std::string> NextLine(Clock::time_point deadline);

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL after 10 s.
  void Stop();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string buffer_;
};

// "VmRSS" and friends of /proc/<pid>/status, in kB; -1 when absent.
long StatusKB(pid_t pid, const std::string& key);

// The CPU time all threads of `pid` have run, from /proc/<pid>/task/*/schedstat
// (nanoseconds, unlike the clock ticks of /proc/<pid>/stat); -1 when unreadable.
int64_t ProcessCPUNanos(pid_t pid);

}  // namespace bench
