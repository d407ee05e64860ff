// The operator as a child process.
#include "bench/support/operator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kube/core/format.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace bench {

kube::Error OperatorProcess::Start(const std::string& binary, const std::string& kubeconfig,
                                   const std::vector<std::string>& env, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return kube::Error::New("creating a pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in the order they were added: its standard error becomes the
  // pipe's write end, its copy of the read end is closed, and standard output is discarded.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string flag = "--kubeconfig=" + kubeconfig;
  // argv and envp only borrow the characters of the strings, so `flag` and the parameters must
  // outlive the posix_spawn call. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(flag.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno,
  // hence strerror(rc) below.
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never report end of file after the child
  // exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // Keeps Stop from signalling or waiting for a process that was never started.
    pid_ = -1;
    return kube::Errorf("starting %s: %s", binary, std::string(strerror(rc)));
  }
  err_fd_ = fds[0];
  return kube::Error();
}

std::optional<std::string> OperatorProcess::NextLine(Clock::time_point deadline) {
  for (;;) {
    // Buffered lines are served first, one per call, even after the pipe has closed. Text after
    // the last newline stays in the buffer and is not returned.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (err_fd_ < 0) return std::nullopt;
    // What is there is read even at the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{err_fd_, POLLIN, 0};
    // Past the deadline the timeout is 0, so poll only checks for waiting data. A poll that ends
    // early without data goes round again with the time left recomputed.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
      if (left <= 0) return std::nullopt;
      continue;
    }
    char buf[4096];
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(err_fd_);
      err_fd_ = -1;
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void OperatorProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 checks 100 ms apart give the 10 s of grace. Once waitpid has reaped the child, the
    // call after the loop returns -1, not 0, so SIGKILL is sent only to a child still running.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // With both members back at -1, a second Stop, such as the destructor's, does nothing.
    pid_ = -1;
  }
  if (err_fd_ >= 0) close(err_fd_);
  err_fd_ = -1;
}

// "VmRSS" and friends of /proc/<pid>/status, in kB; -1 when absent.
long StatusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a key from matching a longer name. stol skips the blanks and stops at the
    // unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int64_t ProcessCPUNanos(pid_t pid) {
  std::error_code ec;
  int64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long ran = 0;
    // The first field is the time spent on the CPU. A thread that ends before its file is read
    // adds nothing.
    if (in >> ran) total += ran;
  }
  return ec ? -1 : total;
}

}  // namespace bench
