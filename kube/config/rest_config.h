// RestConfig: everything needed to reach one API server (its URL, how to trust
// it, how to prove who we are, client-side rate limits), and the loader that
// finds it the way Kubernetes tools do.
//
// Where the configuration comes from, first match wins:
//   1. the file named by the `kubeconfig` flag (it must exist);
//   2. the files listed in KUBECONFIG (colon-separated; missing files are
//      skipped; the others are merged, the first file to name a cluster, user
//      or context and the first to set current-context winning);
//   3. in-cluster credentials, when KUBERNETES_SERVICE_HOST and
//      KUBERNETES_SERVICE_PORT are set: the service-account token file (read
//      again as it rotates) and its CA;
//   4. $HOME/.kube/config.
//
// All values here are plain data; safe to copy and to share read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/core/result.h"

namespace kube {

// An exec credential plugin from a kubeconfig user (users[].user.exec).
struct ExecConfig {
  std::string command;                                   // PATH lookup unless it holds a '/'
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the process environment
  std::string api_version;                               // client.authentication.k8s.io/v1 or /v1beta1
  std::string install_hint;                              // shown when the command cannot be run
  bool provide_cluster_info = false;                     // pass the cluster in KUBERNETES_EXEC_INFO
  std::string interactive_mode;                          // "Never", "IfAvailable" or "Always"
};

struct RestConfig {
  // "https://host:port", optionally with a path prefix; no trailing slash.
  std::string host;

  // Trust: PEM data of the CA bundle (empty: the system's trust store), or no
  // verification at all (for test clusters only).
  std::string ca_pem;
  bool insecure_skip_tls_verify = false;

  // Client certificate authentication: PEM data of certificate and key.
  std::string client_cert_pem;
  std::string client_key_pem;

  // Bearer token authentication. A token file wins over a fixed token and is
  // read again while the client runs, so rotated tokens keep working.
  std::string bearer_token;
  std::string bearer_token_file;

  // Exec credential plugin; wins over the token fields when set.
  std::optional<ExecConfig> exec;

  // Client-side rate limit: steady requests per second and burst size.
  double qps = 20;
  int burst = 30;

  // User-Agent header; empty for DefaultUserAgent().
  std::string user_agent;

  // Total time-out of a non-watch request; zero for the transport's default.
  std::chrono::milliseconds timeout{0};

  // The namespace of the kubeconfig context ("" when none was given).
  std::string namespace_;
};

// "policy-warden/<version> (linux/amd64) kube-client".
std::string DefaultUserAgent();

// Where LoadRestConfigFrom looks; FromEnvironment fills it from the process.
struct ConfigSources {
  std::string kubeconfig_flag;                // the `kubeconfig` flag, "" when not given
  std::string context;                        // context override, "" for current-context
  std::optional<std::string> kubeconfig_env;  // KUBECONFIG, nullopt when unset
  std::string service_host;                   // KUBERNETES_SERVICE_HOST
  std::string service_port;                   // KUBERNETES_SERVICE_PORT
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  std::string home;                           // HOME

  static ConfigSources FromEnvironment(std::string_view kubeconfig_flag);
};

// Finds the configuration in the order above. Errors name the file or the
// step that failed; when nothing is found: "invalid configuration: no
// configuration has been provided".
Result<RestConfig> LoadRestConfig(std::string_view kubeconfig_flag);
Result<RestConfig> LoadRestConfigFrom(const ConfigSources& sources);

// The in-cluster configuration from the service host and port and the token
// and ca.crt files under `service_account_dir`. The token file is checked
// here and re-read later by the credential provider.
Result<RestConfig> InClusterConfig(std::string_view service_host, std::string_view service_port,
                                   std::string_view service_account_dir);

// Reads a whole file. Errors: "open <path>: <system text>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace kube
