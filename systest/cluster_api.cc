/*
 * Puts one object-store interface over two backends: an in-process simulator called directly, and
 * an API server reached through REST requests. On the server side a shared helper builds the
 * collection path and a single private sender issues the request, so failures come back as the
 * call's error. Two factories at the end build the stores and hand them out as the interface,
 * letting a test run the same steps on either.
 */
#include "systest/cluster_api.h"

#include "kube/config/kubeconfig.h"
#include "kube/config/rest_config.h"
#include "kube/rest/rest_client.h"
#include "tools/kubesim/simulator.h"

namespace systest {
namespace {

class SimulatorStore : public ClusterAPI {
 public:
  explicit SimulatorStore(kubesim::Simulator& sim) : sim_(sim) {}
  kube::Result<kube::Json> Get(const kube::GroupVersionResource& gvr, const std::string& ns,
                               const std::string& name) override {
    return sim_.Get(gvr, ns, name);
  }
  kube::Result<std::vector<kube::Json>> List(const kube::GroupVersionResource& gvr, const std::string& ns) override {
    return sim_.List(gvr, ns);
  }
  kube::Result<kube::Json> Create(const kube::GroupVersionResource& gvr, const kube::Json& obj) override {
    return sim_.Create(gvr, obj);
  }
  kube::Result<kube::Json> Update(const kube::GroupVersionResource& gvr, const kube::Json& obj) override {
    return sim_.Update(gvr, obj);
  }
  kube::Error Delete(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) override {
    return sim_.Delete(gvr, ns, name);
  }

 private:
  // Not owned: the simulator must outlive this store.
  kubesim::Simulator& sim_;
};

// "/api/v1" or "/apis/<group>/<version>", then the namespace when there is
// one, then the resource.
std::string CollectionPath(const kube::GroupVersionResource& gvr, const std::string& ns) {
  // The core group has an empty name and its own root. For example, group "", version "v1",
  // resource "configmaps" in namespace "a" gives "/api/v1/namespaces/a/configmaps", while "apps",
  // "v1", "deployments" with no namespace gives "/apis/apps/v1/deployments".
  std::string path = gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) path += "/namespaces/" + ns;
  return path + "/" + gvr.resource;
}

class ServerStore : public ClusterAPI {
 public:
  explicit ServerStore(std::shared_ptr<kube::RestClient> client) : client_(std::move(client)) {}

  kube::Result<kube::Json> Get(const kube::GroupVersionResource& gvr, const std::string& ns,
                               const std::string& name) override {
    return Send("GET", gvr, CollectionPath(gvr, ns) + "/" + name, name, "");
  }
  kube::Result<std::vector<kube::Json>> List(const kube::GroupVersionResource& gvr, const std::string& ns) override {
    kube::Result<kube::Json> list = Send("GET", gvr, CollectionPath(gvr, ns), "", "");
    if (!list.ok()) return list.error();
    std::vector<kube::Json> items;
    // An answer without "items" yields an empty vector, not an error.
    for (const kube::Json& item : list->value("items", kube::Json::array())) items.push_back(item);
    return items;
  }
  kube::Result<kube::Json> Create(const kube::GroupVersionResource& gvr, const kube::Json& obj) override {
    // The path comes from the object itself: without a metadata namespace the POST goes to the
    // cluster-wide collection.
    const kube::Json& meta = obj.value("metadata", kube::Json::object());
    return Send("POST", gvr, CollectionPath(gvr, meta.value("namespace", "")), meta.value("name", ""), obj.dump());
  }
  kube::Result<kube::Json> Update(const kube::GroupVersionResource& gvr, const kube::Json& obj) override {
    const kube::Json& meta = obj.value("metadata", kube::Json::object());
    const std::string name = meta.value("name", "");
    return Send("PUT", gvr, CollectionPath(gvr, meta.value("namespace", "")) + "/" + name, name, obj.dump());
  }
  kube::Error Delete(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) override {
    // The answer's body is dropped. Success means the server accepted the deletion; an object with
    // finalizers can still be there afterwards.
    kube::Result<kube::Json> deleted = Send("DELETE", gvr, CollectionPath(gvr, ns) + "/" + name, name, "");
    return deleted.ok() ? kube::Error() : deleted.error();
  }

 private:
  // The resource and name in `info` only describe the request for error texts; `path` alone
  // decides what is addressed.
  kube::Result<kube::Json> Send(const std::string& method, const kube::GroupVersionResource& gvr,
                                const std::string& path, const std::string& name, std::string body) {
    kube::RestRequest req;
    req.method = method;
    req.path = path;
    req.body = std::move(body);
    req.info.resource = {gvr.group, gvr.resource};
    req.info.name = name;
    return client_->DoJSON(req);
  }

  std::shared_ptr<kube::RestClient> client_;
};

}  // namespace

std::unique_ptr<ClusterAPI> SimulatorAPI(kubesim::Simulator& sim) { return std::make_unique<SimulatorStore>(sim); }

// Fails with the first error met in reading the file, parsing it or building the client. The user
// agent set here must not begin with "policy-warden/", the prefix by which the fault tests pick
// the operator's requests out of the audit log.
kube::Result<std::unique_ptr<ClusterAPI>> ServerAPI(const std::string& kubeconfig_path) {
  kube::Result<std::string> text = kube::ReadFile(kubeconfig_path);
  if (!text.ok()) return text.error();
  // Keeps the trailing slash: "/etc/kube/config" gives "/etc/kube/". Without a slash, npos + 1
  // wraps to 0 and the directory is empty.
  std::string dir = kubeconfig_path.substr(0, kubeconfig_path.find_last_of('/') + 1);
  kube::Result<kube::RestConfig> config = kube::RestConfigFromKubeconfig(*text, "", dir);
  if (!config.ok()) return config.error();
  config->qps = 0;  // tests are not throttled
  // Told apart from the operator's requests in the server's audit log.
  config->user_agent = "policy-warden-systest";
  kube::Result<std::shared_ptr<kube::RestClient>> client = kube::RestClient::New(*config);
  if (!client.ok()) return client.error();
  return std::unique_ptr<ClusterAPI>(std::make_unique<ServerStore>(*client));
}

}  // namespace systest
