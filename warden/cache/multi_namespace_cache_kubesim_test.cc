// The multi-namespace cache over the framework's ordinary per-namespace
// caches, against kubesim over HTTP: what each namespace list sees, and
// which events reach a handler.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kube/client/direct_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/discovery/discovery_client.h"
#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"
#include "warden/cache/multi_namespace_cache.h"

namespace warden::cache {
namespace {

// Exercises the cache built by MultiNamespacedCacheBuilder end to end, with real clients,
// discovery and watches. The fixture puts a config map of the same name in the two covered
// namespaces and in "default", which the cache does not cover, so anything from "default" that
// shows up is a routing error. A test asks for its informer, then calls Start, then
// WaitForCacheSync, and reads after that. Events reach the recorder from other threads, so they
// are polled for, while reads are checked directly.
const kube::GroupVersionResource kNamespacesGVR{"", "v1", "namespaces"};
const kube::GroupVersionResource kConfigMapsGVR{"", "v1", "configmaps"};
const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

kube::ListOptions InNamespace(const std::string& ns) {
  kube::ListOptions o;
  o.namespace_ = ns;
  return o;
}

kube::ListOptions WithLimit(int64_t limit) {
  kube::ListOptions o;
  o.limit = limit;
  return o;
}

// Polls every 10 ms until cond holds or the timeout runs out; watch events arrive some time after
// the create that causes them.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return kubesim::testing::Eventually(cond, timeout, std::chrono::milliseconds(10));
}

// Records "<event> <namespace>/<name>" for every event.
class Recorder : public ctrl::ResourceEventHandler {
 public:
  void OnAdd(const kube::Object& o, bool) override { Record("add " + kube::ObjectKey(o)); }
  void OnUpdate(const kube::Object&, const kube::Object& o) override { Record("update " + kube::ObjectKey(o)); }
  void OnDelete(const kube::Object& o, bool) override { Record("delete " + kube::ObjectKey(o)); }
  // Returns a copy, so a test can loop over it without the lock while informers go on recording.
  std::set<std::string> Seen() {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_;
  }
  bool Has(const std::string& e) { return Seen().count(e) > 0; }

 private:
  void Record(std::string e) {
    std::lock_guard<std::mutex> hold(mu_);
    seen_.insert(std::move(e));
  }
  // Guards seen_, which informer threads write while the test thread reads it.
  std::mutex mu_;
  // A set drops the order and number of events, so tests can ask only whether an event came at
  // least once.
  std::set<std::string> seen_;
};

class MultiNamespaceCacheKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<kubesim::Simulator>(kubesim::Options{});
    ASSERT_FALSE(sim_->Start());
    // "default" and "kube-system" are not created here, yet the cluster-wide test expects them:
    // the simulator brings them along.
    for (const char* ns : {"gatekeeper-system", "halden-system-zarn"}) {
      ASSERT_TRUE(sim_->Create(kNamespacesGVR, {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                {"metadata", {{"name", ns}}}}).ok());
    }
    for (const char* ns : {"gatekeeper-system", "halden-system-zarn", "default"}) CreateConfigMap(ns, "settings");
    auto text = sim_->Kubeconfig();
    ASSERT_TRUE(text.ok());
    auto rc = kube::RestConfigFromKubeconfig(*text, "", "");
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    auto direct = kube::DirectClient::New(*rc);
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    auto discovery = kube::DiscoveryClient::New(*rc);
    ASSERT_TRUE(discovery.ok());
    auto mapper = kube::DiscoveryRESTMapper::New(*discovery);
    ASSERT_TRUE(mapper.ok());
    auto scheme = std::make_shared<kube::Scheme>();
    ASSERT_FALSE(kube::AddBuiltinKindsToScheme(*scheme));

    // With scheme and mapper given, the resync period is the gap left for defaultOpts to fill.
    ctrl::CacheOptions opts;
    opts.scheme = scheme;
    opts.mapper = *mapper;
    // The order matters: "gatekeeper-system" comes first and so also serves cluster-scoped kinds.
    auto built = MultiNamespacedCacheBuilder({"gatekeeper-system", "halden-system-zarn"})(
        ctrl::Connection{*rc, *direct, *direct}, opts);
    ASSERT_TRUE(built.ok()) << built.error().message();
    cache_ = *built;
    auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Runs even when SetUp stopped early, hence the test of cancel_. The order is needed: the
  // context ends, destroying the cache joins its threads, and the simulator goes last, so no cache
  // thread outlives the server it watches.
  void TearDown() override {
    if (cancel_) cancel_();
    cache_.reset();
    sim_.reset();
  }

