/*
 * Turns an administrator's kubeconfig into one for a single service account. The AdminServer from
 * OpenAdminServer supplies the client that posts the token request, then the host and CA for the
 * new file. A failed step returns its error at once, so nothing is written without a token.
 */
#include "systest/service_account.h"

#include "kube/config/kubeconfig.h"
#include "kube/core/format.h"
#include "tools/kubesim/kubeconfig.h"

namespace systest {

kube::Result<AdminServer> OpenAdminServer(const std::string& path) {
  kube::Result<std::string> text = kube::ReadFile(path);
  if (!text.ok()) return text.error();
  // Keeps the trailing slash: "/a/b/admin.conf" gives "/a/b/". Without a slash, npos + 1 wraps to
  // 0 and the directory is empty.
  kube::Result<kube::RestConfig> config =
      kube::RestConfigFromKubeconfig(*text, "", path.substr(0, path.find_last_of('/') + 1));
  if (!config.ok()) return config.error();
  kube::Result<std::shared_ptr<kube::RestClient>> client = kube::RestClient::New(*config);
  if (!client.ok()) return client.error();
  return AdminServer{*config, *client};
}

kube::Error WriteOperatorKubeconfig(const AdminServer& admin, const std::string& path) {
  kube::RestRequest req;
  req.method = "POST";
  req.path = "/api/v1/namespaces/halden-system-zarn/serviceaccounts/policy-warden/token";
  req.body = kube::Json{{"apiVersion", "authentication.k8s.io/v1"},
                        {"kind", "TokenRequest"},
                        {"spec", {{"expirationSeconds", 7200}}}}
                 .dump();
  req.info.resource = {"", "serviceaccounts"};
  req.info.name = "policy-warden";
  kube::Result<kube::Json> answer = admin.client->DoJSON(req);
  if (!answer.ok()) return kube::Errorf("TokenRequest: %w", answer.error());
  kubesim::KubeconfigParams params;
  // Only host and CA are copied from the administrator's config; the credential is the new token.
  params.server = admin.config.host;
  params.ca_pem = admin.config.ca_pem;
  // A missing "token" key becomes an empty string, which the check below rejects before writing.
  params.token = (*answer)["status"].value("token", "");
  params.name = "policy-warden";
  if (params.token.empty()) return kube::Error::New("TokenRequest answered without a token");
  return kubesim::WriteKubeconfig(path, params);
}

}  // namespace systest
