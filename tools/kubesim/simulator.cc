/*
 * Runs a simulated Kubernetes API server inside one process: a cluster store, an API layer over
 * it, an HTTP or HTTPS frontend and a background controller thread. Start makes certificates,
 * registers tokens, loads manifests, opens the frontend, starts the controllers and then writes
 * the kubeconfig; Stop and Restart take the frontend down but leave the store, tokens, CA and port
 * in place. HTTP requests under the control prefix inject faults, add tokens or restart the
 * server, while the C++ object methods act on the cluster directly. lifecycle_mu_ serialises
 * Start, Stop and Restart, and controllers_mu_ guards the flags that wake or end the controller
 * thread.
 */
#include "tools/kubesim/simulator.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kube/core/format.h"
#include "kube/core/yaml.h"
#include "tools/kubesim/kubeconfig.h"

namespace kubesim {

namespace {

using kube::Json;

constexpr const char* kControlPrefix = "/kubesim/control/";

// Control errors take the same Status form as API errors, so a client decodes both alike. Only 404
// gets the NotFound reason; other codes are reported as BadRequest.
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

// The files a load path names: the path itself, or a directory's YAML and
// JSON files in name order.
kube::Result<std::vector<std::filesystem::path>> LoadFiles(const std::string& path) {
  namespace fs = std::filesystem;
  // A path that is not a directory is taken whatever its extension; the extension filter applies
  // only to directory entries.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (!fs::exists(path, ec)) return kube::Errorf("loading %s: no such file or directory", path);
    return std::vector<fs::path>{fs::path(path)};
  }
  std::vector<fs::path> files;
  // Subdirectories are not entered, and the extension test is case-sensitive, so "a.yaml" is taken
  // and "a.YAML" is not. If the directory cannot be opened the loop runs zero times and the error
  // is reported after it.
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
  }
  if (ec) return kube::Errorf("loading %s: %s", path, ec.message());
  // Directory iteration order is unspecified; sorting makes loads repeatable and lets file names
  // decide the order of objects of equal rank.
  std::sort(files.begin(), files.end());
  return files;
}

// Load order: namespaces, then resource definitions, then everything else.
int LoadRank(const Json& obj) {
  // Lower ranks are created first, because a namespaced object may need its namespace and a custom
  // object needs its definition. The apiVersion is checked too, so a kind called Namespace in
  // another group ranks 2, while any version under apiextensions.k8s.io/ ranks 1.
  std::string kind = StringField(obj, "kind");
  std::string api_version = StringField(obj, "apiVersion");
  if (kind == "Namespace" && api_version == "v1") return 0;
  if (kind == "CustomResourceDefinition" && api_version.rfind("apiextensions.k8s.io/", 0) == 0) return 1;
  return 2;
}

}  // namespace

