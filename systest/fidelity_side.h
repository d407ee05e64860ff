// One API server of the fidelity comparison (kubesim or a real
// kube-apiserver), reached with a kubeconfig: raw requests through the
// project's RestClient, and kubectl runs against it. Every answer, success or
// failure, comes back as a value holding the HTTP code and the JSON body (the
// object, or the Status the server sent). Test code only; one thread at a
// time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/rest/api_path.h"
#include "kube/rest/rest_client.h"

namespace systest {

// What a server answered: the HTTP code (0: no answer) and the body. For a
// failure the body is the Status (code, reason, message, details), as far
// as the client library decodes it.
struct Answer {
  int code = 0;
  kube::Json body;
};

// What a kubectl run left: its exit code (-1 when it did not exit) and
// output.
struct KubectlRun {
  int code = -1;
  std::string out;
  std::string err;
};

class FidelitySide {
 public:
  // A side named `name` ("kubesim" or "real") for the server the kubeconfig
  // file at `kubeconfig` names; kubectl's home and cache go under `dir`.
  // Errors: the kubeconfig does not load, or no client can be made from it.
  static kube::Result<std::unique_ptr<FidelitySide>> Open(std::string name, std::string kubeconfig,
                                                          std::string dir);

  const std::string& name() const { return name_; }

  // Sends one request (`body` null: none) and returns the answer, whatever
  // its code.
  Answer Send(const std::string& method, const std::string& path, const kube::Json& body = nullptr,
              const kube::Query& query = {}, const std::string& content_type = "");
  Answer Get(const std::string& path) { return Send("GET", path); }

  // Runs kubectl with `args` and this side's kubeconfig, for at most
  // `seconds`. `tag` names the output files.
  KubectlRun Kubectl(const std::vector<std::string>& args, const std::string& tag, int seconds = 120);

 private:
  FidelitySide(std::string name, std::string kubeconfig, std::string dir, std::shared_ptr<kube::RestClient> client)
      : name_(std::move(name)), kubeconfig_(std::move(kubeconfig)), dir_(std::move(dir)), client_(std::move(client)) {}

  std::string name_;
  std::string kubeconfig_;
  std::string dir_;
  std::shared_ptr<kube::RestClient> client_;
};

// The path of the object `name` (or, empty, of the collection) of
// `resource` in API group-version `gv` ("v1", "apps/v1"), in `ns` ("" for
// cluster-scoped).
std::string ObjectPath(const std::string& gv, const std::string& resource, const std::string& ns,
                       const std::string& name = "");

// Where kubectl is installed, or "" when it is not.
std::string KubectlBinary();

}  // namespace systest
