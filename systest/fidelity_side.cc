/*
 * Gives the comparison one way to talk to an API server, by REST request or by kubectl process,
 * and turns what comes back into plain values. Open loads the kubeconfig once and builds the
 * client that Send then uses, while Kubectl hands the same file to a shell command and reads its
 * output back from files in the side's directory. HTTP refusals and transport failures both become
 * an Answer, so callers compare codes and bodies without handling errors.
 */
#include "systest/fidelity_side.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kube/config/kubeconfig.h"
#include "kube/config/rest_config.h"

namespace systest {
namespace {

// The system's kubectl, where the control plane's own (of the server's version)
// is not given.
constexpr const char* kSystemKubectl = "/usr/bin/kubectl";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inside single quotes the shell expands nothing, so only a quote in the text needs care: it
// closes the string, adds an escaped quote and reopens it. For example, it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The Status of a failed request as JSON, or, for a failure without one (no
// answer), its text.
Answer FailureAnswer(const kube::Error& err) {
  Answer a;
  const kube::APIStatus* status = err.status();
  if (status == nullptr) {
    // The code stays 0 here, which tells this case from any HTTP status.
    a.body = {{"error", err.message()}};
    return a;
  }
  a.code = status->code;
  a.body = status->ToJSON();
  return a;
}

}  // namespace

kube::Result<std::unique_ptr<FidelitySide>> FidelitySide::Open(std::string name, std::string kubeconfig,
                                                               std::string dir) {
  kube::Result<std::string> text = kube::ReadFile(kubeconfig);
  if (!text.ok()) return text.error();
  // Keeps the trailing slash: "/a/b/config" gives "/a/b/". With no slash, npos + 1 wraps to 0 and
  // the base is empty.
  std::string base = kubeconfig.substr(0, kubeconfig.find_last_of('/') + 1);
  kube::Result<kube::RestConfig> config = kube::RestConfigFromKubeconfig(*text, "", base);
  if (!config.ok()) return config.error();
  config->qps = 0;
  config->user_agent = "policy-warden-fidelity/v0";
  kube::Result<std::shared_ptr<kube::RestClient>> client = kube::RestClient::New(*config);
  if (!client.ok()) return client.error();
  // Kubectl redirects into this directory, and the shell would not start the command if it were
  // missing.
  std::filesystem::create_directories(dir);
  return std::unique_ptr<FidelitySide>(
      new FidelitySide(std::move(name), std::move(kubeconfig), std::move(dir), std::move(*client)));
}

Answer FidelitySide::Send(const std::string& method, const std::string& path, const kube::Json& body,
                          const kube::Query& query, const std::string& content_type) {
  kube::RestRequest req;
  req.method = method;
  req.path = path;
  req.query = query;
  // A string body goes out byte for byte, not as a quoted JSON string, so a caller can send text
  // it serialized itself.
  if (!body.is_null()) req.body = body.is_string() ? body.get<std::string>() : body.dump();
  req.content_type = content_type;
  kube::Result<kube::HttpResponse> res = client_->Do(req);
  if (!res.ok()) return FailureAnswer(res.error());
  Answer a;
  a.code = res->status;
  a.body = kube::Json::parse(res->body, nullptr, false);
  // A body that is not JSON is kept as a JSON string of its raw text.
  if (a.body.is_discarded()) a.body = res->body;
  return a;
}

KubectlRun FidelitySide::Kubectl(const std::vector<std::string>& args, const std::string& tag, int seconds) {
  const std::string out = dir_ + "/" + tag + ".out";
  const std::string err = dir_ + "/" + tag + ".err";
  std::string cmd = "HOME=" + ShellQuote(dir_) + " KUBECONFIG=" + ShellQuote(kubeconfig_) + " timeout " +
                    std::to_string(seconds) + " " + ShellQuote(KubectlBinary()) + " --kubeconfig=" + ShellQuote(kubeconfig_) +
                    " --cache-dir=" + ShellQuote(dir_ + "/cache");
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  cmd += " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
  const int status = std::system(cmd.c_str());
  KubectlRun run;
  // A kubectl stopped by the time limit still counts as exited, normally with timeout's own status
  // 124; -1 means the shell itself did not end normally.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

std::string ObjectPath(const std::string& gv, const std::string& resource, const std::string& ns,
                       const std::string& name) {
  // The core group has no slash in its group-version: "v1" gives /api/v1, while "apps/v1" gives
  // /apis/apps/v1.
  std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
  if (!ns.empty()) path += "/namespaces/" + ns;
  path += "/" + resource;
  if (!name.empty()) path += "/" + name;
  return path;
}

std::string KubectlBinary() {
  // The variable wins only if it names something executable; otherwise the system path is tried.
  if (const char* own = std::getenv("PW_REAL_CLUSTER_KUBECTL"); own != nullptr && ::access(own, X_OK) == 0) return own;
  return ::access(kSystemKubectl, X_OK) == 0 ? kSystemKubectl : "";
}

}  // namespace systest