Simulator::Simulator(Options options) : options_(std::move(options)), tokens_(std::make_shared<TokenRegistry>()) {
  ClusterOptions co;
  co.version = options_.version;
  co.event_window = options_.event_window;
  co.namespace_termination = options_.namespace_termination;
  co.garbage_collection = options_.garbage_collection;
  co.quota_controller = options_.quota_controller;
  cluster_ = std::make_unique<Cluster>(co);
  // Marks the store as changed and wakes RunControllers. The flag is set under controllers_mu_ so
  // that the change cannot slip between the controller thread's check of the flag and its going to
  // sleep.
  cluster_->store().SetChangeListener([this] {
    {
      std::lock_guard<std::mutex> lock(controllers_mu_);
      controllers_dirty_ = true;
    }
    controllers_cv_.notify_all();
  });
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

// The restart thread uses this object, and destroying a std::thread that is still joinable ends
// the process, so it is joined before the members go.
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

// Empty for plain HTTP, and also before the first Start, which is where the CA is made.
std::string Simulator::ca_pem() const { return ca_ ? ca_->cert_pem() : std::string(); }

kube::Result<CertificateAndKey> Simulator::IssueClientCertificate(const std::string& user,
                                                                  const std::vector<std::string>& groups) const {
  if (!ca_) return kube::Error::New("issuing a client certificate: the simulator serves plain HTTP");
  return ca_->IssueClient(user, groups);
}

// A null client leaves the certificate fields empty. The token is written as given, without
// checking that it is registered.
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

std::string Simulator::KubeconfigForToken(const std::string& token) const {
  KubeconfigParams p;
  p.server = url();
  p.ca_pem = ca_pem();
  p.token = token;
  return KubeconfigYAML(p);
}

// Turns "<namespace>/<name>" into the service account's user and groups, so RBAC bindings naming
// any of them apply to the token. The frontend holds the same registry, so this also works while
// the server runs.
kube::Error Simulator::AddServiceAccountToken(const std::string& token, const std::string& service_account) {
  std::optional<UserInfo> user = ServiceAccountUserFrom(service_account);
  if (!user) {
    return kube::Errorf("registering a service-account token: %q is not of the form <namespace>/<name>",
                        service_account);
  }
  if (token.empty()) return kube::Error::New("registering a service-account token: the token is empty");
  tokens_->Add(token, std::move(*user));
  return kube::Error();
}

void Simulator::AddToken(const std::string& token, UserInfo user) { tokens_->Add(token, std::move(user)); }

kube::Error Simulator::Load(const std::string& path) { return Load(std::vector<std::string>{path}); }

// Works in two phases: every file is read and parsed before anything is created, so a syntax error
// in the last file stores nothing. Creation then goes object by object, and a failure there leaves
// the earlier objects in the store.
kube::Error Simulator::Load(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> files;
  for (const std::string& path : paths) {
    auto found = LoadFiles(path);
    if (!found.ok()) return found.error();
    files.insert(files.end(), found->begin(), found->end());
  }
  struct Item {
    Json obj;
    std::string file;
  };
  std::vector<Item> items;
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) return kube::Errorf("loading %s: cannot read the file", file.string());
    std::stringstream text;
    text << in.rdbuf();
    auto docs = kube::DecodeYAMLOrJSONDocuments(text.str());
    if (!docs.ok()) return kube::Errorf("loading %s: %w", file.string(), docs.error());
    for (Json& doc : *docs) {
      // Empty YAML documents, such as one left by a trailing separator, decode to null and are
      // skipped.
      if (doc.is_null()) continue;
      if (!doc.is_object()) return kube::Errorf("loading %s: a document is not an object", file.string());
      // Only the generic kind "List" is unpacked, and only one level deep; its items are checked
      // to be objects later, in the creation loop.
      if (StringField(doc, "kind") == "List" && doc.contains("items") && doc["items"].is_array()) {
        for (Json& item : doc["items"]) items.push_back({std::move(item), file.string()});
      } else {
        items.push_back({std::move(doc), file.string()});
      }
    }
  }
  // The sort must be stable: objects of equal rank keep the order of the paths, files and
  // documents they came from.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return LoadRank(a.obj) < LoadRank(b.obj); });
  for (Item& item : items) {
    Json& obj = item.obj;
    if (!obj.is_object()) return kube::Errorf("loading %s: an item is not an object", item.file);
    std::string api_version = StringField(obj, "apiVersion");
    std::string kind = StringField(obj, "kind");
    const Json& meta = ObjectField(obj, "metadata");
    // Built now because obj is moved into Create below, and the error message after that still
    // needs the kind and name.
    std::string what = kube::Format("%s %s", kind.empty() ? std::string("object") : kind, StringField(meta, "name"));
    // "apps/v1" splits into group "apps" and version "v1"; "v1" has no slash and gives the empty
    // core group and version "v1".
    size_t slash = api_version.find('/');
    std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
    std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
    // Each object gets its own transaction, and its kind is looked up only now, not while parsing,
    // so that a custom object finds the resource its definition added earlier in the same load.
    auto tx = cluster_->Begin();
    std::optional<ResourceInfo> r = cluster_->registry(tx).LookupKind(group, version, kind);
    if (!r) return kube::Errorf("loading %s: %s: no resource serves %s %s", item.file, what, api_version, kind);
    if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
    // Namespaced objects without a namespace go to "default", and cluster-scoped ones lose any
    // namespace they carry, so manifests need not be exact about scope.
    if (r->namespaced && StringField(obj["metadata"], "namespace").empty()) obj["metadata"]["namespace"] = "default";
    if (!r->namespaced) obj["metadata"].erase("namespace");
    auto created = cluster_->Create(tx, *r, std::move(obj));
    if (!created.ok()) return kube::Errorf("loading %s: %s: %w", item.file, what, created.error());
  }
  return kube::Error();
}

