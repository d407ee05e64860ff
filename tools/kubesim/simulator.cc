#include "tools/kubesim/simulator.h"

#include "kube/core/format.h"
#include "tools/kubesim/kubeconfig.h"

namespace kubesim {

namespace {

using kube::Json;

constexpr const char* kControlPrefix = "/kubesim/control/";

ApiResponse ControlError(int code, const std::string& message) {
  kube::APIStatus s;
  s.code = code;
  s.status = "Failure";
  s.reason = code == 404 ? kube::reason::kNotFound : kube::reason::kBadRequest;
  s.message = message;
  return ApiResponse::FromError(kube::Error::FromStatus(std::move(s)));
}

ApiResponse ControlOK(Json body = Json::object()) { return ApiResponse::JSON(200, DumpJSON(body)); }

RequestMatcher MatcherFrom(const Json& j) {
  RequestMatcher m;
  m.verb = StringField(j, "verb");
  m.resource = StringField(j, "resource");
  m.ns = StringField(j, "namespace");
  m.name = StringField(j, "name");
  return m;
}

}  // namespace

Simulator::Simulator(Options options) : options_(std::move(options)) {
  ClusterOptions co;
  co.version = options_.version;
  co.event_window = options_.event_window;
  co.namespace_termination = options_.namespace_termination;
  co.garbage_collection = options_.garbage_collection;
  cluster_ = std::make_unique<Cluster>(co);
  ApiServerOptions ao;
  ao.default_watch_timeout = options_.default_watch_timeout;
  ao.bookmark_interval = options_.bookmark_interval;
  api_ = std::make_unique<ApiServer>(*cluster_, control_, ao);
  if (options_.gatekeeper) {
    gatekeeper_ = std::make_unique<GatekeeperStandin>(options_.gatekeeper_delay);
    cluster_->SetAdmission([this](Store::Tx& tx, const AdmissionRequest& req) {
      return gatekeeper_->Admit(tx, *cluster_, req);
    });
  }
}

Simulator::~Simulator() {
  {
    std::lock_guard<std::mutex> lock(restart_thread_mu_);
    if (restart_thread_.joinable()) restart_thread_.join();
  }
  Stop();
}

std::string Simulator::url() const {
  return kube::Format("%s://127.0.0.1:%d", options_.tls ? "https" : "http", port_.load());
}

std::string Simulator::ca_pem() const { return ca_ ? ca_->cert_pem() : std::string(); }

kube::Result<CertificateAndKey> Simulator::IssueClientCertificate(const std::string& user,
                                                                  const std::vector<std::string>& groups) const {
  if (!ca_) return kube::Error::New("issuing a client certificate: the simulator serves plain HTTP");
  return ca_->IssueClient(user, groups);
}

kube::Error Simulator::WriteKubeconfigTo(const std::string& path, const std::string& token,
                                         const CertificateAndKey* client) const {
  KubeconfigParams p;
  p.server = url();
  p.ca_pem = ca_pem();
  p.token = token;
  if (client != nullptr) {
    p.client_cert_pem = client->cert_pem;
    p.client_key_pem = client->key_pem;
  }
  return WriteKubeconfig(path, p);
}

kube::Result<std::string> Simulator::Kubeconfig() const {
  KubeconfigParams p;
  p.server = url();
  p.ca_pem = ca_pem();
  p.token = options_.token;
  if (options_.tls && options_.token.empty()) {
    auto cert = IssueClientCertificate("kubesim-admin", {"system:masters"});
    if (!cert.ok()) return cert.error();
    p.client_cert_pem = cert->cert_pem;
    p.client_key_pem = cert->key_pem;
  }
  return KubeconfigYAML(p);
}

kube::Error Simulator::StartFrontend() {
  HttpOptions h;
  h.port = port_.load();
  h.tls = options_.tls;
  if (options_.tls) {
    h.server_cert_pem = server_cert_.cert_pem;
    h.server_key_pem = server_cert_.key_pem;
    h.client_ca_pem = ca_->cert_pem();
  }
  h.token = options_.token;
  h.threads = options_.threads;
  h.request_log = options_.request_log;
  frontend_ = std::make_unique<HttpFrontend>(
      *api_, [this](const ApiRequest& r) { return HandleControl(r); }, std::move(h));
  if (kube::Error err = frontend_->Start()) {
    frontend_.reset();
    return err;
  }
  port_ = frontend_->port();
  api_->SetServerAddress(kube::Format("127.0.0.1:%d", port_.load()));
  return kube::Error();
}

void Simulator::StopFrontend() {
  if (!frontend_) return;
  cluster_->store().CloseAllWatches();
  frontend_->Stop();
  frontend_.reset();
}

kube::Error Simulator::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (running_) return kube::Error::New("starting kubesim: already running");
  if (options_.tls && !ca_) {
    auto ca = CertificateAuthority::Create("kubesim-ca");
    if (!ca.ok()) return kube::Errorf("starting kubesim: %w", ca.error());
    auto serving = (*ca)->IssueServer();
    if (!serving.ok()) return kube::Errorf("starting kubesim: %w", serving.error());
    ca_ = *ca;
    server_cert_ = *serving;
  }
  if (port_ == 0) port_ = options_.port;
  if (kube::Error err = StartFrontend()) return kube::Errorf("starting kubesim: %w", err);
  {
    std::lock_guard<std::mutex> c(controllers_mu_);
    controllers_stop_ = false;
  }
  controllers_ = std::thread([this] { RunControllers(); });
  running_ = true;
  if (!options_.kubeconfig_path.empty()) {
    auto text = Kubeconfig();
    if (!text.ok()) return kube::Errorf("starting kubesim: %w", text.error());
    if (kube::Error err = WritePrivateFile(options_.kubeconfig_path, *text)) {
      return kube::Errorf("starting kubesim: %w", err);
    }
  }
  return kube::Error();
}

