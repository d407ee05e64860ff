// The detach controller and the Gatekeeper controller in one manager against
// kubesim (with its Gatekeeper stand-in), sharing one detach lock, with
// Decouple as the cleanup: a detach lets go of the installation and blocks
// the Gatekeeper controller from then on; a detach that arrives while a
// Gatekeeper reconcile runs waits for it; a failing cleanup is recorded.
//
// The Gatekeeper reconcile in progress is made to wait in the reconciler
// itself (after it has counted itself in the lock), so the test knows it is
// running when the DetachConfig arrives.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/log.h"
#include "ctrl/manager/manager.h"
#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "tools/kubesim/simulator.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/controllers/decouple.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/detachconfig/detachconfig_controller.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using kube::GroupVersionResource;
using kube::Json;
using namespace testsupport;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

const char* kPodPolicy = R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}})";
const Json kSucceeded = Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}});

Json Policy(const std::string& name) {
  return {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
          {"kind", "OpaPolicy"},
          {"metadata", {{"name", name}}},
          {"spec", {{"policy", kPodPolicy}}}};
}

Json DetachConfig(const std::string& name) {
  return {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
          {"kind", "DetachConfig"},
          {"metadata", {{"name", name}}},
          {"spec", {{"extensions", {{{"name", "policy-warden"}}}}}}};
}