// Picks the credentials from the options: a configured token is used alone; TLS without a token
// gets a newly issued client certificate in system:masters, the group that may do anything; plain
// HTTP without a token carries none. It needs the CA and port that Start sets up.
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

// Builds a new frontend from the options and the state kept across restarts. Start and Restart
// call it with lifecycle_mu_ held, and with TLS the CA and server certificate must already exist.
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
  h.tokens = tokens_;
  h.threads = options_.threads;
  h.latency = options_.latency;
  h.request_log = options_.request_log;
  frontend_ = std::make_unique<HttpFrontend>(
      *api_, [this](const ApiRequest& r) { return HandleControl(r); }, std::move(h));
  // A frontend that failed to start is dropped, so a later StopFrontend finds nothing to stop.
  if (kube::Error err = frontend_->Start()) {
    frontend_.reset();
    return err;
  }
  // Keeps the port actually bound. If port 0 was asked for and the system chose 40123, the next
  // StartFrontend asks for 40123 again, so URLs and kubeconfigs already handed out stay valid.
  port_ = frontend_->port();
  api_->SetServerAddress(kube::Format("127.0.0.1:%d", port_.load()));
  return kube::Error();
}

// Open watches and artificially delayed requests occupy serving threads, so both are ended before
// the frontend is stopped; otherwise stopping could wait for as long as they last.
void Simulator::StopFrontend() {
  if (!frontend_) return;
  cluster_->store().CloseAllWatches();
  control_.ReleaseDelayed();
  frontend_->Stop();
  frontend_.reset();
}

kube::Error Simulator::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (running_) return kube::Error::New("starting kubesim: already running");
  // The CA is made once and kept across Stop and Start, so certificates issued earlier still
  // verify. ca_ is assigned only after the server certificate has been issued too, so a failed
  // attempt leaves nothing half set and the next Start tries again.
  if (options_.tls && !ca_) {
    auto ca = CertificateAuthority::Create("kubesim-ca");
    if (!ca.ok()) return kube::Errorf("starting kubesim: %w", ca.error());
    auto serving = (*ca)->IssueServer();
    if (!serving.ok()) return kube::Errorf("starting kubesim: %w", serving.error());
    ca_ = *ca;
    server_cert_ = *serving;
  }
  for (const auto& [token, service_account] : options_.service_account_tokens) {
    if (kube::Error err = AddServiceAccountToken(token, service_account)) return kube::Errorf("starting kubesim: %w", err);
  }
  // Loading comes before the frontend opens, so the first client already sees the objects. The
  // flag is set only on success, and it keeps a Start after Stop from creating the same objects
  // twice.
  if (!loaded_) {
    if (kube::Error err = Load(options_.load)) return kube::Errorf("starting kubesim: %w", err);
    loaded_ = true;
  }
  // The configured port counts only until a port has been bound; later starts reuse the bound one.
  if (port_ == 0) port_ = options_.port;
  if (kube::Error err = StartFrontend()) return kube::Errorf("starting kubesim: %w", err);
  {
    // An earlier Stop left this flag true, and RunControllers would return at once if it were not
    // cleared before the thread starts.
    std::lock_guard<std::mutex> c(controllers_mu_);
    controllers_stop_ = false;
  }
  controllers_ = std::thread([this] { RunControllers(); });
  // Set before the kubeconfig is written: if that fails, Start returns an error but the server and
  // controllers are up, and Stop or the destructor can still end them.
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

// Does nothing when not running, so the destructor may call it after an explicit Stop. The flag is
// set under controllers_mu_ so that the controller thread cannot miss it between testing and
// waiting.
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

// Replaces only the frontend: clients lose their connections and watches, while the store, tokens,
// port and controller thread carry on.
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

