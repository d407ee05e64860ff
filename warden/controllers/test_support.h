// Test support for the operator's in-process tests: the operator's scheme,
// a logger whose records the test reads back, a kubesim cluster with a
// direct client talking to it over HTTP, the platform's definitions and
// objects created in a kubesim, a manager run on a thread of its own, and
// an in-memory server with a cache that lags behind it.
// Header-only, so that tests of the lower directories can use it too. Test
// code only; one instance per test.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/context.h"
#include "ctrl/manager/manager.h"
#include "kube/client/client.h"
#include "kube/client/direct_client.h"
#include "kube/client/testing/fake_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/config/rest_config.h"
#include "kube/core/gvk.h"
#include "kube/core/scheme.h"
#include "kube/core/yaml.h"
#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"

namespace warden::controllers::testsupport {

// Resources the tests read and write in kubesim directly.
inline const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const kube::GroupVersionResource kEndpoints{"", "v1", "endpoints"};
inline const kube::GroupVersionResource kDeployments{"apps", "v1", "deployments"};
inline const kube::GroupVersionResource kVWCs{"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations"};
inline const kube::GroupVersionResource kMWCs{"admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations"};
inline const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
inline const kube::GroupVersionResource kOpaPolicies{"intents.zarn.halden.io", "v1alpha1", "opapolicies"};
inline const kube::GroupVersionResource kDetachConfigs{"intents.zarn.halden.io", "v1alpha1", "detachconfigs"};
inline const kube::GroupVersionResource kExtensions{"clusters.zarn.halden.io", "v1alpha1", "extensions"};
inline const kube::GroupVersionResource kExtensionIntegrations{"clusters.zarn.halden.io", "v1alpha1",
                                                               "extensionintegrations"};

// Polls `cond` every 5 ms until it answers true or `timeout` passes; the
// last answer.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return kubesim::testing::Eventually(cond, timeout, std::chrono::milliseconds(5));
}

// The repository's root, from this file's place in it.
inline std::filesystem::path RepoRoot() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// The definition in deploy/crds/`relative`; JSON null, and a failure, when
// it does not decode.
inline kube::Json LoadCRD(const std::string& relative) {
  std::ifstream in(RepoRoot() / "deploy" / "crds" / relative);
  std::stringstream text;
  text << in.rdbuf();
  auto j = kube::DecodeYAML(text.str());
  EXPECT_TRUE(j.ok()) << relative << ": " << j.error().message();
  return j.ok() ? *j : kube::Json();
}

// Creates every definition in deploy/crds (its subfolders left out) but the
// files named in `skip`.
inline void CreatePlatformCRDs(kubesim::Simulator& sim, const std::set<std::string>& skip = {}) {
  for (const auto& entry : std::filesystem::directory_iterator(RepoRoot() / "deploy" / "crds")) {
    if (entry.path().extension() != ".yaml" || skip.count(entry.path().filename().string())) continue;
    kube::Json crd = LoadCRD(entry.path().filename().string());
    ASSERT_FALSE(crd.is_null()) << entry.path();
    auto created = sim.Create(kCRDs, crd);
    ASSERT_TRUE(created.ok()) << entry.path() << ": " << created.error().message();
  }
}

// The namespace `name`.
inline kube::Json NamespaceJSON(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// Creates the platform's Extension "policy-warden" in "halden-system-zarn"
// with the namespace `owner` (created when missing) as its single owner,
// standing in for the platform object that owns it in a managed cluster.
inline void CreateExtension(kubesim::Simulator& sim, const std::string& owner = "platform-owner") {
  auto ns = sim.Get(kNamespaces, "", owner);
  if (!ns.ok()) ns = sim.Create(kNamespaces, NamespaceJSON(owner));
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  auto ext = sim.Create(kExtensions, {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                      {"kind", "Extension"},
                                      {"metadata",
                                       {{"name", "policy-warden"},
                                        {"namespace", "halden-system-zarn"},
                                        {"ownerReferences",
                                         {{{"apiVersion", "v1"},
                                           {"kind", "Namespace"},
                                           {"name", owner},
                                           {"uid", (*ns)["metadata"]["uid"]}}}}}}});
  ASSERT_TRUE(ext.ok()) << ext.error().message();
}

// The operator's ExtensionIntegration "policy-warden" in "halden-system-zarn",
// as the platform creates it: no "spec" field, no status.
inline kube::Json ExtensionIntegrationJSON() {
  return {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
          {"kind", "ExtensionIntegration"},
          {"metadata", {{"name", "policy-warden"}, {"namespace", "halden-system-zarn"}}}};
}

// What the platform leaves for the operator: every definition, the
// namespace "halden-system-zarn", the Extension owned by the namespace
// "platform-owner", and, with `integration`, the ExtensionIntegration.
inline void CreatePlatform(kubesim::Simulator& sim, bool integration = true) {
  ASSERT_NO_FATAL_FAILURE(CreatePlatformCRDs(sim));
  auto ns = sim.Create(kNamespaces, NamespaceJSON("halden-system-zarn"));
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  ASSERT_NO_FATAL_FAILURE(CreateExtension(sim));
  if (!integration) return;
  auto ei = sim.Create(kExtensionIntegrations, ExtensionIntegrationJSON());
  ASSERT_TRUE(ei.ok()) << ei.error().message();
}

// The rest config of `sim`'s kubeconfig.
inline kube::Result<kube::RestConfig> KubesimRestConfig(kubesim::Simulator& sim) {
  auto text = sim.Kubeconfig();
  if (!text.ok()) return text.error();
  return kube::RestConfigFromKubeconfig(*text, "", "");
}

// A manager run on a thread of its own, as start-up runs it. Start it once
// the controllers are registered; Stop (or the destructor) cancels it, waits
// for it to end and expects it to have ended without error. Stop it before
// letting go of what its controllers use.
class ManagerRun {
 public:
  ManagerRun() = default;
  ManagerRun(const ManagerRun&) = delete;
  ManagerRun& operator=(const ManagerRun&) = delete;
  ~ManagerRun() { Stop(); }

  // Runs `mgr` and returns once its cache has synced (a failure when it
  // does not).
  void Start(std::shared_ptr<ctrl::Manager> mgr) {
    auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, mgr, ctx = ctx] { error_ = mgr->Start(ctx); });
    // Changes made from here on reach the handlers as events of their own,
    // not folded into the informers' first lists.
    ASSERT_TRUE(mgr->GetCache()->WaitForCacheSync(ctx));
  }
  void Stop() {
    if (cancel_) cancel_();
    if (!thread_.joinable()) return;
    thread_.join();
    EXPECT_FALSE(error_) << error_.message();
  }

 private:
  ctrl::CancelFunc cancel_;
  std::thread thread_;
  kube::Error error_;
};