void Simulator::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (!running_) return;
  StopFrontend();
  {
    std::lock_guard<std::mutex> c(controllers_mu_);
    controllers_stop_ = true;
  }
  controllers_cv_.notify_all();
  if (controllers_.joinable()) controllers_.join();
  running_ = false;
}

kube::Error Simulator::Restart() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (!running_) return kube::Error::New("restarting kubesim: not running");
  StopFrontend();
  if (kube::Error err = StartFrontend()) {
    // Serving failed; the controllers stop too, leaving a stopped simulator.
    {
      std::lock_guard<std::mutex> c(controllers_mu_);
      controllers_stop_ = true;
    }
    controllers_cv_.notify_all();
    if (controllers_.joinable()) controllers_.join();
    running_ = false;
    return kube::Errorf("restarting kubesim: %w", err);
  }
  return kube::Error();
}

void Simulator::CloseAllWatches() { cluster_->store().CloseAllWatches(); }

void Simulator::RunControllers() {
  std::unique_lock<std::mutex> lock(controllers_mu_);
  while (!controllers_stop_) {
    lock.unlock();
    {
      auto tx = cluster_->Begin();
      cluster_->Reconcile(tx);
      if (gatekeeper_) gatekeeper_->Reconcile(tx, *cluster_);
    }
    lock.lock();
    controllers_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return controllers_stop_; });
  }
}

kube::Result<ResourceInfo> Simulator::Resolve(const kube::GroupVersionResource& gvr) {
  auto tx = cluster_->Begin();
  auto r = cluster_->registry(tx).Lookup(gvr.group, gvr.version, gvr.resource);
  if (!r) return kube::NewNotFound(gvr.group, gvr.resource, "");
  return *r;
}

kube::Result<Json> Simulator::Get(const kube::GroupVersionResource& gvr, const std::string& ns,
                                  const std::string& name) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  auto tx = cluster_->Begin();
  ObjectPtr obj = tx.Get(r->GroupResource(), Cluster::Key(*r, ns, name));
  if (!obj) return kube::NewNotFound(r->group, r->resource, name);
  return Cluster::Decode(*obj, *r);
}

std::vector<Json> Simulator::List(const kube::GroupVersionResource& gvr, const std::string& ns) {
  std::vector<Json> out;
  auto r = Resolve(gvr);
  if (!r.ok()) return out;
  auto tx = cluster_->Begin();
  for (const ObjectPtr& obj : tx.List(r->GroupResource(), ns)) out.push_back(Cluster::Decode(*obj, *r));
  return out;
}

