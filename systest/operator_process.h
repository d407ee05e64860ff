// The built policy-warden executable run as a child process, its standard
// error collected in memory on a thread, its JSON records readable while it
// runs. Header-only, so that other test binaries can use it without the
// system tests' sources. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/object.h"

namespace systest {

// Polls `done` every 20 ms until it answers true or `timeout` passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class OperatorProcess {
 public:
  // Starts `binary` with `args` and a minimal environment (HOME=`home`,
  // PATH=/usr/bin:/bin) plus the "NAME=value" entries of `extra_env`.
  OperatorProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& home,
                  const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The operator dies with the test (a SIGKILL or a time-out leaves no operator behind).
      // The signal is tied to the thread that forks, the test's own, which lives as long as it.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      dup2(err_pipe[1], 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      std::vector<std::string> all = {binary};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& s : all) argv.push_back(s.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(err_pipe[1]);
    reader_ = std::thread([this, fd = err_pipe[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> hold(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~OperatorProcess() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }
  OperatorProcess(const OperatorProcess&) = delete;
  OperatorProcess& operator=(const OperatorProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  // True while the process has not ended.
  bool Running() {
    if (status_ != kRunning) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : kSignalled + WTERMSIG(st);
      return false;
    }
    return true;
  }

  // The exit status; -1 when it ended by a signal or had to be killed after
  // `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Eventually([&] { return !Running(); }, timeout);
    if (status_ == kRunning) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = kKilled;
    }
    if (reader_.joinable()) reader_.join();
    return status_ >= kSignalled ? -1 : status_;
  }

  std::string Stderr() {
    std::lock_guard<std::mutex> hold(mu_);
    return err_;
  }

  // The complete JSON records written so far.
  std::vector<kube::Json> Records() {
    std::vector<kube::Json> out;
    std::istringstream in(Stderr());
    std::string line;
    while (std::getline(in, line)) {
      kube::Json j = kube::Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // The first record carrying `msg`, or JSON null.
  kube::Json Record(const std::string& msg) {
    for (kube::Json& r : Records()) {
      if (r.value("msg", "") == msg) return std::move(r);
    }
    return nullptr;
  }
  // Waits up to `timeout` for a record carrying `msg`; false when none came.
  bool WaitRecord(const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return Eventually([&] { return !Record(msg).is_null(); }, timeout);
  }
  // How many records carry `msg`.
  int Count(const std::string& msg) {
    int n = 0;
    for (const kube::Json& r : Records()) n += r.value("msg", "") == msg ? 1 : 0;
    return n;
  }
  // Records at error level, as text, for failure messages.
  std::string Errors() {
    std::string out;
    for (const kube::Json& r : Records()) {
      if (r.value("level", "") == "error") out += r.dump() + "\n";
    }
    return out;
  }

 private:
  static constexpr int kRunning = -1;
  static constexpr int kSignalled = 1000;
  static constexpr int kKilled = 2000;

  pid_t pid_ = -1;
  int status_ = kRunning;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

}  // namespace systest