// The Gatekeeper reconciler, whose work (once counted in the detach lock,
// with at least one policy listed) waits while held.
class HoldingGatekeeperReconciler : public GatekeeperReconciler {
 public:
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return holding_ > 0; });
  }

 protected:
  kube::Error reconcileInstallation(const ctrl::Context& ctx, const intents::OpaPolicyList& policies) override {
    // Only a reconcile that will install is held; earlier ones (mapped
    // events at start, before any policy exists) pass.
    if (!policies.Items.empty()) {
      std::unique_lock<std::mutex> l(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
      --holding_;
    }
    return GatekeeperReconciler::reconcileInstallation(ctx, policies);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int holding_ = 0;
};

class DetachFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::Options o;
    o.gatekeeper = true;
    o.gatekeeper_delay = std::chrono::milliseconds(100);
    o.namespace_termination = std::chrono::milliseconds(0);
    o.request_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(line);
    };
    sim_ = std::make_unique<kubesim::Simulator>(o);
    ASSERT_FALSE(sim_->Start());
    ASSERT_NO_FATAL_FAILURE(CreatePlatform(*sim_));

    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kDebug, sink_));
    auto rc = KubesimRestConfig(*sim_);
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    rc->qps = 1000;
    rc->burst = 1000;
    scheme_ = OperatorScheme();
    ctrl::ManagerOptions opts;
    opts.scheme = scheme_;
    auto mgr = ctrl::Manager::New(*rc, opts);
    ASSERT_TRUE(mgr.ok()) << mgr.error().message();
    mgr_ = *mgr;

    // As start-up registers them: the detach controller first, one lock.
    lock_ = std::make_shared<detachconfig::DetachLock>();
    detach_ = std::make_shared<detachconfig::DetachConfigReconciler>();
    detach_->Client = mgr_->GetClient();
    detach_->APIReader = mgr_->GetAPIReader();
    detach_->Log = ctrl::Log().WithName("controllers").WithName(detachconfig::kDetachConfigControllerName);
    detach_->Scheme = scheme_;
    detach_->DetachLock = lock_;
    detach_->CleanupFunc = Decouple;
    detach_->K8sVersion = sim_->options().version;
    ASSERT_FALSE(detachconfig::SetupWithManager(detach_, *mgr_));

    gk_ = std::make_shared<HoldingGatekeeperReconciler>();
    gk_->Client = mgr_->GetClient();
    gk_->APIReader = mgr_->GetAPIReader();
    gk_->Cache = mgr_->GetCache();
    gk_->ClientScheme = scheme_;
    gk_->RestMapper = mgr_->GetRESTMapper();
    gk_->Log = ctrl::Log().WithName("controllers").WithName(kGatekeeperControllerName);
    auto conditions = InitializeConditionManager();
    ASSERT_TRUE(conditions.ok());
    gk_->ConditionManager = conditions->ConditionManager;
    gk_->AppStatus = conditions->AppStatus;
    gk_->Config = std::make_shared<dynamicconfig::Config>(dynamicconfig::DefaultConfig("registry.example/gatekeeper"));
    gk_->K8sVersion = sim_->options().version;
    gk_->DetachLock = lock_;
    ASSERT_FALSE(SetupWithManager(gk_, *mgr_));

    ASSERT_NO_FATAL_FAILURE(run_.Start(mgr_));
  }

  void TearDown() override {
    if (gk_) gk_->Release();
    run_.Stop();
    detach_.reset();
    gk_.reset();
    mgr_.reset();
    sim_.reset();
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo));
  }

  void Create(const GroupVersionResource& gvr, const Json& obj) {
    auto r = sim_->Create(gvr, obj);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  Json Entries(const std::string& name) {
    auto got = sim_->Get(kDetachConfigs, "", name);
    if (!got.ok()) return nullptr;
    return got->value("status", Json::object()).value("extensionStatus", Json());
  }
  std::vector<Json> Records(const std::string& msg) {
    std::vector<Json> out;
    for (const std::string& line : sink_->Lines()) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  // The Gatekeeper controller's "blocked" records for the request naming `name`.
  size_t Blocked(const std::string& name) {
    size_t n = 0;
    for (const Json& r : Records("cluster is being detached, so the controller is blocked")) {
      if (r["gatekeeper-controller"].value("name", "") == name) ++n;
    }
    return n;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  // The managed objects of the manifest set that exist, and the number of
  // owner references each carries ("Kind/name n").
  std::vector<std::string> OwnerReferenceCounts() {
    std::vector<std::string> out;
    auto direct = kube::DirectClient::New(mgr_->GetConfig());
    EXPECT_TRUE(direct.ok());
    if (!direct.ok()) return out;
    for (const kube::Object& o : getManifests(*scheme_)) {
      auto live = (*direct)->Get(ctx, o.GetGroupVersionKind(), o.GetNamespace(), o.GetName());
      if (!live.ok()) continue;
      out.push_back(o.GetKind() + "/" + o.GetName() + " " + std::to_string(live->GetOwnerReferences().size()));
    }
    return out;
  }
  static size_t WithOwners(const std::vector<std::string>& counts) {
    return std::count_if(counts.begin(), counts.end(), [](const std::string& s) { return s.back() != '0'; });
  }

  // Installs Gatekeeper through the controller and waits until its webhook
  // configuration is in place.
  void InstallGatekeeper() {
    Create(kOpaPolicies, Policy("p1"));
    ASSERT_TRUE(Eventually([&] { return sim_->Get(kVWCs, "", "gatekeeper-validating-webhook-configuration").ok(); }));
    // The cluster-scoped objects carry the Extension's owner.
    ASSERT_GT(WithOwners(OwnerReferenceCounts()), 10u);
  }

  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
  std::unique_ptr<kubesim::Simulator> sim_;
  std::shared_ptr<const kube::Scheme> scheme_;
  std::shared_ptr<ctrl::Manager> mgr_;
  std::shared_ptr<detachconfig::DetachLock> lock_;
  std::shared_ptr<detachconfig::DetachConfigReconciler> detach_;
  std::shared_ptr<HoldingGatekeeperReconciler> gk_;
  ManagerRun run_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(DetachFlowTest, DetachLetsGoOfGatekeeperAndBlocksTheGatekeeperController) {
  InstallGatekeeper();
  const size_t objects = OwnerReferenceCounts().size();
  EXPECT_EQ(objects, 29u);  // v1.27: no pod security policy

  Create(kDetachConfigs, DetachConfig("detach"));
  ASSERT_TRUE(Eventually([&] { return Entries("detach") == kSucceeded; }));
  EXPECT_TRUE(lock_->IsLocked());
  // No managed object keeps an owner reference; none is gone.
  std::vector<std::string> counts = OwnerReferenceCounts();
  EXPECT_EQ(counts.size(), objects);
  EXPECT_EQ(WithOwners(counts), 0u) << ::testing::PrintToString(counts);

  // From now on the Gatekeeper controller does nothing: removing the last
  // policy, adding another and changing a tuning ConfigMap write nothing and
  // publish no status.
  auto integration = sim_->Get(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
  ASSERT_TRUE(integration.ok());
  sim_->control().ResetRequestCounts();
  ASSERT_FALSE(sim_->Delete(kOpaPolicies, "", "p1"));
  Create(kOpaPolicies, Policy("p2"));
  Create(kConfigMaps, {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}},
                       {"data", {{"setting", "{}"}, {"generation", "1"}}}});
  ASSERT_TRUE(Eventually([&] { return Blocked("p1") >= 1 && Blocked("p2") >= 1 && Blocked("mock-opa-policy") >= 1; }));
  for (const auto& [key, count] : sim_->control().RequestCounts()) {
    const std::string verb = key.substr(0, key.find(' '));
    EXPECT_TRUE(verb == "get" || verb == "list" || verb == "watch") << key << " " << count;
  }
  EXPECT_TRUE(sim_->Get(kVWCs, "", "gatekeeper-validating-webhook-configuration").ok());
  EXPECT_TRUE(sim_->Get(kNamespaces, "", "gatekeeper-system").ok());
  auto after = sim_->Get(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["metadata"]["resourceVersion"], (*integration)["metadata"]["resourceVersion"]);
  auto settings = sim_->Get(kConfigMaps, "halden-system-zarn", "policy-settings");
  ASSERT_TRUE(settings.ok());
  EXPECT_FALSE((*settings)["data"].contains("status"));
  EXPECT_EQ(lock_->Running(), 0);
}

TEST_F(DetachFlowTest, DetachWaitsForTheRunningGatekeeperReconcile) {
  gk_->Hold();
  Create(kOpaPolicies, Policy("p1"));
  ASSERT_TRUE(gk_->WaitHeld());
  EXPECT_EQ(lock_->Running(), 1);

  Create(kDetachConfigs, DetachConfig("detach"));
  ASSERT_TRUE(Eventually([&] {
    for (const Json& r : Records("Reconciler error")) {
      if (r.value("controller", "") == "detachconfig" && r.value("error", "") == "wait for all other controllers to stop") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(lock_->IsLocked());
  EXPECT_FALSE(lock_->HasSynced());
  EXPECT_EQ(Entries("detach"), Json());
  // Nothing of Gatekeeper exists yet: the held reconcile has not installed.
  EXPECT_FALSE(sim_->Get(kNamespaces, "", "gatekeeper-system").ok());

  // The running reconcile installs; only then does the detach go ahead.
  gk_->Release();
  ASSERT_TRUE(Eventually([&] { return Entries("detach") == kSucceeded; }));
  std::vector<std::string> counts = OwnerReferenceCounts();
  EXPECT_GT(counts.size(), 20u);
  EXPECT_EQ(WithOwners(counts), 0u) << ::testing::PrintToString(counts);
  // Every object the Gatekeeper reconcile created came before the detach's
  // first status write.
  std::vector<std::string> requests = Requests();
  RequestOrder order = OrderOf(requests, "PUT /apis/intents.zarn.halden.io/v1alpha1/detachconfigs/detach/status ");
  ASSERT_LT(order.first, requests.size());
  EXPECT_GT(order.last_create, 0u);
  EXPECT_LT(order.last_create, order.first);
  EXPECT_EQ(lock_->Running(), 0);
}

TEST_F(DetachFlowTest, FailingCleanupIsRecordedThenRetriedByTheNextChange) {
  InstallGatekeeper();
  sim_->control().FailNext({"update", "clusterroles", "", ""}, 1000000, 500);
  Create(kDetachConfigs, DetachConfig("detach"));
  const Json failed = Json::array({{{"name", "policy-warden"},
                                    {"status", "Failed"},
                                    {"message", "failed to remove owner refs from gatekeeper-system ns, err: "
                                                "Internal error occurred: injected failure"}}});
  ASSERT_TRUE(Eventually([&] { return Entries("detach") == failed; }));
  EXPECT_GT(WithOwners(OwnerReferenceCounts()), 0u);

  sim_->control().ClearFaults();
  auto cur = sim_->Get(kDetachConfigs, "", "detach");
  ASSERT_TRUE(cur.ok());
  Json touched = *cur;
  touched["metadata"]["labels"] = {{"retry", "1"}};
  ASSERT_TRUE(sim_->Update(kDetachConfigs, touched).ok());
  ASSERT_TRUE(Eventually([&] { return Entries("detach") == kSucceeded; }));
  EXPECT_EQ(WithOwners(OwnerReferenceCounts()), 0u);
}

// The objects a Gatekeeper reconcile created just before the detach may not
// be in the cache yet: each is read from the server, and none keeps its
// owner reference while the detach is reported done.
TEST(DecoupleTest, StripsWhatTheServerHoldsWhateverTheCacheHas) {
  LaggingCluster cluster;
  kube::Object binding;
  binding.SetGroupVersionKind({"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"});
  binding.SetName("gatekeeper-manager-rolebinding");
  binding.SetResourceVersion("1");
  binding.SetAnnotation("zarn.halden.io/managed", "true");
  binding.json()["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", "v1"},
                                                                {"kind", "Namespace"},
                                                                {"name", "platform-owner"},
                                                                {"uid", "u-1"}}});
  cluster.server->Put(binding);  // created, not cached yet

  detachconfig::DetachConfigReconciler r;
  r.Client = cluster.Client(false);
  r.APIReader = cluster.Client(true);
  r.Scheme = OperatorScheme();
  r.K8sVersion = "v1.27.3";
  ASSERT_FALSE(Decouple(ctrl::Context::Background(), r));
  EXPECT_EQ(cluster.OnServer(binding).GetOwnerReferences().size(), 0u);
  EXPECT_EQ(cluster.server->Writes(), std::vector<std::string>{"update ClusterRoleBinding"});
}

TEST(DecoupleTest, NeedsTheScheme) {
  detachconfig::DetachConfigReconciler r;
  EXPECT_EQ(Decouple(ctrl::Context::Background(), r).message(), "decoupling needs the reconciler's scheme");
}

}  // namespace
}  // namespace warden::controllers
