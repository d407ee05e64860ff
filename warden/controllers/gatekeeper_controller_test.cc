// The Gatekeeper controller's mapping functions, its webhook-configuration
// handler and the start of its reconcile (detach lock, listing), over an
// in-memory client.
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/gatekeeper_watches.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/workqueue/queue.h"
#include "kube/client/testing/fake_client.h"
#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/test_support.h"
#include "warden/controllers/webhook.h"

namespace warden::controllers {
namespace {

using testsupport::LaggingCluster;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// The request expected from each mapping function that accepts its object. The reconcile tests use
// it where the request's name does not matter.
const ctrl::Request kMock{"", "mock-opa-policy"};

// The annotation's value is "false" and the label's is empty on purpose: objects built this way
// still map, so it is the presence of the keys that counts and not their values. An empty ns is
// left unset, for cluster-scoped kinds.
kube::Object Obj(const std::string& kind, const std::string& ns, const std::string& name, bool managed,
                 bool labelled) {
  kube::Object o;
  o.SetGroupVersionKind({"", "v1", kind});
  if (!ns.empty()) o.SetNamespace(ns);
  o.SetName(name);
  if (managed) o.SetAnnotation("zarn.halden.io/managed", "false");
  if (labelled) o.SetLabel("gatekeeper.sh/system", "");
  return o;
}

// Records at debug level, each without "ts" and "stacktrace".
struct Captured {
  // Must be declared before log, whose initializer uses it: members are initialized in order of
  // declaration.
  std::shared_ptr<kube::log::CaptureSink> sink = std::make_shared<kube::log::CaptureSink>();
  kube::log::Logger log = kube::log::NewJSONLogger(kube::log::Level::kDebug, sink);

  // Drops the fields that differ from run to run and dumps the rest again. The dump sorts keys
  // alphabetically, which is why the expected literals in this file list them in that order.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const std::string& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line);
      j.erase("ts");
      j.erase("stacktrace");
      out.push_back(j.dump());
    }
    return out;
  }
};