// The inner block ends the transaction before the watches are closed. Closing them makes clients
// reconnect and meet the new version, which may serve a different set of built-in resources.
void Simulator::UpgradeTo(const std::string& version) {
  {
    auto tx = cluster_->Begin();
    cluster_->SetVersion(tx, version);
  }
  CloseAllWatches();
}

void Simulator::RunControllers() {
  // The cluster's own controllers (namespace termination, garbage collection)
  // look at every namespace and run on a 50 ms tick. The Gatekeeper stand-in
  // also reacts to changes, as a real controller's watch does, so a client
  // waiting for it does not wait for the tick: it runs once the store has
  // changed, at most every 2 ms, so a burst of writes costs a few passes. A
  // pass whose own writes changed the store runs again at once (a Deployment
  // turning ready, then its Endpoints), a few times in a row at most, so a
  // controller that wrote on every pass could not spin.
  constexpr auto kTick = std::chrono::milliseconds(50);
  constexpr auto kMinGap = std::chrono::milliseconds(2);
  constexpr int kMaxChainedPasses = 4;
  // Starting at the current time makes the first pass a tick, so the cluster's own controllers run
  // at once.
  auto next_tick = std::chrono::steady_clock::now();
  int chained = 0;
  std::unique_lock<std::mutex> lock(controllers_mu_);
  while (!controllers_stop_) {
    const auto started = std::chrono::steady_clock::now();
    const bool tick = started >= next_tick;
    // Cleared before the pass, so a change arriving while it runs sets the flag again. The mutex
    // is then released because the change listener locks it too, and writes made by the pass would
    // otherwise block on it.
    controllers_dirty_ = false;
    lock.unlock();
    bool wrote = false;
    {
      auto tx = cluster_->Begin();
      // Comparing the resource version at both ends of one transaction tells whether this pass
      // wrote anything, without asking the controllers.
      const uint64_t before = tx.ResourceVersion();
      if (tick) cluster_->Reconcile(tx);
      if (gatekeeper_) gatekeeper_->Reconcile(tx, *cluster_);
      wrote = tx.ResourceVersion() != before;
    }
    lock.lock();
    // Counted from the start of this pass, not from the previous due time, so late ticks are not
    // made up for: one due at 100 ms that starts at 130 ms puts the next at 180 ms.
    if (tick) next_tick = started + kTick;
    if (wrote) {
      // The change just made is this pass's own, not news.
      controllers_dirty_ = false;
      // With a limit of 4, the first four writing passes in a row each continue at once; a fifth
      // raises the count to 5 and falls through to the waits, where the count starts again.
      if (++chained <= kMaxChainedPasses) continue;
    }
    chained = 0;
    // Only a stop ends this wait early, which enforces the gap. For a pass started at 0 ms, a
    // change at 1 ms is acted on at 2 ms: the second wait finds the flag already set and returns
    // immediately. A pass longer than 2 ms does not wait here.
    controllers_cv_.wait_until(lock, started + kMinGap, [this] { return controllers_stop_; });
    controllers_cv_.wait_until(lock, next_tick, [this] { return controllers_stop_ || controllers_dirty_; });
  }
}

// Uses a transaction of its own that ends on return, so the methods below call it before they
// begin theirs. The result is a copy and does not depend on the registry afterwards.
kube::Result<ResourceInfo> Simulator::Resolve(const kube::GroupVersionResource& gvr) {
  auto tx = cluster_->Begin();
  auto r = cluster_->registry(tx).Lookup(gvr.group, gvr.version, gvr.resource);
  if (!r) return kube::NewNotFound(gvr.group, gvr.resource, "");
  return *r;
}

// Like the other object methods here, this goes straight to the cluster, not through api_, so no
// token or RBAC check of a request takes place. Objects are stored under a key shared by all
// versions of a resource, so one written through another version is found too.
kube::Result<Json> Simulator::Get(const kube::GroupVersionResource& gvr, const std::string& ns,
                                  const std::string& name) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  auto tx = cluster_->Begin();
  ObjectPtr obj = tx.Get(r->GroupResource(), Cluster::Key(*r, ns, name));
  if (!obj) return kube::NewNotFound(r->group, r->resource, name);
  return Cluster::Decode(*obj, *r);
}

