// kubesim: a Kubernetes API server simulator for tests and the local demo.
//
// A Simulator serves the Kubernetes API on 127.0.0.1, in memory: discovery,
// the built-in kinds an operator touches, custom resources from created
// CustomResourceDefinitions, list and watch, over HTTP or HTTPS (with bearer
// token and client certificate authentication), and writes a kubeconfig for
// clients. Bearer tokens registered for service accounts (or other
// identities) authenticate requests that RBAC then authorises against the
// Roles, ClusterRoles and bindings the simulator holds; the administrator's
// token and client certificates stay all-powerful. Objects can be loaded from
// YAML or JSON files at start. Background controllers finish namespace
// termination, collect
// garbage by owner reference and, when switched on, play a running
// Gatekeeper. Tests reach its state directly and steer it through the
// control interface (request counters, injected faults, closing watches,
// restarting while keeping state); the stand-alone executable offers the same
// controls over HTTP under /kubesim/control/.
//
// Thread-safe: Start, Stop and Restart come from one controlling thread; all
// other members may be used from any thread while it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "tools/kubesim/api_server.h"
#include "tools/kubesim/cluster.h"
#include "tools/kubesim/control.h"
#include "tools/kubesim/gatekeeper.h"
#include "tools/kubesim/http_frontend.h"
#include "tools/kubesim/rbac.h"
#include "tools/kubesim/tls.h"

namespace kubesim {

struct Options {
  int port = 0;                      // 0: a free port
  std::string version = "v1.27.3";   // the git version /version reports
  bool tls = false;                  // HTTPS with a generated CA
  // Bearer token that authenticates; empty: none. With TLS and no token,
  // client certificates signed by the simulator's CA authenticate; without
  // TLS and without a token, every request is anonymous and allowed.
  std::string token;
  // Write a kubeconfig here once listening (token if set, else a client
  // certificate for user "kubesim-admin" in group "system:masters" with TLS).
  std::string kubeconfig_path;
  bool gatekeeper = false;  // the Gatekeeper stand-in
  std::chrono::milliseconds gatekeeper_delay{1000};
  std::chrono::milliseconds namespace_termination{2000};
  size_t event_window = 1000;
  bool garbage_collection = true;
  // The quota controller: a resource quota's status (hard, used) is filled
  // in on the controllers' next tick after each write. Off by default: its
  // status write races a client's next update of the quota, as on a real
  // cluster, which most tests do not want to meet.
  bool quota_controller = false;
  std::chrono::milliseconds bookmark_interval{60000};
  std::chrono::milliseconds default_watch_timeout{30 * 60 * 1000};
  size_t threads = 2048;  // at most this many connections (watches included) served at once
  // Every API request is answered this much later, as a server with etcd
  // behind it answers writes (the wait comes before the request takes effect).
  std::chrono::microseconds latency{0};
  // One line per request ("GET /api/v1/namespaces 200"), when set.
  std::function<void(const std::string&)> request_log;
  // Bearer tokens of service accounts: token -> "<namespace>/<name>". Their
  // requests are authorised by RBAC (tools/kubesim/rbac.h).
  std::map<std::string, std::string> service_account_tokens;
  // YAML or JSON files, or directories of them (their *.yaml, *.yml and
  // *.json files in name order), whose objects the first Start creates:
  // namespaces first, then CustomResourceDefinitions, then the rest in file
  // order (see Simulator::Load).
  std::vector<std::string> load;
};

class Simulator {
 public:
  explicit Simulator(Options options);
  // Stops serving.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts listening on 127.0.0.1 (and the background controllers); the
  // first Start creates the objects of Options::load; writes the kubeconfig
  // when asked to. Errors: the port is taken, certificates cannot be made, a
  // service-account token entry is malformed, an object does not load, the
  // kubeconfig cannot be written.
  kube::Error Start();
  // Ends all watches, stops listening and stops the controllers. The state
  // stays; Start serves it again.
  void Stop();
  // Stops serving and serves again on the same port, keeping every object
  // and the resourceVersion counter. Open watches end.
  kube::Error Restart();
  bool running() const { return running_.load(); }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string url() const;
  const Options& options() const { return options_; }
  // The CA certificate (PEM) clients must trust; empty without TLS.
  std::string ca_pem() const;
  // A client certificate signed by the simulator's CA. Errors without TLS.
  kube::Result<CertificateAndKey> IssueClientCertificate(const std::string& user,
                                                         const std::vector<std::string>& groups) const;
  // A kubeconfig for this server with the default credentials (see Options).
  kube::Result<std::string> Kubeconfig() const;
  // Writes a kubeconfig to `path` authenticating with `token` (may be empty)
  // or, when `client` is given, with that certificate.
  kube::Error WriteKubeconfigTo(const std::string& path, const std::string& token,
                                const CertificateAndKey* client = nullptr) const;
  // A kubeconfig for this server authenticating with `token`.
  std::string KubeconfigForToken(const std::string& token) const;