// Objects of the operator's own installation map by annotation plus label, endpoints by label
// alone, extension integrations by name whatever the namespace, and ConfigMaps by namespace and
// name. The rejected "other" and "dependent images" rows carry both marks, to show that these do
// not help there.
TEST(MappingTest, Table) {
  struct Case {
    const char* name;
    // A function that takes the logger and returns the mapping function, so that each row can log
    // to its own sink.
    ctrl::MapFunc (*fn)(kube::log::Logger);
    kube::Object obj;
    bool maps;
  } cases[] = {
      {"managed labelled deployment", gkResourceToOpaPolicy, Obj("Deployment", "gatekeeper-system", "d", true, true), true},
      {"labelled, not managed", gkResourceToOpaPolicy, Obj("Deployment", "gatekeeper-system", "d", false, true), false},
      {"managed, not labelled", gkResourceToOpaPolicy, Obj("Deployment", "gatekeeper-system", "d", true, false), false},
      {"managed labelled namespace", gkResourceToOpaPolicy, Obj("Namespace", "", "gatekeeper-system", true, true), true},
      {"endpoints with the service's label", gkEndpointsToOpaPolicy, Obj("Endpoints", "gatekeeper-system", "gatekeeper-webhook-service", false, true), true},
      {"endpoints without it", gkEndpointsToOpaPolicy, Obj("Endpoints", "gatekeeper-system", "gatekeeper-webhook-service", true, false), false},
      {"extension integration of the operator", extIntToOpaPolicy, Obj("ExtensionIntegration", "x", "policy-warden", false, false), true},
      {"other extension integration", extIntToOpaPolicy, Obj("ExtensionIntegration", "halden-system-zarn", "other", true, true), false},
      {"feature flags", configMapToOpaPolicy, Obj("ConfigMap", "halden-system-zarn", "kvt-feature-flags", false, false), true},
      {"policy settings in gatekeeper-system", configMapToOpaPolicy, Obj("ConfigMap", "gatekeeper-system", "policy-settings", false, false), true},
      {"dependent images", configMapToOpaPolicy, Obj("ConfigMap", "halden-system-zarn", "policy-warden-dependent-images", true, true), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c;
    std::vector<ctrl::Request> got = tc.fn(c.log)(tc.obj);
    // Both keys are expected even for a cluster-scoped object, whose namespace is logged as an
    // empty string.
    nlohmann::json keys = {{"name", tc.obj.GetName()}, {"namespace", tc.obj.GetNamespace()}};
    if (tc.maps) {
      // Exactly one request, which names neither the object nor its namespace.
      EXPECT_EQ(got, std::vector<ctrl::Request>{kMock});
      nlohmann::json want = {{"level", "info"}, {"msg", "resource triggered reconciliation"}};
      want.update(keys);
      EXPECT_EQ(c.Records(), std::vector<std::string>{want.dump()});
    } else {
      EXPECT_TRUE(got.empty());
      // A rejected object is still logged, but at debug level. The kubesim tests rely on this
      // record to know that an event has been handled.
      nlohmann::json want = {{"level", "debug"}, {"msg", "object not watched by policy-warden"}};
      want.update(keys);
      EXPECT_EQ(c.Records(), std::vector<std::string>{want.dump()});
    }
  }
}

TEST(VWEventHandlerTest, OnlyDeletionOfManagedObjects) {
  Captured c;
  // Wraps the mapping function, so a deletion has to pass both the handler's own test and the
  // mapping.
  vweventhandler h(gkResourceToOpaPolicy(c.log));
  kube::Object both = Obj("ValidatingWebhookConfiguration", "", "gatekeeper-validating-webhook-configuration", true, true);
  // Same name and label as the managed one and no annotation, so the annotation alone makes the
  // difference.
  kube::Object foreign = Obj("ValidatingWebhookConfiguration", "", "gatekeeper-validating-webhook-configuration", false, true);
  // The lambdas call the handler directly with a queue, without a manager. The flag in a delete
  // event says that the final state is unknown; the last known copy is then judged as usual.
  struct Case {
    const char* name;
    std::function<void(ctrl::RateLimitingInterface&)> event;
    size_t queued;
  } cases[] = {
      {"create", [&](auto& q) { h.Create({both}, q); }, 0},
      {"update", [&](auto& q) { h.Update({both, both}, q); }, 0},
      {"generic", [&](auto& q) { h.Generic({both}, q); }, 0},
      {"delete of a foreign object", [&](auto& q) { h.Delete({foreign, false}, q); }, 0},
      {"delete", [&](auto& q) { h.Delete({both, false}, q); }, 1},
      {"delete, state unknown", [&](auto& q) { h.Delete({both, true}, q); }, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new queue for each row, since the same request added twice to one queue would count once.
    ctrl::RateLimitingQueue q;
    tc.event(q);
    ASSERT_EQ(q.Len(), tc.queued);
    if (tc.queued > 0) {
      auto r = q.Get();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, kMock);
      // Tells the queue that the request taken with Get is finished; until then it counts as being
      // processed.
      q.Done(*r);
    }
    q.ShutDown();
  }
}

using kube::testing::FakeClient;
using Verb = FakeClient::Verb;

// A reconciler that records what reaches the installation step, and can
// hold a reconcile there until released.
class RecordingReconciler : public GatekeeperReconciler {
 public:
  // Filled before mu_ is taken, so read it after the reconcile has returned or its thread has been
  // joined.
  std::vector<std::string> seen;  // policy names per reconcile, joined
  kube::Error result;
  // Set this before the reconcile starts; from then on Release() changes it under the lock.
  bool hold = false;

  // Call it with hold set. Without a hold held_ is true for a moment only, and a waiter that
  // misses it would go on waiting, as there is no time limit.
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    hold = false;
    cv_.notify_all();
  }

 protected:
  // Joins the policies as "name=policy;", so two of them, the second empty, give "a=...;b=;". It
  // then signals that it has arrived, waits while hold is set and returns the error chosen by the
  // test.
  kube::Error reconcileInstallation(const ctrl::Context&, const intents::OpaPolicyList& policies) override {
    std::string names;
    for (const auto& p : policies.Items) names += p.GetName() + "=" + p.Spec.Policy + ";";
    seen.push_back(names);
    std::unique_lock<std::mutex> l(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold; });
    held_ = false;
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

kube::Object Policy(const std::string& name, const std::string& policy) {
  kube::Object o;
  o.SetGroupVersionKind(intents::OpaPolicyGVK());
  o.SetName(name);
  // An empty policy leaves out "spec" altogether, which covers decoding an object that lacks it.
  if (!policy.empty()) o.json()["spec"] = {{"policy", policy}};
  return o;
}

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<FakeClient>();
    client_->SetListResourceVersion("5");
    r_ = std::make_shared<RecordingReconciler>();
    r_->Client = client_;
    r_->Log = log_.log.WithName("controllers").WithName("gatekeeper-controller");
    r_->DetachLock = std::make_shared<detachconfig::DetachLock>();
  }

  Captured log_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<RecordingReconciler> r_;
  ctrl::Context ctx_;
};