// Where in a request log ("METHOD /path ...", in order) the last create
// ("POST") stands, and the first request that starts with `prefix`;
// `first` is the log's size when there is none.
struct RequestOrder {
  size_t last_create = 0;
  size_t first = 0;
};
inline RequestOrder OrderOf(const std::vector<std::string>& requests, const std::string& prefix) {
  RequestOrder order{0, requests.size()};
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].rfind("POST ", 0) == 0) order.last_create = i;
    if (order.first == requests.size() && requests[i].rfind(prefix, 0) == 0) order.first = i;
  }
  return order;
}

// The built-in kinds and apiextensions, as start-up registers them.
inline kube::Scheme TestScheme() {
  kube::Scheme scheme;
  EXPECT_TRUE(kube::AddBuiltinKindsToScheme(scheme).ok());
  EXPECT_TRUE(kube::AddAPIExtensionsToScheme(scheme).ok());
  return scheme;
}

// The operator's scheme as start-up builds it: TestScheme's kinds and both of
// the operator's API groups.
inline std::shared_ptr<kube::Scheme> OperatorScheme() {
  auto scheme = std::make_shared<kube::Scheme>(TestScheme());
  EXPECT_FALSE(intents::AddToScheme(*scheme));
  EXPECT_FALSE(clusters::AddToScheme(*scheme));
  return scheme;
}

// A logger at debug level writing into memory.
struct CapturedLog {
  std::shared_ptr<kube::log::CaptureSink> sink = std::make_shared<kube::log::CaptureSink>();
  kube::log::Logger log = kube::log::NewJSONLogger(kube::log::Level::kDebug, sink).WithName("test");

  // The records so far, without their "ts", "logger" and "stacktrace" keys.
  std::vector<kube::Json> Records() const {
    std::vector<kube::Json> out;
    for (const std::string& line : sink->Lines()) {
      kube::Json j = kube::Json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      j.erase("ts");
      j.erase("logger");
      j.erase("stacktrace");
      out.push_back(std::move(j));
    }
    return out;
  }
  // The "msg" of each record.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.value("msg", ""));
    return out;
  }
};

// A running kubesim and a direct client for it.
struct SimCluster {
  std::unique_ptr<kubesim::Simulator> sim;
  std::shared_ptr<kube::DirectClient> client;

  explicit SimCluster(kubesim::Options options) {
    sim = std::make_unique<kubesim::Simulator>(std::move(options));
    kube::Error err = sim->Start();
    EXPECT_TRUE(err.ok()) << err.message();
    kube::RestConfig config;
    config.host = sim->url();
    config.qps = 10000;
    config.burst = 10000;
    auto c = kube::DirectClient::New(config);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) client = *c;
  }
};

// ---- A cache that lags behind the server, in memory ----

// Objects on the server, and the cache's older copies of some of them.
// Writes reach the server only, as they do until the watch delivers them;
// the server's Writes() are every write made. Lists, patches and status
// writes are not served.
struct LaggingCluster {
  LaggingCluster() {
    for (const auto& store : {server, cache}) {
      for (Verb verb : {Verb::kList, Verb::kPatch, Verb::kUpdateStatus}) {
        store->Answer(verb, "", kube::Error::New("not served"));
      }
    }
  }

  // A client that reads the cache (or, with `fresh`, the server) and writes
  // the server; its Count(Verb::kGet) counts its reads.
  std::shared_ptr<kube::testing::FakeClient> Client(bool fresh) const {
    auto c = std::make_shared<kube::testing::FakeClient>(server);
    if (!fresh) c->ReadFrom(cache);
    return c;
  }

  // The server's copy of the object `like` names; an empty object when it
  // has none.
  kube::Object OnServer(const kube::Object& like) const {
    return server->Stored(like.GetKind(), like.GetNamespace(), like.GetName()).value_or(kube::Object());
  }

  using Verb = kube::testing::FakeClient::Verb;
  const std::shared_ptr<kube::testing::FakeClient> server = std::make_shared<kube::testing::FakeClient>();
  const std::shared_ptr<kube::testing::FakeClient> cache = std::make_shared<kube::testing::FakeClient>();
};

}  // namespace warden::controllers::testsupport