  // Registers `token` for the service account "<namespace>/<name>" (or, with
  // AddToken, for any identity): requests bearing it are authorised by RBAC.
  // Takes effect at once, also while serving. Error: a malformed name.
  kube::Error AddServiceAccountToken(const std::string& token, const std::string& service_account);
  void AddToken(const std::string& token, UserInfo user);

  // Creates every object of YAML or JSON files (documents separated by
  // "---"; a v1 List counts as its items), each path a file or a directory
  // whose *.yaml, *.yml and *.json files are read in name order, directly in
  // the store (no authorisation): Namespaces first, then
  // CustomResourceDefinitions, then everything else in the order read.
  // Namespaced objects without a namespace go to "default". Stops at the
  // first failure, naming the file and the object; objects created before it
  // stay.
  kube::Error Load(const std::vector<std::string>& paths);
  kube::Error Load(const std::string& path);

  // Upgrades the control plane to `version`, as a rolling upgrade of the API
  // server does: /version reports it, the built-in resources are those that
  // version serves (from v1.25 on no policy/v1beta1 kinds), objects of
  // resources no longer served stay stored but out of reach, and every open
  // watch ends. options().version keeps the version the simulator started
  // with.
  void UpgradeTo(const std::string& version);

  // The test controls: counters and injected faults.
  Control& control() { return control_; }
  // Ends every open watch now (clients see their streams close).
  void CloseAllWatches();

  // Direct access to the state, bypassing HTTP, authentication, counters and
  // faults but not the API's rules (admission, validation, versions). Errors
  // are the API server's Status errors.
  kube::Result<kube::Json> Get(const kube::GroupVersionResource& gvr, const std::string& ns,
                               const std::string& name);
  std::vector<kube::Json> List(const kube::GroupVersionResource& gvr, const std::string& ns);
  kube::Result<kube::Json> Create(const kube::GroupVersionResource& gvr, kube::Json obj);
  kube::Result<kube::Json> Update(const kube::GroupVersionResource& gvr, kube::Json obj);
  kube::Result<kube::Json> UpdateStatus(const kube::GroupVersionResource& gvr, kube::Json obj);
  kube::Error Delete(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name);
  // The current resourceVersion of the whole store.
  uint64_t ResourceVersion();
  // Serves one request in-process, as if it had come over HTTP from an
  // authenticated client (counters and faults apply).
  ApiResponse Handle(const ApiRequest& request);
  Cluster& cluster() { return *cluster_; }

 private:
  std::optional<ApiResponse> HandleControl(const ApiRequest& req);
  kube::Error StartFrontend();
  void StopFrontend();
  void RunControllers();
  kube::Result<ResourceInfo> Resolve(const kube::GroupVersionResource& gvr);

  Options options_;
  std::unique_ptr<Cluster> cluster_;
  Control control_;
  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<GatekeeperStandin> gatekeeper_;
  std::shared_ptr<const CertificateAuthority> ca_;
  CertificateAndKey server_cert_;
  std::unique_ptr<HttpFrontend> frontend_;
  std::shared_ptr<TokenRegistry> tokens_;
  bool loaded_ = false;  // Options::load done
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};

  std::mutex controllers_mu_;
  std::condition_variable controllers_cv_;
  bool controllers_stop_ = false;
  bool controllers_dirty_ = false;  // the store changed since the last pass began
  std::thread controllers_;

  std::mutex lifecycle_mu_;  // serialises Start/Stop/Restart with restarts asked for over HTTP
  std::mutex restart_thread_mu_;
  std::thread restart_thread_;
};

}  // namespace kubesim