kube::Result<Json> Simulator::Create(const kube::GroupVersionResource& gvr, Json obj) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  if (!obj.is_object()) return kube::NewBadRequest("the object is not a JSON object");
  auto tx = cluster_->Begin();
  auto created = cluster_->Create(tx, *r, std::move(obj), false);
  if (!created.ok()) return created.error();
  return Cluster::Decode(**created, *r);
}

kube::Result<Json> Simulator::Update(const kube::GroupVersionResource& gvr, Json obj) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  if (!obj.is_object()) return kube::NewBadRequest("the object is not a JSON object");
  auto tx = cluster_->Begin();
  auto updated = cluster_->Update(tx, *r, std::move(obj), false, false);
  if (!updated.ok()) return updated.error();
  return Cluster::Decode(**updated, *r);
}

kube::Result<Json> Simulator::UpdateStatus(const kube::GroupVersionResource& gvr, Json obj) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  if (!obj.is_object()) return kube::NewBadRequest("the object is not a JSON object");
  auto tx = cluster_->Begin();
  auto updated = cluster_->Update(tx, *r, std::move(obj), true, false);
  if (!updated.ok()) return updated.error();
  return Cluster::Decode(**updated, *r);
}

kube::Error Simulator::Delete(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  auto tx = cluster_->Begin();
  auto deleted = cluster_->Delete(tx, *r, ns, name, DeleteOptions{});
  return deleted.ok() ? kube::Error() : deleted.error();
}

uint64_t Simulator::ResourceVersion() {
  auto tx = cluster_->Begin();
  return tx.ResourceVersion();
}

ApiResponse Simulator::Handle(const ApiRequest& request) { return api_->Handle(request); }

std::optional<ApiResponse> Simulator::HandleControl(const ApiRequest& req) {
  if (req.path.rfind(kControlPrefix, 0) != 0) return std::nullopt;
  std::string what = req.path.substr(std::string_view(kControlPrefix).size());
  Json body = Json::object();
  if (!req.body.empty()) {
    body = ParseJSON(req.body);
    if (!body.is_object()) return ControlError(400, "the control request body must be a JSON object");
  }
  try {
    if (what == "requests" && req.method == "GET") {
      Json counts = Json::object();
      for (const auto& [k, v] : control_.RequestCounts()) counts[k] = v;
      return ControlOK({{"counts", counts}});
    }
    if (what == "requests" && req.method == "DELETE") {
      control_.ResetRequestCounts();
      return ControlOK();
    }
    if (what == "fail" && req.method == "POST") {
      control_.FailNext(MatcherFrom(body), static_cast<int>(IntField(body, "count", 1)),
                        static_cast<int>(IntField(body, "code", 500)),
                        static_cast<int>(IntField(body, "retryAfterSeconds", 0)));
      return ControlOK();
    }
    if (what == "conflict" && req.method == "POST") {
      control_.InjectConflict(MatcherFrom(body));
      return ControlOK();
    }
    if (what == "delay" && req.method == "POST") {
      control_.Delay(MatcherFrom(body), std::chrono::milliseconds(IntField(body, "milliseconds", 0)),
                     static_cast<int>(IntField(body, "count", -1)));
      return ControlOK();
    }
    if (what == "faults" && req.method == "DELETE") {
      control_.ClearFaults();
      return ControlOK();
    }
    if (what == "close-watches" && req.method == "POST") {
      CloseAllWatches();
      return ControlOK();
    }
    if (what == "restart" && req.method == "POST") {
      std::lock_guard<std::mutex> lock(restart_thread_mu_);
      if (restart_thread_.joinable()) restart_thread_.join();
      restart_thread_ = std::thread([this] {
        // Let the answer to this request go out first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)Restart();
      });
      return ApiResponse::JSON(202, DumpJSON(Json::object()));
    }
  } catch (const Json::exception& e) {
    return ControlError(400, kube::Format("reading the control request: %s", e.what()));
  }
  return ControlError(404, kube::Format("no control endpoint %s %s", req.method, req.path));
}

}  // namespace kubesim
