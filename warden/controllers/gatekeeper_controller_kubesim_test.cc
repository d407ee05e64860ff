// The Gatekeeper controller registered with a manager against kubesim over
// HTTP: which events start a reconcile, and how bursts collapse.
//
// Absence of a reconcile is shown without waiting: every informer hands its
// events to the handlers in order, so once the mapping function has logged
// its record for a later object of the same kind, every earlier event of
// that kind has been handled and its requests (if any) queued.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using namespace testsupport;

const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
// Events of the watched kinds other than OpaPolicy are mapped to this one request, so its count
// shows how far a burst collapsed.
const ctrl::Request kMock{"", "mock-opa-policy"};

// An empty `ns` leaves the namespace field out, as cluster-scoped objects need. The two flags are
// separate because the mapping of Deployments asks for both the annotation and the label.
kube::Json Meta(const std::string& ns, const std::string& name, bool managed, bool labelled) {
  kube::Json m = {{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  if (managed) m["annotations"] = {{"zarn.halden.io/managed", "true"}};
  if (labelled) m["labels"] = {{"gatekeeper.sh/system", "yes"}};
  return m;
}

// The selector and the template labels are both app=name, since apps/v1 requires them to match.
// Replicas start at 1 so that a test can set 2 as a real change.
kube::Json Deployment(const std::string& name, bool managed, bool labelled) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", Meta("gatekeeper-system", name, managed, labelled)},
          {"spec",
           {{"replicas", 1},
            {"selector", {{"matchLabels", {{"app", name}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", name}}}}},
              {"spec", {{"containers", {{{"name", "manager"}, {"image", "gatekeeper:v3.19.1"}}}}}}}}}}};
}

kube::Json VWC(const std::string& name, bool managed, bool labelled) {
  return {{"apiVersion", "admissionregistration.k8s.io/v1"},
          {"kind", "ValidatingWebhookConfiguration"},
          {"metadata", Meta("", name, managed, labelled)}};
}

// Neither annotated nor labelled, so a ConfigMap that maps does so by its name and namespace
// alone. `value` lets successive updates differ in content.
kube::Json ConfigMap(const std::string& ns, const std::string& name, const std::string& value = "") {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", Meta(ns, name, false, false)},
          {"data", {{"v", value}}}};
}

// Counts reconciles per request; can hold reconciles of the fixed request
// until released.
class CountingReconciler : public GatekeeperReconciler {
 public:
  // The count goes up on entry, before the detach lock is tested and before any hold. A count of 1
  // therefore means that a reconcile has started, not that it has finished or was let through.
  std::pair<ctrl::Result, kube::Error> Reconcile(const ctrl::Context& ctx, const ctrl::Request& request) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      ++counts_[request];
      cv_.notify_all();
      if (request == kMock) {
        ++holding_;
        cv_.notify_all();
        // Waiting gives up mu_, so the test thread can still call Count or Release meanwhile. With
        // hold_ false the wait returns at once without unlocking, so WaitHeld never sees holding_
        // raised by a reconcile that did not stop.
        cv_.wait(l, [&] { return !hold_; });
        --holding_;
      }
    }
    // Called with mu_ unlocked: the base class can reach reconcileInstallation below on this same
    // thread, which locks mu_ again, and a std::mutex is not recursive.
    return GatekeeperReconciler::Reconcile(ctx, request);
  }

  int Count(const ctrl::Request& r) {
    std::lock_guard<std::mutex> l(mu_);
    // A request never seen reads as 0; operator[] adds the entry, which is why this method is not
    // const.
    return counts_[r];
  }
  // Affects reconciles that enter afterwards, so a test calls it before it creates the object
  // whose reconcile is to stop.
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Reconciles that got past the detach lock and listed the policies.
  int Installs() {
    std::lock_guard<std::mutex> l(mu_);
    return installs_;
  }
  // True once a reconcile of the fixed request is stopped in Reconcile, false if none is after 20
  // seconds. Events that map from then on can only queue behind it.
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return holding_ > 0; });
  }

 protected:
  // Stands in for the real installation. It returns success because an error would bring a retry
  // from the work queue and spoil the exact counts.
  kube::Error reconcileInstallation(const ctrl::Context&, const intents::OpaPolicyList&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++installs_;
    return {};
  }

 private:
  // Guards all the fields below, which the manager's threads and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  int installs_ = 0;
  std::map<ctrl::Request, int> counts_;
  bool hold_ = false;
  // How many reconciles are stopped at this moment; hold_ is only the wish that they stop.
  int holding_ = 0;
};