TEST_F(ReconcileTest, ListsEveryPolicy) {
  client_->Put(Policy("a", R"({"spec":{}})"));
  client_->Put(Policy("b", ""));
  auto [result, err] = r_->Reconcile(ctx_, {"", "a"});
  EXPECT_FALSE(err);
  EXPECT_TRUE(result.IsZero());
  EXPECT_EQ(client_->Count(Verb::kList), 1);
  EXPECT_EQ(client_->LastListKind(), intents::OpaPolicyGVK());
  EXPECT_EQ(client_->LastList().namespace_, "");
  EXPECT_EQ(client_->LastList().label_selector, "");
  EXPECT_EQ(r_->seen, std::vector<std::string>{R"(a={"spec":{}};b=;)"});
  EXPECT_EQ(r_->DetachLock->Running(), 0);
  EXPECT_EQ(log_.Records(),
            std::vector<std::string>{R"({"gatekeeper-controller":{"name":"a","namespace":""},"level":"debug",)"
                                     R"("logger":"controllers.gatekeeper-controller","msg":"reconcile called"})"});
}

TEST_F(ReconcileTest, Outcomes) {
  struct Case {
    const char* name;
    kube::Error list_error;
    std::vector<kube::Object> items;
    kube::Error install_error;
    const char* want_error;
    size_t installs;
  } cases[] = {
      {"list fails", kube::Error::New("connection refused"), {}, {}, "connection refused", 0},
      {"policy does not decode", {}, {kube::Object(nlohmann::json::parse(
           R"({"apiVersion":"intents.zarn.halden.io/v1alpha1","kind":"OpaPolicy","metadata":{"name":"bad"},)"
           R"("spec":{"policy":3}})"))}, {}, R"(decoding OpaPolicy "bad": "policy" must be a string)", 0},
      {"installation fails", {}, {Policy("a", "")}, kube::Error::New("creating namespace: conflict"),
       "creating namespace: conflict", 1},
      {"no policies", {}, {}, {}, "", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    client_ = std::make_shared<FakeClient>();
    if (tc.list_error) client_->Answer(Verb::kList, "OpaPolicy", tc.list_error);
    for (const kube::Object& item : tc.items) client_->Put(item);
    r_->Client = client_;
    r_->result = tc.install_error;
    r_->seen.clear();
    auto [result, err] = r_->Reconcile(ctx_, kMock);
    EXPECT_EQ(err.message(), tc.want_error);
    EXPECT_TRUE(result.IsZero());
    EXPECT_EQ(r_->seen.size(), tc.installs);
    EXPECT_EQ(r_->DetachLock->Running(), 0);
  }
}

TEST_F(ReconcileTest, BlockedWhileDetaching) {
  r_->DetachLock->Set();
  auto [result, err] = r_->Reconcile(ctx_, kMock);
  EXPECT_FALSE(err);
  EXPECT_TRUE(result.IsZero());
  EXPECT_EQ(client_->Count(Verb::kList), 0);
  EXPECT_TRUE(r_->seen.empty());
  EXPECT_EQ(r_->DetachLock->Running(), 0);
  EXPECT_EQ(log_.Records(),
            (std::vector<std::string>{
                R"({"gatekeeper-controller":{"name":"mock-opa-policy","namespace":""},"level":"debug",)"
                R"("logger":"controllers.gatekeeper-controller","msg":"reconcile called"})",
                R"({"controller":"policy-warden","gatekeeper-controller":{"name":"mock-opa-policy","namespace":""},)"
                R"("level":"debug","logger":"controllers.gatekeeper-controller",)"
                R"("msg":"cluster is being detached, so the controller is blocked"})"}));
}

TEST_F(ReconcileTest, WithoutLockNeitherTestsNorCounts) {
  r_->DetachLock = nullptr;
  auto [result, err] = r_->Reconcile(ctx_, kMock);
  EXPECT_FALSE(err);
  EXPECT_EQ(client_->Count(Verb::kList), 1);
}

// A detach that sets the lock while a reconcile runs is not synced until
// that reconcile has returned; reconciles after it are refused.
TEST_F(ReconcileTest, RunningReconcileIsCounted) {
  r_->hold = true;
  std::thread running([&] {
    auto [result, err] = r_->Reconcile(ctx_, kMock);
    EXPECT_FALSE(err);
  });
  r_->WaitUntilHeld();
  EXPECT_EQ(r_->DetachLock->Running(), 1);
  r_->DetachLock->Set();
  EXPECT_FALSE(r_->DetachLock->HasSynced());
  r_->Release();
  running.join();
  EXPECT_TRUE(r_->DetachLock->HasSynced());
  auto [result, err] = r_->Reconcile(ctx_, kMock);
  EXPECT_FALSE(err);
  EXPECT_EQ(client_->Count(Verb::kList), 1);
}

TEST(ForwardingTest, ClientOperationsReachTheEmbeddedClient) {
  auto client = std::make_shared<FakeClient>();
  client->SetListResourceVersion("5");
  for (Verb verb : {Verb::kGet, Verb::kCreate, Verb::kUpdateStatus}) {
    client->Answer(verb, "", kube::Error::New("not served"));
  }
  GatekeeperReconciler r;
  r.Client = client;
  auto l = r.List(ctx, intents::OpaPolicyGVK(), {});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->resource_version, "5");
  kube::Object o;
  EXPECT_EQ(r.Create(ctx, o).message(), "not served");
  EXPECT_EQ(r.Status().UpdateStatus(ctx, o).message(), "not served");
  EXPECT_EQ(r.Get(ctx, {"", "v1", "ConfigMap"}, "a", "b").error().message(), "not served");
}