// A resource that is not served gives an empty list, the same answer as a served one without
// objects.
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
  auto tx = cluster_->Begin();
  auto created = cluster_->Create(tx, *r, std::move(obj));
  if (!created.ok()) return created.error();
  return Cluster::Decode(*created->object, *r);
}

kube::Result<Json> Simulator::Update(const kube::GroupVersionResource& gvr, Json obj) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  auto tx = cluster_->Begin();
  auto updated = cluster_->Update(tx, *r, std::move(obj));
  if (!updated.ok()) return updated.error();
  return Cluster::Decode(*updated->object, *r);
}

// Differs from Update only in the write options, which mark this as a status write.
kube::Result<Json> Simulator::UpdateStatus(const kube::GroupVersionResource& gvr, Json obj) {
  auto r = Resolve(gvr);
  if (!r.ok()) return r.error();
  auto tx = cluster_->Begin();
  auto updated = cluster_->Update(tx, *r, std::move(obj), StatusWriteBy({}));
  if (!updated.ok()) return updated.error();
  return Cluster::Decode(*updated->object, *r);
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

// Answers in process, without the frontend. The control endpoints are hooked into the frontend, so
// their paths are not recognised here.
ApiResponse Simulator::Handle(const ApiRequest& request) { return api_->Handle(request); }

// Returns nullopt for paths outside the control prefix, which tells the frontend that this is not
// a control request. Authorisation comes before the body is parsed or any endpoint acts.
std::optional<ApiResponse> Simulator::HandleControl(const ApiRequest& req) {
  if (req.path.rfind(kControlPrefix, 0) != 0) return std::nullopt;
  if (kube::Error err = api_->Authorize(req)) return ApiResponse::FromError(err);
  std::string what = req.path.substr(std::string_view(kControlPrefix).size());
  // A missing body counts as an empty object, so endpoints fall back to their defaults: a bare
  // POST to "fail" asks for one failure with code 500 and no retry delay.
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
    if (what == "tokens" && req.method == "POST") {
      std::string token = StringField(body, "token");
      if (token.empty()) return ControlError(400, "the token is missing");
      // serviceAccount takes precedence when both it and user are given.
      if (body.contains("serviceAccount")) {
        if (kube::Error err = AddServiceAccountToken(token, StringField(body, "serviceAccount"))) {
          return ControlError(400, err.message());
        }
        return ControlOK();
      }
      UserInfo user;
      user.name = StringField(body, "user");
      if (user.name.empty()) return ControlError(400, "either serviceAccount or user must be given");
      if (body.contains("groups") && body["groups"].is_array()) {
        // Entries that are not strings are skipped. The groups are registered as given; none, such
        // as system:authenticated, is added here.
        for (const auto& g : body["groups"]) {
          if (g.is_string()) user.groups.push_back(g.get<std::string>());
        }
      }
      AddToken(token, std::move(user));
      return ControlOK();
    }
    if (what == "close-watches" && req.method == "POST") {
      CloseAllWatches();
      return ControlOK();
    }
    if (what == "restart" && req.method == "POST") {
      std::lock_guard<std::mutex> lock(restart_thread_mu_);
      // Assigning to a std::thread that is still joinable ends the process, so the previous
      // restart is joined first.
      if (restart_thread_.joinable()) restart_thread_.join();
      // Restart destroys the frontend that is running this very handler, so it has to happen on
      // another thread. The 202 says that the restart is accepted, not done, and its outcome is
      // not reported to the client.
      restart_thread_ = std::thread([this] {
        // Let the answer to this request go out first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)Restart();
      });
      return ApiResponse::JSON(202, DumpJSON(Json::object()));
    }
  } catch (const Json::exception& e) {
    // JSON library exceptions raised while reading fields become a 400 answer and do not escape
    // into the serving thread.
    return ControlError(400, kube::Format("reading the control request: %s", e.what()));
  }
  return ControlError(404, kube::Format("no control endpoint %s %s", req.method, req.path));
}

}  // namespace kubesim
