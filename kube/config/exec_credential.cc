/*
 * Gets credentials by running an external command and reading a JSON object from its standard
 * output. RunExecPlugin builds arguments and environment, starts the process with a pipe, collects
 * output up to a time and size limit, reaps the process and hands the text to
 * DecodeExecCredential. ExecCredentialProvider keeps the decoded result under mu_ and runs the
 * command again when it has expired or was refused. Errors about the output name the command and
 * the failed check but do not quote the output.
 */
#include "kube/config/exec_credential.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kube/core/base64.h"
#include "kube/core/format.h"
#include "kube/core/object.h"
#include "kube/core/time.h"

extern char** environ;

namespace kube {
namespace {

constexpr size_t kMaxOutput = 1 << 20;

Error PluginError(std::string text) { return Error::New("exec plugin: " + std::move(text)); }
Error DecodeError(std::string text) { return Error::New(std::move(text), Error::Kind::kDecode); }

// Optional keys are written only when they carry something: no CA gives no
// certificate-authority-data, and insecure-skip-tls-verify appears only as true. The CA is base64
// encoded here, so ca_pem must hold the plain text.
std::string ExecInfo(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  Json spec = {{"interactive", false}};
  if (exec.provide_cluster_info) {
    Json c = {{"server", cluster.server}};
    if (!cluster.ca_pem.empty()) c["certificate-authority-data"] = Base64Encode(cluster.ca_pem);
    if (cluster.insecure_skip_tls_verify) c["insecure-skip-tls-verify"] = true;
    spec["cluster"] = std::move(c);
  }
  Json j = {{"kind", "ExecCredential"}, {"apiVersion", exec.api_version}, {"spec", std::move(spec)}};
  return j.dump();
}

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ExecClusterInfo ExecClusterInfo::From(const RestConfig& config) {
  return {config.host, config.ca_pem, config.insecure_skip_tls_verify};
}

Result<ExecCredentialResult> DecodeExecCredential(std::string_view output, std::string_view want_api_version) {
  Json j = Json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return DecodeError("output is not an ExecCredential JSON object");
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string() || *kind != "ExecCredential") {
    return DecodeError("output is not an ExecCredential (kind must be \"ExecCredential\")");
  }
  auto api = j.find("apiVersion");
  std::string got = api != j.end() && api->is_string() ? api->get<std::string>() : "";
  // The match is exact: v1beta1 is refused when v1 is configured. A version that is absent or not
  // a string is compared as empty text.
  if (got != want_api_version) {
    return DecodeError(Format("exec plugin is configured to use API version %s, plugin returned version %s",
                              want_api_version, got));
  }
  auto status = j.find("status");
  if (status == j.end() || !status->is_object()) return DecodeError("exec plugin didn't return a status field");
  // A field of the wrong JSON type counts as absent, so a numeric token ends in the missing
  // credentials error below.
  auto str = [&](const char* key) -> std::string {
    auto it = status->find(key);
    return it != status->end() && it->is_string() ? it->get<std::string>() : "";
  };
  ExecCredentialResult r;
  r.credentials.bearer_token = str("token");
  r.credentials.client_cert_pem = str("clientCertificateData");
  r.credentials.client_key_pem = str("clientKeyData");
  // True if either half is present. The next check refuses a lone half, so from there on it means
  // a complete pair.
  bool has_cert = !r.credentials.client_cert_pem.empty() || !r.credentials.client_key_pem.empty();
  if (has_cert && (r.credentials.client_cert_pem.empty() || r.credentials.client_key_pem.empty())) {
    return DecodeError("exec plugin returned only one of clientCertificateData and clientKeyData");
  }
  if (r.credentials.bearer_token.empty() && !has_cert) {
    return DecodeError("exec plugin didn't return a token or cert/key pair");
  }
  // No timestamp, null or a zero time leaves expiry unset, and the provider then caches the result
  // until it is refused.
  if (auto exp = status->find("expirationTimestamp"); exp != status->end() && !exp->is_null()) {
    auto t = Time::FromJSON(*exp);
    if (!t.ok()) return Errorf("expirationTimestamp: %w", t.error());
    if (!t->IsZero()) r.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(t->Unix()));
  }
  return r;
}