// Tests write straight to the simulator. The manager's informers bring the events back, the
// mapping functions log to sink_ and queue requests, and r_ counts the reconciles. Each test has
// its own set of these, so counts and records start empty.
class GatekeeperControllerKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<kubesim::Simulator>(kubesim::Options{});
    // An Error converts to true when something failed, so ASSERT_FALSE here means that the start
    // succeeded.
    ASSERT_FALSE(sim_->Start());
    for (const char* ns : {"gatekeeper-system", "halden-system-zarn"}) {
      ASSERT_TRUE(sim_->Create(kNamespaces, NamespaceJSON(ns)).ok());
    }
    // A fatal assertion inside a helper returns only from the helper; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(CreatePlatformCRDs(*sim_));

    // Set before the manager and r_->Log are made, so that their records land in sink_. Debug
    // level is needed because the "not watched" and "being detached" records are written at that
    // level.
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kDebug, sink_));
    auto rc = KubesimRestConfig(*sim_);
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    ctrl::ManagerOptions opts;
    opts.scheme = OperatorScheme();
    auto mgr = ctrl::Manager::New(*rc, opts);
    ASSERT_TRUE(mgr.ok()) << mgr.error().message();
    mgr_ = *mgr;

    r_ = std::make_shared<CountingReconciler>();
    r_->Client = mgr_->GetClient();
    r_->APIReader = mgr_->GetAPIReader();
    r_->Cache = mgr_->GetCache();
    r_->RestMapper = mgr_->GetRESTMapper();
    r_->Log = ctrl::Log().WithName("controllers").WithName("gatekeeper-controller");
    // A fresh lock is not set, so reconciles pass until a test sets it through r_.
    r_->DetachLock = std::make_shared<detachconfig::DetachLock>();
    ASSERT_FALSE(SetupWithManager(r_, *mgr_));

    ASSERT_NO_FATAL_FAILURE(run_.Start(mgr_));
  }

  void TearDown() override {
    // A test that fails between Hold and Release leaves a reconcile waiting without a time limit,
    // so it is let go before the manager is stopped. r_ is null if SetUp failed early, since
    // TearDown runs even then.
    if (r_) r_->Release();
    run_.Stop();
    // Every holder of the manager's clients lets go before kubesim stops, so
    // that no idle connection keeps it waiting.
    r_.reset();
    mgr_.reset();
    sim_.reset();
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo));
  }

  // Records of the mapping functions about object `name`: "+" for a mapped
  // one, "-" for one not watched.
  std::string Mapped(const std::string& name) {
    // One character per record, in the order logged, so both the number and the order of the
    // mapped versions can be compared.
    std::string out;
    for (const std::string& line : sink_->Lines()) {
      auto j = kube::Json::parse(line, nullptr, false);
      // The discarded check comes first because value() throws on anything but an object. Records
      // with a "logger" key come from named loggers such as the reconciler's; those of the mapping
      // functions have none.
      if (j.is_discarded() || j.value("name", "") != name || j.contains("logger")) continue;
      if (j["msg"] == "resource triggered reconciliation") out += "+";
      if (j["msg"] == "object not watched by policy-warden") out += "-";
    }
    return out;
  }
  ::testing::AssertionResult WaitMapped(const std::string& name, const std::string& want) {
    // The whole string must match, so a record too many fails as surely as one too few.
    if (Eventually([&] { return Mapped(name) == want; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "records of " << name << ": \"" << Mapped(name) << "\", want \"" << want
                                         << "\"";
  }

  void Create(const kube::GroupVersionResource& gvr, const kube::Json& obj) {
    auto r = sim_->Create(gvr, obj);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void Update(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name,
              const std::function<void(kube::Json&)>& change) {
    auto cur = sim_->Get(gvr, ns, name);
    ASSERT_TRUE(cur.ok()) << cur.error().message();
    // Changing a copy of the stored object keeps its resource version, so the simulator does not
    // see the update as based on an outdated copy.
    kube::Json obj = *cur;
    change(obj);
    auto r = sim_->Update(gvr, obj);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
  std::unique_ptr<kubesim::Simulator> sim_;
  std::shared_ptr<ctrl::Manager> mgr_;
  std::shared_ptr<CountingReconciler> r_;
  ManagerRun run_;
};

TEST_F(GatekeeperControllerKubesimTest, OpaPolicyEventsNameThePolicy) {
  Create(kOpaPolicies, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"}, {"kind", "OpaPolicy"},
                        {"metadata", {{"name", "deny-privileged"}}}, {"spec", {{"policy", "{}"}}}});
  // The deletion has to wait for this reconcile to start: both events give the same request, and
  // two equal requests still in the queue would be run as one.
  ASSERT_TRUE(Eventually([&] { return r_->Count({"", "deny-privileged"}) == 1; }));
  ASSERT_TRUE(Eventually([&] { return r_->Installs() == 1; }));
  ASSERT_FALSE(sim_->Delete(kOpaPolicies, "", "deny-privileged"));
  ASSERT_TRUE(Eventually([&] { return r_->Count({"", "deny-privileged"}) == 2; }));
  EXPECT_EQ(r_->Count(kMock), 0);
}

TEST_F(GatekeeperControllerKubesimTest, ConfigMaps) {
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "policy-warden-dependent-images"));
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "other"));
  // "other" was created second, so its record shows that the dependent-images ConfigMap has been
  // handled too and the zero below is final.
  ASSERT_TRUE(WaitMapped("other", "-"));
  EXPECT_EQ(Mapped("policy-warden-dependent-images"), "-");
  EXPECT_EQ(r_->Count(kMock), 0);

  Create(kConfigMaps, ConfigMap("gatekeeper-system", "policy-settings"));
  // Waiting for each count before the next creation keeps the two events from merging into one
  // reconcile.
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 1; }));
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "kvt-feature-flags"));
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 2; }));
}

