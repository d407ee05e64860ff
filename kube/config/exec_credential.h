// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1).
//
// The plugin runs as a child process with the kubeconfig's arguments and
// extra environment, plus KUBERNETES_EXEC_INFO holding an ExecCredential
// request ({"kind":"ExecCredential","apiVersion":...,"spec":{"interactive":
// false[,"cluster":{...}]}}). Standard input is /dev/null (this client is
// never interactive); standard error passes through to ours; standard output
// must hold one ExecCredential whose status carries a token or a client
// certificate and key, optionally with an expirationTimestamp. A plugin that
// has not finished after a minute is killed.
//
// ExecCredentialProvider caches the credential until its expiry (for ever
// without one) and runs the plugin again after a 401. Thread-safe; concurrent
// callers wait for one run of the plugin.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kube/config/credentials.h"
#include "kube/config/rest_config.h"
#include "kube/core/clock.h"
#include "kube/core/result.h"

namespace kube {

// What a plugin learns about the cluster when provideClusterInfo is set.
struct ExecClusterInfo {
  std::string server;
  std::string ca_pem;
  bool insecure_skip_tls_verify = false;

  static ExecClusterInfo From(const RestConfig& config);
};

struct ExecCredentialResult {
  Credentials credentials;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Reads a plugin's output. Errors name what is missing or wrong; they never
// quote the output (it holds secrets).
Result<ExecCredentialResult> DecodeExecCredential(std::string_view output, std::string_view want_api_version);

// Runs the plugin once and decodes its answer. Errors: the command cannot be
// started (with the install hint), it exits non-zero, it times out, or its
// output does not decode.
Result<ExecCredentialResult> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster,
                                           std::chrono::milliseconds time_limit = std::chrono::minutes(1));

class ExecCredentialProvider : public CredentialProvider {
 public:
  ExecCredentialProvider(ExecConfig exec, ExecClusterInfo cluster, WallClock clock = SystemClock())
      : exec_(std::move(exec)), cluster_(std::move(cluster)), clock_(std::move(clock)) {}

  Result<Credentials> Get() override;
  void Invalidate(const Credentials& rejected) override;

 private:
  const ExecConfig exec_;
  const ExecClusterInfo cluster_;
  const WallClock clock_;
  std::mutex mu_;
  std::optional<ExecCredentialResult> cached_;
};

}  // namespace kube