// ---- A cache that lags behind the server ----

kube::Object Namespace(const std::string& name, const std::string& rv, bool exempt) {
  kube::Object o;
  o.SetGroupVersionKind({"", "v1", "Namespace"});
  o.SetName(name);
  o.SetResourceVersion(rv);
  // The label that patchExemptNamespaces is to set; a namespace without it still needs a write.
  if (exempt) o.SetLabel("admission.gatekeeper.sh/ignore", "system");
  return o;
}

// Kind, namespace and name are fixed, so two results with different values are two versions of one
// object. The resource version is left unset, as in a desired object; tests add one to make a
// stored copy.
kube::Object ManagedConfigMap(const std::string& value) {
  kube::Object o;
  o.SetGroupVersionKind({"", "v1", "ConfigMap"});
  o.SetNamespace("gatekeeper-system");
  o.SetName("settings");
  o.SetAnnotation("zarn.halden.io/managed", "true");
  o.json()["data"] = {{"k", value}};
  return o;
}

// The reconciler reads the server instead of its cache for what this pass
// has found the cache to be behind on, so a lagging cache costs neither an
// error nor a second pass. Without a direct reader the cache answers, as
// before, and the write fails.
TEST(LaggingCacheTest, WritesRefusedAsOutdatedAreRetriedWithAFreshRead) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "with a direct reader" : "cache only");
    Captured log;
    auto make = [&](LaggingCluster& cluster) {
      auto r = std::make_unique<GatekeeperReconciler>();
      r->Client = cluster.Client(false);
      if (direct) r->APIReader = cluster.Client(true);
      r->Log = log.log;
      return r;
    };

    {
      SCOPED_TRACE("created on the server, not cached yet");
      LaggingCluster cluster;
      kube::Object old = ManagedConfigMap("old");
      old.SetResourceVersion("1");
      cluster.server->Put(old);
      auto r = make(cluster);
      kube::Object desired = ManagedConfigMap("new");
      ApplyResult applied = createOrUpdate(*r, log.log, &desired);
      if (direct) {
        EXPECT_FALSE(applied.err) << applied.err.message();
        EXPECT_EQ(cluster.OnServer(desired).json()["data"]["k"], "new");
        EXPECT_EQ(cluster.server->Writes(), (std::vector<std::string>{"create ConfigMap", "update ConfigMap"}));
      } else {
        EXPECT_TRUE(kube::IsAlreadyExists(applied.err)) << applied.err.message();
      }
    }
    {
      SCOPED_TRACE("labelled on the server, cached without the label");
      LaggingCluster cluster;
      for (const char* ns : {"halden-system-zarn", "kube-system"}) {
        cluster.server->Put(Namespace(ns, "2", true));
        cluster.cache->Put(Namespace(ns, "1", false));
      }
      auto r = make(cluster);
      kube::Error err = patchExemptNamespaces(ctrl::Context(), *r, log.log);
      if (direct) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(cluster.server->Writes(), (std::vector<std::string>{"update Namespace", "update Namespace"}));
      } else {
        EXPECT_TRUE(kube::IsConflict(err)) << err.message();
      }
    }
    {
      SCOPED_TRACE("deleted on the server, still cached");
      LaggingCluster cluster;
      kube::Object gone = ManagedConfigMap("old");
      gone.SetResourceVersion("7");
      cluster.cache->Put(gone);
      cluster.server->Put(gone);
      cluster.server->Remove(gone.GetKind(), gone.GetNamespace(), gone.GetName());
      auto r = make(cluster);
      kube::Object desired = ManagedConfigMap("new");
      ApplyResult applied = createOrUpdate(*r, log.log, &desired);
      EXPECT_FALSE(applied.err) << applied.err.message();
      EXPECT_EQ(cluster.OnServer(gone).json()["data"]["k"], "new");
      EXPECT_EQ(cluster.server->Writes(), (std::vector<std::string>{"update ConfigMap", "create ConfigMap"}));
      if (direct) {
        // Later reads of it see the new object, not the cache's old copy.
        auto got = r->Get(ctx, gone.GetGroupVersionKind(), gone.GetNamespace(), gone.GetName());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->json()["data"]["k"], "new");
      }
    }
    {
      SCOPED_TRACE("a namespace deleted on the server, still cached: its objects cannot be created");
      LaggingCluster cluster;
      kube::Object ns = Namespace("gatekeeper-system", "3", false);
      cluster.cache->Put(ns);
      cluster.server->SetRequireNamespaces(true);  // and it holds no Namespace
      auto r = make(cluster);
      kube::Object cm = ManagedConfigMap("v");
      ASSERT_TRUE(kube::IsNotFound(r->Create(ctx, cm)));
      (void)r->Reconcile(ctrl::Context(), kMock);  // the next pass
      kube::Object wantNs = Namespace("gatekeeper-system", "", false);
      EXPECT_FALSE(createOrUpdate(*r, log.log, &wantNs).err);
      EXPECT_EQ(cluster.server->Stored("Namespace", "", "gatekeeper-system").has_value(), direct);
      if (direct) {
        EXPECT_FALSE(r->Create(ctx, cm)) << "the namespace's objects can be created again";
      }
    }
    {
      SCOPED_TRACE("deleted by an earlier pass, still cached");
      LaggingCluster cluster;
      kube::Object cm = ManagedConfigMap("v");
      cm.SetResourceVersion("1");
      cluster.server->Put(cm);
      cluster.cache->Put(cm);
      auto r = make(cluster);
      const auto get = [&] { return r->Get(ctx, cm.GetGroupVersionKind(), cm.GetNamespace(), cm.GetName()); };
      ASSERT_FALSE(r->Delete(ctx, cm.GetGroupVersionKind(), cm.GetNamespace(), cm.GetName()));
      EXPECT_EQ(kube::IsNotFound(get().error()), direct);
      // Later passes too take it for gone, without asking the server again,
      // until the cache shows it gone or newer: the webhook configurations'
      // watch brings no reconcile for the creation a stale copy hides.
      (void)r->Reconcile(ctrl::Context(), kMock);
      const int reads = cluster.server->Count(LaggingCluster::Verb::kGet);
      EXPECT_EQ(kube::IsNotFound(get().error()), direct);
      EXPECT_EQ(cluster.server->Count(LaggingCluster::Verb::kGet), reads);
      // Made again by somebody else, which the cache shows: it is there.
      kube::Object again = ManagedConfigMap("again");
      ASSERT_FALSE(cluster.server->Create(ctx, again));
      cluster.cache->Put(again);
      ASSERT_TRUE(get().ok());
      EXPECT_EQ(get()->json()["data"]["k"], "again");
    }
  }
}