TEST_F(GatekeeperControllerKubesimTest, Deployments) {
  // Labelled but not managed: not watched.
  Create(kDeployments, Deployment("foreign", false, true));
  Update(kDeployments, "gatekeeper-system", "foreign", [](kube::Json& d) { d["spec"]["replicas"] = 2; });
  ASSERT_TRUE(WaitMapped("foreign", "---"));  // the add, and the update's old and new versions
  EXPECT_EQ(r_->Count(kMock), 0);

  Create(kDeployments, Deployment("gatekeeper-controller-manager", true, true));
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 1; }));
  // Removing the label: the old version still maps.
  Update(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager",
         [](kube::Json& d) { d["metadata"].erase("labels"); });
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 2; }));
  // The add maps, then the update's old version, which still has the label, and last the new
  // version without it does not.
  EXPECT_EQ(Mapped("gatekeeper-controller-manager"), "++-");
}

TEST_F(GatekeeperControllerKubesimTest, ValidatingWebhookConfigurationOnlyOnDeletion) {
  Create(kVWCs, VWC("gatekeeper-validating-webhook-configuration", true, true));
  Update(kVWCs, "", "gatekeeper-validating-webhook-configuration",
         [](kube::Json& v) { v["metadata"]["labels"]["x"] = "y"; });
  Create(kVWCs, VWC("foreign-webhook", false, false));
  // Deleted before the managed one, so once that one's record appears this deletion has been
  // handled as well.
  ASSERT_FALSE(sim_->Delete(kVWCs, "", "foreign-webhook"));
  ASSERT_FALSE(sim_->Delete(kVWCs, "", "gatekeeper-validating-webhook-configuration"));
  // Only the deletion of the managed one reached the mapping function.
  ASSERT_TRUE(WaitMapped("gatekeeper-validating-webhook-configuration", "+"));
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 1; }));
  // Empty rather than "-": the handler drops an unmanaged object before the mapping function could
  // log it.
  EXPECT_EQ(Mapped("foreign-webhook"), "");
}

