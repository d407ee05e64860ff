// The operator's service account on a real API server: the administrator's
// client, and a kubeconfig that authenticates as
// "halden-system-zarn/policy-warden" with a token from the TokenRequest API,
// so that what the operator may do is what the deployed RBAC grants. Tokens
// are written to the kubeconfig file only, never printed. Test code only.
#pragma once

#include <memory>
#include <string>

#include "kube/config/rest_config.h"
#include "kube/core/result.h"
#include "kube/rest/rest_client.h"

namespace systest {

// The server of an administrator's kubeconfig file, and a client on it.
struct AdminServer {
  kube::RestConfig config;
  std::shared_ptr<kube::RestClient> client;
};

// Reads the kubeconfig at `path` (relative names resolve against its
// directory) and makes a client on it.
kube::Result<AdminServer> OpenAdminServer(const std::string& path);

// Asks `admin` for a token of the service account
// "halden-system-zarn/policy-warden" (two hours) and writes, at `path`, a
// kubeconfig with that token and the administrator's server and CA.
kube::Error WriteOperatorKubeconfig(const AdminServer& admin, const std::string& path);

}  // namespace systest