// A write of an earlier reconcile that the cache does not show yet (its
// watch down or slow): the next reconcile must not take the older cached
// copy for the truth, or it finds nothing to change and the cluster keeps
// what that write left. Once the cache shows the write, reads stay there.
TEST(LaggingCacheTest, OwnWritesOfEarlierReconcilesAreNotUndoneByAnOlderCachedCopy) {
  LaggingCluster cluster;
  kube::Object cm = ManagedConfigMap("old");
  cm.SetResourceVersion("1");
  cluster.server->Put(cm);
  cluster.cache->Put(cm);
  Captured log;
  GatekeeperReconciler r;
  r.Client = cluster.Client(false);
  std::shared_ptr<FakeClient> server = cluster.Client(true);
  r.APIReader = server;
  r.Log = log.log;

  kube::Object wanted = ManagedConfigMap("new");
  ASSERT_FALSE(createOrUpdate(r, log.log, &wanted).err);
  EXPECT_EQ(cluster.OnServer(cm).json()["data"]["k"], "new");

  // The next reconcile wants the old value back; the cache still has it.
  (void)r.Reconcile(ctrl::Context(), kMock);
  kube::Object back = ManagedConfigMap("old");
  ASSERT_FALSE(createOrUpdate(r, log.log, &back).err);
  EXPECT_EQ(cluster.OnServer(cm).json()["data"]["k"], "old");
  EXPECT_EQ(cluster.server->Writes(), (std::vector<std::string>{"update ConfigMap", "update ConfigMap"}));

  // The cache catches up: no more reads of the server.
  for (const kube::Object& o : cluster.server->Objects()) cluster.cache->Put(o);
  (void)r.Reconcile(ctrl::Context(), kMock);
  const int serverReads = server->Count(Verb::kGet);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(createOrUpdate(r, log.log, &back).err);
  EXPECT_EQ(server->Count(Verb::kGet), serverReads);
  EXPECT_EQ(cluster.server->Writes().size(), 2u);
}

