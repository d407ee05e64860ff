// The object store a system test reads and writes: kubesim's, in-process, or
// a real API server's, over HTTP with the admin kubeconfig. Objects are JSON;
// errors are the API server's Status errors (IsNotFound, IsConflict... work
// on them). Cluster-scoped objects are named with an empty namespace.
//
// A ClusterAPI may be used from several threads at once. Test code only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kubesim {
class Simulator;
}  // namespace kubesim

namespace systest {

class ClusterAPI {
 public:
  virtual ~ClusterAPI() = default;
  virtual kube::Result<kube::Json> Get(const kube::GroupVersionResource& gvr, const std::string& ns,
                                       const std::string& name) = 0;
  // Every object of the resource in `ns` ("" for all namespaces, or a
  // cluster-scoped resource).
  virtual kube::Result<std::vector<kube::Json>> List(const kube::GroupVersionResource& gvr, const std::string& ns) = 0;
  virtual kube::Result<kube::Json> Create(const kube::GroupVersionResource& gvr, const kube::Json& obj) = 0;
  // Replaces the object (its resourceVersion, when set, must be the live one).
  virtual kube::Result<kube::Json> Update(const kube::GroupVersionResource& gvr, const kube::Json& obj) = 0;
  virtual kube::Error Delete(const kube::GroupVersionResource& gvr, const std::string& ns,
                             const std::string& name) = 0;
};

// The store of a running simulator, bypassing HTTP.
std::unique_ptr<ClusterAPI> SimulatorAPI(kubesim::Simulator& sim);
// The API server that the kubeconfig file at `path` names, with its
// credentials.
kube::Result<std::unique_ptr<ClusterAPI>> ServerAPI(const std::string& kubeconfig_path);

}  // namespace systest
