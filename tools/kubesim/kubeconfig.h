// Kubeconfig files for clients of the simulator: one cluster (server URL and,
// for HTTPS, the CA), one user (a bearer token or a client certificate), one
// context, current. The file holds credentials: it is written readable by its
// owner only. Pure functions apart from the file write; safe from any thread.
#pragma once

#include <string>

#include "kube/core/error.h"

namespace kubesim {

struct KubeconfigParams {
  std::string server;           // "https://127.0.0.1:6443"
  std::string ca_pem;           // empty over plain HTTP
  std::string token;            // bearer token, or empty
  std::string client_cert_pem;  // client certificate, or empty
  std::string client_key_pem;
  std::string name = "kubesim";  // cluster, user and context name
  std::string ns;                // the context's namespace, or empty
};

// The kubeconfig YAML text.
std::string KubeconfigYAML(const KubeconfigParams& params);
// Writes the kubeconfig to `path` with mode 0600. Errors name the path.
kube::Error WriteKubeconfig(const std::string& path, const KubeconfigParams& params);
// Writes `text` to `path`, readable and writable by the owner only.
kube::Error WritePrivateFile(const std::string& path, const std::string& text);

}  // namespace kubesim