// Somebody else's write the cache has not seen: the update made from the
// cached copy meets a conflict, and the retry - in a later reconcile, as the
// work queue brings it - reads the server instead of the same old copy.
TEST(LaggingCacheTest, AConflictSendsTheNextReadToTheServerInALaterReconcileToo) {
  LaggingCluster cluster;
  kube::Object old = ManagedConfigMap("old");
  old.SetResourceVersion("1");
  kube::Object theirs = ManagedConfigMap("theirs");
  theirs.SetResourceVersion("2");
  cluster.cache->Put(old);
  cluster.server->Put(theirs);
  GatekeeperReconciler r;
  r.Client = cluster.Client(false);
  std::shared_ptr<FakeClient> server = cluster.Client(true);
  r.APIReader = server;

  auto got = r.Get(ctx, old.GetGroupVersionKind(), old.GetNamespace(), old.GetName());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(kube::IsConflict(r.Update(ctx, *got)));
  (void)r.Reconcile(ctrl::Context(), kMock);
  got = r.Get(ctx, old.GetGroupVersionKind(), old.GetNamespace(), old.GetName());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->GetResourceVersion(), "2");
  EXPECT_FALSE(r.Update(ctx, *got));

  // Once the cache shows that write, it answers again.
  for (const kube::Object& o : cluster.server->Objects()) cluster.cache->Put(o);
  const int serverReads = server->Count(Verb::kGet);
  EXPECT_TRUE(r.Get(ctx, old.GetGroupVersionKind(), old.GetNamespace(), old.GetName()).ok());
  EXPECT_TRUE(r.Get(ctx, old.GetGroupVersionKind(), old.GetNamespace(), old.GetName()).ok());
  EXPECT_EQ(server->Count(Verb::kGet), serverReads);
}

// A cache that can say how far it has followed the server, and answers
// nothing else (the reads go through the lagging cluster's clients).
class FollowedCache : public ctrl::CacheReader {
 public:
  kube::Error Get(const ctrl::Context&, const ctrl::NamespacedName&, kube::Object&) override {
    return kube::Error::New("not served");
  }
  kube::Error List(const ctrl::Context&, kube::ObjectList&, const kube::ListOptions&) override {
    return kube::Error::New("not served");
  }
  std::optional<std::string> LastSeenVersion(const kube::GroupVersionKind&, std::string_view) override {
    return followed;
  }
  std::optional<std::string> followed;
};