TEST_F(GatekeeperControllerKubesimTest, ExtensionIntegrationsAndCRDs) {
  Create(kExtensionIntegrations, {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                  {"kind", "ExtensionIntegration"},
                                  {"metadata", {{"name", "other"}, {"namespace", "halden-system-zarn"}}}});
  // Same namespace as the integration created next, so the name alone makes the difference.
  ASSERT_TRUE(WaitMapped("other", "-"));
  Create(kExtensionIntegrations, {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                  {"kind", "ExtensionIntegration"},
                                  {"metadata", {{"name", "policy-warden"}, {"namespace", "halden-system-zarn"}}}});
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 1; }));

  // A v1 definition must be named plural.group, here configs + config.gatekeeper.sh, and have
  // exactly one storage version with a schema.
  kube::Json crd = {
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", Meta("", "configs.config.gatekeeper.sh", true, true)},
      {"spec",
       {{"group", "config.gatekeeper.sh"},
        {"names", {{"kind", "Config"}, {"plural", "configs"}}},
        {"scope", "Namespaced"},
        {"versions",
         {{{"name", "v1alpha1"},
           {"served", true},
           {"storage", true},
           {"schema",
            {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
  Create(kCRDs, crd);
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 2; }));
}

TEST_F(GatekeeperControllerKubesimTest, TwentyEventsWhileWaitingCostOneReconcile) {
  r_->Hold();
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "policy-settings", "0"));
  ASSERT_TRUE(r_->WaitHeld());
  for (int i = 1; i <= 20; ++i) {
    Update(kConfigMaps, "halden-system-zarn", "policy-settings",
           [i](kube::Json& cm) { cm["data"]["v"] = std::to_string(i); });
  }
  // A later, unwatched ConfigMap: once it is mapped, all twenty updates are
  // queued (as one request).
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "sentinel"));
  ASSERT_TRUE(WaitMapped("sentinel", "-"));
  // One record for the creation and two for each update, its old and new version: 1 + 20 * 2 = 41.
  EXPECT_EQ(Mapped("policy-settings"), std::string(41, '+'));
  r_->Release();
  // The held reconcile is the first, and the single request left by all twenty updates is the
  // second.
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 2; }));
  // Nothing else was queued: a new event now costs exactly one more.
  Update(kConfigMaps, "halden-system-zarn", "policy-settings", [](kube::Json& cm) { cm["data"]["v"] = "last"; });
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 3; }));
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "sentinel-2"));
  ASSERT_TRUE(WaitMapped("sentinel-2", "-"));
  EXPECT_EQ(r_->Count(kMock), 3);
}

TEST_F(GatekeeperControllerKubesimTest, ABurstOfAThousandEventsCostsAtMostThreeReconciles) {
  r_->Hold();
  Create(kConfigMaps, ConfigMap("gatekeeper-system", "policy-settings", "0"));
  ASSERT_TRUE(r_->WaitHeld());
  // Each round makes one ConfigMap update and one Secret creation, all mapped to the same request
  // while its reconcile is held.
  for (int i = 0; i < 500; ++i) {
    Update(kConfigMaps, "gatekeeper-system", "policy-settings",
           [i](kube::Json& cm) { cm["data"]["v"] = std::to_string(i); });
    Create(kSecrets, {{"apiVersion", "v1"}, {"kind", "Secret"},
                      {"metadata", Meta("gatekeeper-system", "s" + std::to_string(i), true, true)}});
  }
  // One sentinel for each kind, because events are ordered only within a kind: a ConfigMap's
  // record says nothing about the Secrets.
  Create(kConfigMaps, ConfigMap("gatekeeper-system", "sentinel"));
  Create(kSecrets, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", Meta("gatekeeper-system", "sentinel-secret", false, false)}});
  ASSERT_TRUE(WaitMapped("sentinel", "-"));
  ASSERT_TRUE(WaitMapped("sentinel-secret", "-"));
  r_->Release();
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) >= 2; }));
  Create(kConfigMaps, ConfigMap("gatekeeper-system", "sentinel-2"));
  ASSERT_TRUE(WaitMapped("sentinel-2", "-"));
  // The held reconcile and one for the burst make two; the bound leaves room for one more.
  EXPECT_LE(r_->Count(kMock), 3);
}

TEST_F(GatekeeperControllerKubesimTest, DetachLockBlocksEveryReconcile) {
  r_->DetachLock->Set();
  Create(kConfigMaps, ConfigMap("halden-system-zarn", "policy-settings"));
  // The count rises before the lock is tested, so it cannot show the refusal; the log record
  // awaited next does.
  ASSERT_TRUE(Eventually([&] { return r_->Count(kMock) == 1; }));
  // The reconcile returned at once without listing the policies.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& line : sink_->Lines()) {
      if (line.find("cluster is being detached, so the controller is blocked") != std::string::npos) return true;
    }
    return false;
  }));
  // A refused reconcile must not stay counted as running, or a detach waiting for running
  // reconciles to end would never be synced.
  EXPECT_EQ(r_->DetachLock->Running(), 0);
  EXPECT_EQ(r_->Installs(), 0);
}

}  // namespace
}  // namespace warden::controllers