Result<ExecCredentialResult> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster,
                                           std::chrono::milliseconds time_limit) {
  std::vector<std::string> args;
  args.push_back(exec.command);
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("KUBERNETES_EXEC_INFO=")) continue;
    bool overridden = false;
    for (const auto& [name, value] : exec.env) {
      // The name must be followed directly by '=': for REGION, "REGION=us" is replaced but
      // "REGIONAL=x" is kept. Dropping the inherited entry avoids passing the same name twice.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        overridden = true;
      }
    }
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [name, value] : exec.env) env.push_back(name + "=" + value);
  env.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo(exec, cluster));
  // These point into the strings of args and env, so neither vector may change from here until the
  // process has been started.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the new process, except for the copy dup2 makes as its
  // standard output, which does not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return PluginError(Format("pipe: %s", std::strerror(errno)));
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, exec.command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_end.fd);
  // The parent's write end has to be closed, or read would never see the end of the output. -1
  // stops the destructor from closing the number a second time.
  write_end.fd = -1;
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    std::string text = rc == ENOENT ? Format("executable %s not found", exec.command)
                                    : Format("starting %s: %s", exec.command, std::strerror(rc));
    if (!exec.install_hint.empty()) text += "\n\n" + exec.install_hint;
    return PluginError(std::move(text));
  }

  std::string output;
  bool timed_out = false, too_large = false;
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    // Waits at most 1000 ms at a time, which also keeps the value within int; a wait without data
    // goes back to the deadline check.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(read_end.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // 0 is the end of the output: no process holds the write end any more.
    if (got <= 0) break;
    output.append(buf, static_cast<size_t>(got));
    if (output.size() > kMaxOutput) {
      too_large = true;
      break;
    }
  }
  // A killed process still has to be waited for, or it would remain as a zombie.
  if (timed_out || too_large) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Both limits are tested before the signal, since the SIGKILL sent above would otherwise be
  // reported as the cause. 200 ms is shown as "200ms", 5000 ms as "5s".
  if (timed_out) {
    int64_t ms = time_limit.count();
    std::string limit = ms % 1000 == 0 ? Format("%ds", ms / 1000) : Format("%dms", ms);
    return PluginError(Format("%s did not finish within %s", exec.command, limit));
  }
  if (too_large) return PluginError(Format("%s wrote more than %d bytes", exec.command, kMaxOutput));
  if (WIFSIGNALED(status)) return PluginError(Format("%s was killed by signal %d", exec.command, WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    std::string text = Format("%s failed with exit code %d", exec.command, WEXITSTATUS(status));
    // 127 is how a shell reports a command it could not find, so the install hint applies here
    // too.
    if (WEXITSTATUS(status) == 127 && !exec.install_hint.empty()) text += "\n\n" + exec.install_hint;
    return PluginError(std::move(text));
  }
  auto r = DecodeExecCredential(output, exec.api_version);
  if (!r.ok()) return Errorf("exec plugin: reading the output of %s: %w", exec.command, r.error());
  return r;
}

Result<Credentials> ExecCredentialProvider::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  // The lock is held while the plugin runs, so threads that arrive meanwhile wait and then share
  // its result. At the exact expiry time the cached value no longer counts.
  if (cached_ && (!cached_->expiry || clock_() < *cached_->expiry)) return cached_->credentials;
  auto r = RunExecPlugin(exec_, cluster_);
  if (!r.ok()) {
    cached_.reset();
    return Errorf("getting credentials: %w", r.error());
  }
  cached_ = std::move(*r);
  return cached_->credentials;
}

void ExecCredentialProvider::Invalidate(const Credentials& rejected) {
  std::lock_guard<std::mutex> lock(mu_);
  // Token, certificate and key must all match, so a late report about older credentials does not
  // discard newer ones.
  if (cached_ && cached_->credentials == rejected) cached_.reset();
}

}  // namespace kube