// A cache that stays behind for several reconciles (its watch relisting
// after the server restarted, while other kinds' events bring reconciles):
// what the server last showed of each object answers, so that each costs
// one read of the server at most, not one per reconcile; the cache answers
// again once it has caught up, and then also for an object gone meanwhile.
TEST(LaggingCacheTest, ACacheBehindForSeveralReconcilesCostsOneServerReadOfEachObject) {
  LaggingCluster cluster;
  kube::Object stale = ManagedConfigMap("stale");
  stale.SetResourceVersion("3");
  cluster.cache->Put(stale);
  kube::Object current = ManagedConfigMap("current");
  current.SetResourceVersion("5");
  cluster.server->Put(current);
  GatekeeperReconciler r;
  r.Client = cluster.Client(false);
  std::shared_ptr<FakeClient> server = cluster.Client(true);
  r.APIReader = server;
  auto cache = std::make_shared<FollowedCache>();
  r.Cache = cache;
  cache->followed = "3";
  const kube::GroupVersionKind cmKind = stale.GetGroupVersionKind();
  const auto get = [&](const std::string& name) { return r.Get(ctx, cmKind, "gatekeeper-system", name); };

  // The cached copy's update is refused; the server's copy answers from then on.
  auto got = get("settings");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(kube::IsConflict(r.Update(ctx, *got)));
  // An object made by this client, which the cache has not seen.
  kube::Object made = ManagedConfigMap("made");
  made.SetName("made");
  ASSERT_FALSE(r.Create(ctx, made));
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    (void)r.Reconcile(ctrl::Context(), kMock);
    got = get("settings");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->json()["data"]["k"], "current");
    got = get("made");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->GetResourceVersion(), made.GetResourceVersion());
  }
  EXPECT_EQ(server->Count(Verb::kGet), 1) << "the server read once, for the refused update";

  // Caught up: the cache shows a newer version of the one, and has seen the
  // other go.
  kube::Object newer = ManagedConfigMap("newer");
  newer.SetResourceVersion("40");
  cluster.cache->Put(newer);
  cache->followed = "40";
  (void)r.Reconcile(ctrl::Context(), kMock);
  got = get("settings");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->json()["data"]["k"], "newer");
  EXPECT_TRUE(kube::IsNotFound(get("made").error()));
  EXPECT_EQ(server->Count(Verb::kGet), 1);

  // A cache that cannot tell how far it has followed: an object it lacks is
  // read from the server once in each reconcile.
  cache->followed.reset();
  kube::Object later = ManagedConfigMap("later");
  later.SetName("later");
  ASSERT_FALSE(r.Create(ctx, later));
  EXPECT_TRUE(get("later").ok());
  EXPECT_EQ(server->Count(Verb::kGet), 1) << "this reconcile made it";
  (void)r.Reconcile(ctrl::Context(), kMock);
  EXPECT_TRUE(get("later").ok());
  EXPECT_TRUE(get("later").ok());
  EXPECT_EQ(server->Count(Verb::kGet), 2);
}

TEST(InitializeConditionManagerTest, DeclaresReadinessConditions) {
  auto c = InitializeConditionManager();
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::vector<std::string> types;
  for (const auto& cond : c->AppStatus->ApplicationConditions) types.push_back(cond.Type + "=" + cond.Status);
  // Before anything has been checked the conditions are Unknown, not False.
  EXPECT_EQ(types, (std::vector<std::string>{"Gatekeeper Readiness=Unknown", "Healthy=Unknown", "Ready=Unknown"}));
  // The message is built from a format and its arguments, here "%s" with the text.
  ASSERT_FALSE(c->ConditionManager->MarkFalse("Gatekeeper Readiness", "Unhealthy", "%s", "gatekeeper deployment is not ready"));
  auto ready = c->ConditionManager->GetReadyCondition();
  ASSERT_TRUE(ready.ok());
  // One false condition is enough to turn Ready from Unknown to False, and Ready takes over its
  // message, so the cause can be read there.
  EXPECT_EQ(ready->Status, "False");
  EXPECT_EQ(ready->Message, "gatekeeper deployment is not ready");
}

}  // namespace
}  // namespace warden::controllers