  // A failed ASSERT here leaves this helper alone; the calling test is marked failed but carries
  // on.
  void CreateConfigMap(const std::string& ns, const std::string& name) {
    auto r = sim_->Create(kConfigMapsGVR, {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                           {"metadata", {{"name", name}, {"namespace", ns}}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // Sorted, so the expectations do not depend on the order in which a cache returns its objects.
  std::vector<std::string> Keys(const kube::ObjectList& list) {
    std::vector<std::string> keys;
    for (const kube::Object& o : list.items) keys.push_back(kube::ObjectKey(o));
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::unique_ptr<kubesim::Simulator> sim_;
  std::shared_ptr<ctrl::Cache> cache_;
  ctrl::Context ctx_;
  ctrl::CancelFunc cancel_;
};

TEST_F(MultiNamespaceCacheKubesimTest, ClusterScopedKindsAreSeenClusterWide) {
  auto informer = cache_->GetInformerForKind(ctx_, {"", "v1", "Namespace"});
  ASSERT_TRUE(informer.ok());
  // One entry, although two namespaces are covered: a second cluster-wide watch would deliver each
  // object twice. The cast to a reference throws if the informer is of another type, which fails
  // the test.
  EXPECT_EQ(dynamic_cast<multiNamespaceInformer&>(**informer).namespaceToInformer.size(), 1u);
  // Start returns at once; reads wait until the informers have synced.
  ASSERT_FALSE(cache_->Start(ctx_));
  ASSERT_TRUE(cache_->WaitForCacheSync(ctx_));
  kube::ObjectList namespaces{{"", "v1", "NamespaceList"}, "", "", {}};
  kube::Error listErr = cache_->List(ctx_, namespaces, {});
  ASSERT_FALSE(listErr) << listErr.message();
  std::vector<std::string> keys = Keys(namespaces);
  // Looks for each name instead of comparing whole lists, so further namespaces in the simulator
  // do no harm.
  for (const char* ns : {"default", "gatekeeper-system", "halden-system-zarn", "kube-system"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), ns), keys.end()) << ns;
  }
  kube::Object ns;
  ns.SetGroupVersionKind({"", "v1", "Namespace"});
  ASSERT_FALSE(cache_->Get(ctx_, {"", "default"}, ns));
  EXPECT_EQ(ns.GetName(), "default");
}

TEST_F(MultiNamespaceCacheKubesimTest, NamespacedKindsOnlyInCoveredNamespaces) {
  auto informer = cache_->GetInformerForKind(ctx_, kConfigMap);
  ASSERT_TRUE(informer.ok()) << informer.error().message();
  auto recorder = std::make_shared<Recorder>();
  (*informer)->AddEventHandler(recorder);
  ASSERT_FALSE(cache_->Start(ctx_));
  ASSERT_TRUE(cache_->WaitForCacheSync(ctx_));
  EXPECT_TRUE((*informer)->HasSynced());

  kube::ObjectList all{{"", "v1", "ConfigMapList"}, "", "", {}};
  ASSERT_FALSE(cache_->List(ctx_, all, {}));
  // Three "settings" objects exist on the server; the one in "default" must be absent.
  EXPECT_EQ(Keys(all), (std::vector<std::string>{"gatekeeper-system/settings", "halden-system-zarn/settings"}));

  kube::ObjectList one{{"", "v1", "ConfigMapList"}, "", "", {}};
  ASSERT_FALSE(cache_->List(ctx_, one, InNamespace("halden-system-zarn")));
  EXPECT_EQ(Keys(one), std::vector<std::string>{"halden-system-zarn/settings"});

  // A limit applies per namespace.
  kube::ObjectList limited{{"", "v1", "ConfigMapList"}, "", "", {}};
  // Each covered namespace holds one config map at this point, so 1 + 1 = 2 items; a limit on the
  // merged list would give 1.
  ASSERT_FALSE(cache_->List(ctx_, limited, WithLimit(1)));
  EXPECT_EQ(limited.items.size(), 2u);

  kube::ObjectList outside{{"", "v1", "ConfigMapList"}, "", "", {}};
  // The object does exist in "default", so the error comes from routing and not from a failed
  // lookup. List names the namespace alone, Get the whole key.
  EXPECT_EQ(cache_->List(ctx_, outside, InNamespace("default")).message(),
            "unable to get: default because of unknown namespace for the cache");
  kube::Object cm;
  cm.SetGroupVersionKind(kConfigMap);
  EXPECT_EQ(cache_->Get(ctx_, {"default", "settings"}, cm).message(),
            "unable to get: default/settings because of unknown namespace for the cache");
  // An empty namespace asks the first namespace's cache, which holds no
  // namespaced object under a bare name.
  EXPECT_TRUE(kube::IsNotFound(cache_->Get(ctx_, {"", "settings"}, cm)));

  // The handler was added before Start, so objects that existed beforehand are reported as adds
  // too.
  ASSERT_TRUE(Eventually([&] { return recorder->Has("add halden-system-zarn/settings"); }));
  // The uncovered namespace goes first: once both later adds have been seen, a stray event from
  // "default" has had the longest time to arrive.
  CreateConfigMap("default", "late");
  CreateConfigMap("gatekeeper-system", "late");
  CreateConfigMap("halden-system-zarn", "late");
  ASSERT_TRUE(Eventually([&] {
    return recorder->Has("add gatekeeper-system/late") && recorder->Has("add halden-system-zarn/late");
  }));
  for (const std::string& e : recorder->Seen()) EXPECT_EQ(e.find("default/"), std::string::npos) << e;
}

TEST_F(MultiNamespaceCacheKubesimTest, CancelStopsEveryNamespace) {
  ASSERT_TRUE(cache_->GetInformerForKind(ctx_, kConfigMap).ok());
  ASSERT_FALSE(cache_->Start(ctx_));
  ASSERT_TRUE(cache_->WaitForCacheSync(ctx_));
  kube::ObjectList all{{"", "v1", "ConfigMapList"}, "", "", {}};
  // Shows that the caches are up and serving before they are cancelled.
  ASSERT_FALSE(cache_->List(ctx_, all, {}));
  cancel_();
  // Destroying the cache joins the per-namespace threads: it returns only
  // once every per-namespace cache has stopped.
  cache_.reset();
}

}  // namespace
}  // namespace warden::cache
