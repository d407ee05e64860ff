// The detach controller against kubesim over HTTP: Reconcile called step by
// step on a direct client (each outcome of one reconcile), the controller
// registered with a manager (the whole road from a new DetachConfig to its
// final entry, and the wait for a running Gatekeeper reconcile, shown by
// holding the lock's count as such a reconcile does), and the start-up check.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/log.h"
#include "ctrl/manager/manager.h"
#include "kube/client/direct_client.h"
#include "kube/client/testing/fake_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "tools/kubesim/simulator.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/controllers/detachconfig/detachconfig_controller.h"
#include "warden/controllers/test_support.h"

namespace warden::detachconfig {
namespace {

using kube::Json;
using namespace controllers::testsupport;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// A DetachConfig naming `extensions` in its spec.
Json DetachConfigJSON(const std::string& name, const std::vector<std::string>& extensions) {
  Json exts = Json::array();
  for (const std::string& e : extensions) exts.push_back({{"name", e}});
  Json spec = {{"clusterUID", "c-1"}};
  // An empty list leaves the key out of the spec altogether, so DetachConfigJSON("fresh", {}) has
  // the spec {"clusterUID": "c-1"}, which also covers the case of a DetachConfig without any
  // extensions.
  if (!extensions.empty()) spec["extensions"] = exts;
  return {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
          {"kind", "DetachConfig"},
          {"metadata", {{"name", name}}},
          {"spec", spec}};
}

// Counts cleanup calls; fails the first `failures` calls with `text`.
struct Cleanup {
  // Atomic because, with a manager running, its worker calls the cleanup while the test's thread
  // polls the number.
  std::atomic<int> calls{0};
  // Set this before the reconciler starts to run; the value is compared with the number of calls
  // made so far, not counted down.
  std::atomic<int> failures{0};
  std::string text = "E: update of clusterroles refused";

  // The returned function keeps a pointer to this object, so the Cleanup must outlive every
  // reconciler that was given it. The fixture holds it as a member and drops its own reconciler in
  // TearDown.
  CleanupFunc Func() {
    return [this](const ctrl::Context&, DetachConfigReconciler& r) -> kube::Error {
      // The cleanup is handed the reconciler: its client operations work.
      EXPECT_TRUE(kube::IsNotFound(r.Get(ctx, intents::DetachConfigGVK(), "", "no-such-object").error()));
      // fetch_add returns the count before this call. With failures = 1 the first call sees 0 < 1
      // and fails, the second sees 1 and succeeds.
      int n = calls.fetch_add(1);
      if (n < failures.load()) return kube::Error::New(text);
      return {};
    };
  }
};

using kube::testing::FakeClient;

// The "extensionStatus" of every status write through `client` that
// succeeded, in order.
std::vector<Json> StatusWrites(const FakeClient& client) {
  std::vector<Json> out;
  for (const kube::Object& sent : client.Sent(FakeClient::Verb::kUpdateStatus)) {
    // The fallbacks turn a missing status or list into an empty array, so the result has exactly
    // one element per write and its size can be used as the number of writes.
    out.push_back(sent.json().value("status", Json::object()).value("extensionStatus", Json::array()));
  }
  return out;
}

// Counts reconciles per request.
class CountingReconciler : public DetachConfigReconciler {
 public:
  // The count goes up before the real reconcile starts. A higher Count therefore shows only that a
  // reconcile has begun; a test that needs its outcome has to wait for a log record or a stored
  // entry as well.
  std::pair<ctrl::Result, kube::Error> Reconcile(const ctrl::Context& ctx, const ctrl::Request& request) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++counts_[request.name];
    }
    return DetachConfigReconciler::Reconcile(ctx, request);
  }
  // A name that was never reconciled reads as 0, because operator[] adds the missing key; that is
  // also why the method is not const.
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[name];
  }

 private:
  // Guards counts_ between the controller's worker, which adds to it, and the test's thread, which
  // polls it.
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// kubesim with the platform's CRDs, a direct client, and the runtime's root
// logger writing into memory at debug level.
class DetachKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::Options o;
    o.threads = 16;
    sim_ = std::make_unique<kubesim::Simulator>(o);
    ASSERT_FALSE(sim_->Start());
    ASSERT_NO_FATAL_FAILURE(CreatePlatformCRDs(*sim_));
    auto rc = KubesimRestConfig(*sim_);
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    config_ = *rc;
    // These limits are part of config_, which the direct client, the manager and the start-up
    // check all use. They are set high so that client-side throttling does not stretch the polling
    // tests.
    config_.qps = 1000;
    config_.burst = 1000;
    auto c = kube::DirectClient::New(config_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    direct_ = *c;
    // Filled through a non-const pointer first; scheme_ itself is a pointer to const, so no kind
    // can be added through it later.
    auto scheme = std::make_shared<kube::Scheme>();
    ASSERT_FALSE(kube::AddBuiltinKindsToScheme(*scheme));
    ASSERT_FALSE(intents::AddToScheme(*scheme));
    scheme_ = scheme;
    // Debug level is needed because "DetachConfig found" is logged at verbosity 1 and several
    // tests expect it. This must run before NewReconciler, which derives its logger from the root
    // logger.
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kDebug, sink_));
  }

  void TearDown() override {
    // Covers a test that stopped at a failed assertion between HoldCount and ReleaseCount.
    // ReleaseCount clears held_, so the count is not given back twice.
    if (lock_ && held_) lock_->DecreaseRunCounter();
    // The manager stops first, since its worker may still be using the reconciler and the clients
    // that are released below.
    run_.Stop();
    // Every holder of a client lets go before kubesim stops, so that no idle
    // connection keeps it waiting.
    r_.reset();
    recording_.reset();
    mgr_.reset();
    direct_.reset();
    sim_.reset();
    // Puts a fresh root logger in place, so that records logged after this test no longer go to
    // its sink.
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo));
  }

  // A reconciler on `client` with the test's lock and cleanup.
  template <typename R = DetachConfigReconciler>
  std::shared_ptr<R> NewReconciler(std::shared_ptr<kube::Client> client, bool with_cleanup = true) {
    // The type parameter lets the manager tests use a CountingReconciler with the same set-up.
    // APIReader and ServerVersion stay null, as neither Reconcile nor the test's cleanup reads
    // them.
    auto r = std::make_shared<R>();
    r->Client = std::move(client);
    r->Log = ctrl::Log().WithName("controllers").WithName(kDetachConfigControllerName);
    r->Scheme = scheme_;
    // The reconciler takes the lock that lock_ points to at this moment. A test that wants a fresh
    // lock has to replace lock_ before calling NewReconciler, or it would check a different lock
    // from the one being set.
    r->DetachLock = lock_;
    if (with_cleanup) r->CleanupFunc = cleanup_.Func();
    r->K8sVersion = "v1.27.3";
    return r;
  }

  // Registers the controller with a new manager and runs it; returns once
  // the cache has synced.
  void StartManager(bool with_cleanup = true) {
    ctrl::ManagerOptions opts;
    opts.scheme = scheme_;
    auto mgr = ctrl::Manager::New(config_, opts);
    ASSERT_TRUE(mgr.ok()) << mgr.error().message();
    mgr_ = *mgr;
    // Wraps the manager's own client, so reads still come from the cache and writes still reach
    // kubesim, while each status write is kept for StatusWrites.
    recording_ = std::make_shared<FakeClient>(mgr_->GetClient());
    r_ = NewReconciler<CountingReconciler>(recording_, with_cleanup);
    // The controller has to be registered before the manager runs. Tests that set
    // cleanup_.failures or hold the lock's count do so before StartManager for the same reason:
    // the worker may act as soon as an object exists.
    ASSERT_FALSE(SetupWithManager(r_, *mgr_));
    ASSERT_NO_FATAL_FAILURE(run_.Start(mgr_));
  }

  // The definition a newer platform could ship, whose status entries are
  // free-form: entries may then carry fields, and types, this operator does
  // not know, and the server keeps them.
  void LoosenStatusEntries() {
    // Call this before creating objects with unusual entries. Under the stricter schema the server
    // could drop an unknown field or refuse a value of the wrong type, and the reconciler would
    // never get to see it.
    auto crd = sim_->Get(kCRDs, "", "detachconfigs.intents.zarn.halden.io");
    ASSERT_TRUE(crd.ok()) << crd.error().message();
    (*crd)["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["status"]["properties"]["extensionStatus"]
          ["items"] = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    auto updated = sim_->Update(kCRDs, *crd);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
  }

  // With `entries` given, the object is written twice, because a kind with a status subresource
  // takes its status only through that subresource and not from the create request.
  void Create(const Json& obj, const Json& entries = nullptr) {
    auto created = sim_->Create(kDetachConfigs, obj);
    ASSERT_TRUE(created.ok()) << created.error().message();
    if (entries.is_null()) return;
    // Built from the server's answer rather than from `obj`, so the status update carries the
    // resourceVersion the create returned.
    Json withStatus = *created;
    withStatus["status"] = {{"extensionStatus", entries}};
    auto updated = sim_->UpdateStatus(kDetachConfigs, withStatus);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
  }
  // The stored "extensionStatus" of `name` (null when there is none).
  Json Entries(const std::string& name) {
    auto got = sim_->Get(kDetachConfigs, "", name);
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return nullptr;
    // A missing list gives null and not an empty array, so a test can tell "nothing was ever
    // written" from "the list is empty" by comparing with nullptr or Json().
    return got->value("status", Json::object()).value("extensionStatus", Json());
  }

  // Records of the runtime's root logger without "ts" and "stacktrace".
  std::vector<Json> Records(const std::string& msg) {
    std::vector<Json> out;
    for (const std::string& line : sink_->Lines()) {
      // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
      // skipped on the next line.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("msg", "") != msg) continue;
      // The time and the stack differ from run to run; without them a test can compare a whole
      // record for equality and so notice an unexpected extra field.
      j.erase("ts");
      j.erase("stacktrace");
      out.push_back(std::move(j));
    }
    return out;
  }

  void HoldCount() {
    // This works only while the lock is not yet set, since a set lock refuses new counts. Call it
    // before any reconcile has found a DetachConfig.
    ASSERT_TRUE(lock_->TryIncreaseRunCounter());
    held_ = true;
  }
  void ReleaseCount() {
    // Acts on whatever lock_ points to now, so it has to be called before lock_ is replaced by a
    // new lock.
    held_ = false;
    lock_->DecreaseRunCounter();
  }

  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
  std::unique_ptr<kubesim::Simulator> sim_;
  kube::RestConfig config_;
  std::shared_ptr<kube::DirectClient> direct_;
  std::shared_ptr<const kube::Scheme> scheme_;
  std::shared_ptr<DetachLock> lock_ = std::make_shared<DetachLock>();
  // True between HoldCount and ReleaseCount; it tells TearDown whether a count is still open.
  bool held_ = false;
  Cleanup cleanup_;

  std::shared_ptr<ctrl::Manager> mgr_;
  std::shared_ptr<FakeClient> recording_;
  std::shared_ptr<CountingReconciler> r_;
  ManagerRun run_;
};

// ---- One reconcile at a time ----

TEST_F(DetachKubesimTest, ReconcileSteps) {
  // Another extension's entry with a field this operator does not know.
  LoosenStatusEntries();
  // The "extra" list has no place in the decoded ExtensionStatus. It survives only because
  // WriteEntry replaces one element of the raw JSON and does not encode the decoded status again.
  const Json other = {{"name", "other-extension"}, {"status", "Succeeded"}, {"message", "done"}, {"extra", {1, 2}}};
  // Each row starts from a given status list and runs exactly one reconcile. A row therefore shows
  // a single step of the entry's life; the chain of steps is left to the manager tests.
  struct Case {
    const char* name;
    Json entries;      // the status list before (null: no status)
    int failures;      // cleanup calls that fail
    bool no_cleanup;
    bool hold;         // a Gatekeeper reconcile is counted in the lock
    ctrl::Result want_result;
    // Empty means no error, because an empty kube::Error has an empty message.
    std::string want_error;
    Json want_entries;
    int want_cleanups;
    std::vector<std::string> want_msgs;  // of the controller's records, in order
  } cases[] = {
      {"new: the entry is initialised, requeued at once", nullptr, 0, false, false, {.requeue = true}, "",
       Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}, {"message", "status initialized"}}}), 0,
       {"DetachConfig found"}},
      {"initialised: the cleanup runs and succeeds",
       Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}, {"message", "status initialized"}}}), 0,
       false, false, {}, "", Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}), 1,
       {"DetachConfig found", "update DetachConfig succeeded"}},
      {"the cleanup fails: Failed with its text, no error",
       Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}, {"message", "status initialized"}}}), 1,
       false, false, {}, "",
       Json::array({{{"name", "policy-warden"},
                     {"status", "Failed"},
                     {"message", "failed to remove owner refs from gatekeeper-system ns, err: E: update of "
                                 "clusterroles refused"}}}),
       1, {"DetachConfig found"}},
      {"Failed is tried again and succeeds",
       Json::array({{{"name", "policy-warden"}, {"status", "Failed"}, {"message", "earlier"}}}), 0, false, false, {},
       "", Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}), 1,
       {"DetachConfig found", "update DetachConfig succeeded"}},
      {"an unknown status counts as not finished",
       Json::array({{{"name", "policy-warden"}, {"status", "Pending"}}}), 0, false, false, {}, "",
       Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}), 1,
       {"DetachConfig found", "update DetachConfig succeeded"}},
      {"Succeeded is final", Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}), 0, false, false,
       {}, "", Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}), 0,
       {"DetachConfig found", "detach process is completed already"}},
      {"no cleanup: straight to Succeeded",
       Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}, {"message", "status initialized"}}}), 0,
       true, false, {}, "", Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}), 0,
       {"DetachConfig found", "update DetachConfig succeeded"}},
      {"other entries go back as read; only the first own entry changes",
       Json::array({other, {{"name", "policy-warden"}, {"status", "Unspecified"}},
                    {{"name", "policy-warden"}, {"status", "Failed"}, {"message", "second"}}}),
       0, false, false, {}, "",
       Json::array({other, {{"name", "policy-warden"}, {"status", "Succeeded"}},
                    {{"name", "policy-warden"}, {"status", "Failed"}, {"message", "second"}}}),
       1, {"DetachConfig found", "update DetachConfig succeeded"}},
      {"an entry is appended after the others", Json::array({other}), 0, false, false, {.requeue = true}, "",
       Json::array({other, {{"name", "policy-warden"}, {"status", "Unspecified"}, {"message", "status initialized"}}}),
       0, {"DetachConfig found"}},
      {"a Gatekeeper reconcile runs: nothing is written", nullptr, 0, false, true, {},
       "wait for all other controllers to stop", nullptr, 0, {"DetachConfig found"}},
  };
  // Gives every row an object of its own ("detach-0", "detach-1" and so on), so no status is
  // carried over from the row before.
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = "detach-" + std::to_string(n++);
    Create(DetachConfigJSON(name, {"other-extension"}), tc.entries);
    // The reconciler never clears a lock, so reusing the previous row's would make the IsLocked
    // check below pass without proof and make HoldCount fail.
    lock_ = std::make_shared<DetachLock>();
    cleanup_.calls = 0;
    cleanup_.failures = tc.failures;
    if (tc.hold) HoldCount();
    sink_->Clear();
    // A new reconciler per row also starts with no remembered status write, so the check for a
    // stale copy cannot end the reconcile early.
    auto r = NewReconciler(direct_, !tc.no_cleanup);

    auto [result, err] = r->Reconcile(ctrl::Context::Background(), {"", name});
    EXPECT_EQ(result, tc.want_result);
    EXPECT_EQ(err.message(), tc.want_error);
    EXPECT_EQ(Entries(name), tc.want_entries);
    EXPECT_EQ(cleanup_.calls.load(), tc.want_cleanups);
    // The lock is set whichever extensions the DetachConfig lists, and stays set.
    EXPECT_TRUE(lock_->IsLocked());
    // Collects every record in order, so a row also fails on a record it does not expect, such as
    // a success message after a failed cleanup.
    std::vector<std::string> msgs;
    for (const std::string& line : sink_->Lines()) msgs.push_back(Json::parse(line).value("msg", ""));
    EXPECT_EQ(msgs, tc.want_msgs);
    // Must come before the next row replaces lock_, otherwise the count would be taken from the
    // wrong lock.
    if (tc.hold) ReleaseCount();
  }
}

// Pins the exact shape of the two records a successful reconcile writes: logger name, level, keys
// and values. The "status" value has no "message", because the message was cleared and an empty
// one is left out of the entry's JSON.
TEST_F(DetachKubesimTest, RecordsOfAReconcile) {
  Create(DetachConfigJSON("d", {"policy-warden"}),
         Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}}}));
  auto r = NewReconciler(direct_);
  auto [result, err] = r->Reconcile(ctrl::Context::Background(), {"", "d"});
  ASSERT_FALSE(err) << err.message();
  auto found = Records("DetachConfig found");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], Json::parse(R"({"level":"debug","logger":"controllers.detachConfig-controller",)"
                                  R"("msg":"DetachConfig found","NamespacedName":{"name":"d","namespace":""}})"));
  auto done = Records("update DetachConfig succeeded");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], Json::parse(R"({"level":"info","logger":"controllers.detachConfig-controller",)"
                                 R"("msg":"update DetachConfig succeeded","status":{"name":"policy-warden",)"
                                 R"("status":"Succeeded"}})"));
}

// Both rows ask for an object that does not exist. In the first the server's "not found" counts as
// a finished reconcile; in the second an injected server error takes its place and has to be
// logged and returned. Either way Reconcile returns before it reaches the lock.
TEST_F(DetachKubesimTest, ReadFailures) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string want_error;
    bool want_record;
  } cases[] = {
      {"not found: nothing happens", [] {}, "", false},
      {"read error: logged and returned",
       [&] { sim_->control().FailNext({"get", "detachconfigs", "", ""}, 1, 500); },
       "Internal error occurred: injected failure", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_->Clear();
    lock_ = std::make_shared<DetachLock>();
    tc.fault();
    auto r = NewReconciler(direct_);
    auto [result, err] = r->Reconcile(ctrl::Context::Background(), {"", "gone"});
    EXPECT_EQ(result, ctrl::Result{});
    EXPECT_EQ(err.message(), tc.want_error);
    // The lock keeps its state.
    EXPECT_FALSE(lock_->IsLocked());
    EXPECT_EQ(cleanup_.calls.load(), 0);
    auto records = Records("failed to get DetachConfig");
    // A missing object is the normal result of a removal, so it must not leave an error record.
    ASSERT_EQ(records.size(), tc.want_record ? 1u : 0u);
    if (tc.want_record) {
      EXPECT_EQ(records[0]["NamespacedName"], (Json{{"name", "gone"}, {"namespace", ""}}));
      EXPECT_EQ(records[0]["error"], tc.want_error);
      EXPECT_EQ(records[0]["level"], "error");
    }
    EXPECT_TRUE(Records("DetachConfig found").empty());
  }
}

// Fails each of the three status writes a reconcile can make: the first entry, the success and the
// recorded failure. The write's error must come back to the runtime, as that is what brings a
// retry. After a lost "Succeeded" write the stored entry is still "Unspecified", so the retry runs
// the cleanup again.
TEST_F(DetachKubesimTest, StatusWriteFailures) {
  struct Case {
    const char* name;
    Json entries;
    int failures;
  } cases[] = {
      {"initialising", nullptr, 0},
      {"Succeeded", Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}}}), 0},
      {"Failed", Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}}}), 1},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = "write-" + std::to_string(n++);
    Create(DetachConfigJSON(name, {}), tc.entries);
    cleanup_.calls = 0;
    cleanup_.failures = tc.failures;
    sink_->Clear();
    // Fails one request only, which is enough because a reconcile makes at most one status write.
    sim_->control().FailNext({"update", "detachconfigs/status", "", ""}, 1, 500);
    auto r = NewReconciler(direct_);
    auto [result, err] = r->Reconcile(ctrl::Context::Background(), {"", name});
    // When the first entry cannot be written the immediate requeue is not requested either; the
    // error alone asks for the retry.
    EXPECT_EQ(result, ctrl::Result{});
    EXPECT_EQ(err.message(), "Internal error occurred: injected failure");
    // Nothing was stored: the old entries are unchanged, and in the first row there is still no
    // list at all.
    EXPECT_EQ(Entries(name), tc.entries);
    EXPECT_TRUE(Records("update DetachConfig succeeded").empty());
  }
}

// The numeric status 7 gets past the loosened schema but not past FromObject. Since the lock is
// set before decoding, Gatekeeper reconciles are held off even when the DetachConfig cannot be
// understood.
TEST_F(DetachKubesimTest, UndecodableStatusIsAnErrorAfterTheLockIsSet) {
  LoosenStatusEntries();
  Create(DetachConfigJSON("bad", {}), Json::array({{{"name", "policy-warden"}, {"status", 7}}}));
  auto r = NewReconciler(direct_);
  auto [result, err] = r->Reconcile(ctrl::Context::Background(), {"", "bad"});
  EXPECT_EQ(err.message(),
            "decoding DetachConfig \"bad\": \"extensionStatus\"[0]: \"status\" must be a string");
  EXPECT_TRUE(lock_->IsLocked());
  EXPECT_EQ(cleanup_.calls.load(), 0);
}

// A cache can still hold the copy that the reconciler's own last status
// write replaced. Acting on it would initialise the entry or run the cleanup
// a second time and end in a conflict; such a reconcile does nothing.
TEST_F(DetachKubesimTest, CopyOlderThanItsOwnWriteIsNotActedOn) {
  // Serves Get from a fixed copy once one is chosen.
  auto client = std::make_shared<FakeClient>(direct_);
  auto r = NewReconciler(client);
  const ctrl::Context ctx = ctrl::Context::Background();
  const ctrl::Request req{"", "detach"};
  ASSERT_NO_FATAL_FAILURE(Create(DetachConfigJSON("detach", {"policy-warden"})));
  // Reads through direct_ and not through `client`, so it gives the server's current copy even
  // while `client` answers with a fixed one.
  auto read = [&] {
    auto got = direct_->Get(ctx, intents::DetachConfigGVK(), "", "detach");
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : kube::Object();
  };

  // The entry is initialised; the copy from before that write comes back.
  kube::Object before_init = read();
  auto [res1, err1] = r->Reconcile(ctx, req);
  ASSERT_FALSE(err1) << err1.message();
  EXPECT_TRUE(res1.requeue);
  // The first write replaced exactly this version, so it equals the one remembered for "detach"
  // and the next reconcile returns before it looks at the entry.
  client->AnswerGet("", before_init);
  auto [res2, err2] = r->Reconcile(ctx, req);
  EXPECT_FALSE(err2) << err2.message();
  EXPECT_FALSE(res2.requeue);
  EXPECT_EQ(StatusWrites(*client).size(), 1u);
  EXPECT_EQ(cleanup_.calls.load(), 0);

  // The cleanup runs once on the current copy; its old copy is left alone.
  client->ClearAnswers();
  kube::Object before_done = read();
  auto [res3, err3] = r->Reconcile(ctx, req);
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_EQ(cleanup_.calls.load(), 1);
  // The second write replaced this version, and the map keeps one version per name, so this one is
  // now remembered in place of the version of before_init.
  client->AnswerGet("", before_done);
  auto [res4, err4] = r->Reconcile(ctx, req);
  EXPECT_FALSE(err4) << err4.message();
  EXPECT_EQ(cleanup_.calls.load(), 1);
  EXPECT_EQ(StatusWrites(*client).size(), 2u);
  EXPECT_EQ(Entries("detach"), Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  // One record for each of the two reconciles that were given an old copy, res2 and res4.
  EXPECT_EQ(Records("waiting for the cache to show the last status write").size(), 2u);

  // The current copy is read as usual.
  client->ClearAnswers();
  // The version read now is newer than the remembered one, so the reconcile goes on to the entry
  // and finds it final.
  auto [res5, err5] = r->Reconcile(ctx, req);
  EXPECT_FALSE(err5) << err5.message();
  EXPECT_EQ(Records("detach process is completed already").size(), 1u);
  EXPECT_EQ(cleanup_.calls.load(), 1);
}

// ---- With the runtime ----

// A new DetachConfig, listing only another extension: the lock is set, the
// entry is initialised and then driven to "Succeeded"; later events end at
// once, and its removal leaves the lock set.
class NewDetachConfigTest : public DetachKubesimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NewDetachConfigTest, GoesFromUnspecifiedToSucceeded) {
  const bool with_cleanup = GetParam();
  StartManager(with_cleanup);
  EXPECT_FALSE(lock_->IsLocked());
  Create(DetachConfigJSON("detach", {"some-other-extension"}));
  // The success record is logged after the status write has returned, so the stored entry and the
  // recorded writes can be checked without further waiting.
  ASSERT_TRUE(Eventually([&] { return !Records("update DetachConfig succeeded").empty(); }));
  EXPECT_EQ(Entries("detach"), Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  // Every write that reached the server: the entry initialised, then final.
  std::vector<Json> writes = StatusWrites(*recording_);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0],
            Json::array({{{"name", "policy-warden"}, {"status", "Unspecified"}, {"message", "status initialized"}}}));
  EXPECT_EQ(writes[1], Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  EXPECT_TRUE(lock_->IsLocked());
  if (with_cleanup) {
    // Only a lower bound is checked here; the count is read just below, and later events must not
    // raise it.
    EXPECT_GE(cleanup_.calls.load(), 1);
  } else {
    EXPECT_EQ(cleanup_.calls.load(), 0);
  }

  // Later events of the object end at once; the cleanup does not run again.
  int calls = cleanup_.calls.load();
  int before = r_->Count("detach");
  auto cur = sim_->Get(kDetachConfigs, "", "detach");
  ASSERT_TRUE(cur.ok());
  // A full copy of the stored object, resourceVersion included, so the update is accepted as a
  // change to the current version.
  Json changed = *cur;
  changed["spec"]["clusterUID"] = "c-2";
  ASSERT_TRUE(sim_->Update(kDetachConfigs, changed).ok());
  // A rising count means only that a reconcile has started, hence the second wait for the record
  // that its early return writes.
  ASSERT_TRUE(Eventually([&] { return r_->Count("detach") > before; }));
  ASSERT_TRUE(Eventually([&] { return !Records("detach process is completed already").empty(); }));
  EXPECT_EQ(cleanup_.calls.load(), calls);

  // Removing it queues one more request, which finds nothing; the lock stays set.
  before = r_->Count("detach");
  ASSERT_FALSE(sim_->Delete(kDetachConfigs, "", "detach"));
  ASSERT_TRUE(Eventually([&] { return r_->Count("detach") > before; }));
  EXPECT_TRUE(lock_->IsLocked());
  // Still the same two writes: neither the changed spec nor the removal led to another one.
  EXPECT_EQ(StatusWrites(*recording_).size(), 2u);
}

// Runs the test once without and once with a cleanup; the function below only gives the two runs
// readable names.
INSTANTIATE_TEST_SUITE_P(Cleanup, NewDetachConfigTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithCleanup") : std::string("WithoutCleanup");
                         });

// Follows one failure through the controller. The entry goes from "Unspecified" to "Failed" to
// "Succeeded", which makes three writes, and the second attempt is brought by the event of the
// "Failed" write and not by a returned error.
TEST_F(DetachKubesimTest, FailingCleanupIsRecordedAndRetriedByTheNextEvent) {
  cleanup_.failures = 1;
  StartManager();
  Create(DetachConfigJSON("detach", {"policy-warden"}));
  ASSERT_TRUE(Eventually([&] { return !Records("update DetachConfig succeeded").empty(); }));
  // The Failed entry was written, and its own event brought the next try.
  std::vector<Json> writes = StatusWrites(*recording_);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], Json::array({{{"name", "policy-warden"},
                                     {"status", "Failed"},
                                     {"message", "failed to remove owner refs from gatekeeper-system ns, err: "
                                                 "E: update of clusterroles refused"}}}));
  EXPECT_EQ(writes[2], Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  // The cleanup's failure was no reconcile error.
  for (const Json& r : Records("Reconciler error")) {
    // Other reconcile errors are tolerated here; only one carrying the cleanup's text, recognised
    // by "refused", would mean that the failure was returned as well as recorded.
    EXPECT_EQ(r["error"].get<std::string>().find("refused"), std::string::npos) << r.dump();
  }
}

TEST_F(DetachKubesimTest, CleanupThatKeepsFailingStopsOnceTheEntryStopsChanging) {
  // Far more than the test can use up, so no attempt ever succeeds.
  cleanup_.failures = 1000000;
  StartManager();
  Create(DetachConfigJSON("detach", {"policy-warden"}));
  const Json failed = Json::array({{{"name", "policy-warden"},
                                    {"status", "Failed"},
                                    {"message", "failed to remove owner refs from gatekeeper-system ns, err: E: "
                                                "update of clusterroles refused"}}});
  ASSERT_TRUE(Eventually([&] { return Entries("detach") == failed; }));
  // Taken after the first "Failed" write; a later write that really changed the object would move
  // it on.
  const std::string rv = (*sim_->Get(kDetachConfigs, "", "detach"))["metadata"]["resourceVersion"];
  // The Failed write's own event brings one more try, which writes the same
  // entry: the server keeps the object as it is and sends no event, so the
  // tries end there.
  ASSERT_TRUE(Eventually([&] { return cleanup_.calls.load() >= 2; }));
  // Acts as a marker. The controller has one worker, so once the sentinel's reconcile starts, the
  // second "detach" reconcile seen above has returned and its write is over.
  Create(DetachConfigJSON("sentinel", {}));
  ASSERT_TRUE(Eventually([&] { return r_->Count("sentinel") >= 1; }));
  auto now = sim_->Get(kDetachConfigs, "", "detach");
  ASSERT_TRUE(now.ok());
  // An unchanged version is also why WriteEntry compares versions before remembering one. Had it
  // stored this version, each later read of the same copy would look stale and wait for an event
  // that never comes.
  EXPECT_EQ((*now)["metadata"]["resourceVersion"], rv);
  EXPECT_EQ(Entries("detach"), failed);
}

// Holds the lock's count as a Gatekeeper reconcile would. Until it is released, each attempt sets
// the lock and ends in the wait error before the object is decoded, so neither the entry nor the
// cleanup is touched; the returned error keeps the retries coming.
TEST_F(DetachKubesimTest, WaitsForTheRunningGatekeeperReconcile) {
  // A Gatekeeper reconcile is counted in the lock, as one in progress is.
  HoldCount();
  StartManager();
  Create(DetachConfigJSON("detach", {"policy-warden"}));
  ASSERT_TRUE(Eventually([&] {
    for (const Json& r : Records("Reconciler error")) {
      if (r.value("error", "") == "wait for all other controllers to stop") return true;
    }
    return false;
  }));
  EXPECT_TRUE(lock_->IsLocked());
  // No new Gatekeeper reconcile may start now, and nothing has been written.
  EXPECT_FALSE(lock_->TryIncreaseRunCounter());
  EXPECT_EQ(Entries("detach"), Json());
  // Counted at the server, so a write that was sent and refused would show up too.
  EXPECT_EQ(sim_->control().RequestCount("update", "detachconfigs/status"), 0);
  EXPECT_EQ(cleanup_.calls.load(), 0);

  // The running reconcile returns: a retry finds the lock synced.
  ReleaseCount();
  ASSERT_TRUE(Eventually([&] { return !Records("update DetachConfig succeeded").empty(); }));
  EXPECT_EQ(Entries("detach"), Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  EXPECT_EQ(StatusWrites(*recording_).size(), 2u);
}

// No event is sent by hand: the watch itself queues objects that exist when it starts. "done" must
// be left as it is, so the success record can come only from "fresh".
TEST_F(DetachKubesimTest, ObjectsPresentAtStartAreReconciled) {
  Create(DetachConfigJSON("done", {"policy-warden"}), Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  Create(DetachConfigJSON("fresh", {}));
  StartManager();
  ASSERT_TRUE(Eventually([&] { return !Records("detach process is completed already").empty(); }));
  ASSERT_TRUE(Eventually([&] { return !Records("update DetachConfig succeeded").empty(); }));
  EXPECT_TRUE(lock_->IsLocked());
  EXPECT_EQ(Entries("done"), Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
  EXPECT_EQ(Entries("fresh"), Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}}));
}

// ---- The start-up check ----

TEST_F(DetachKubesimTest, DetectDetachConfig) {
  struct Case {
    const char* name;
    std::vector<Json> objects;
    // The number of records expected, one per matching object. Two objects give 2, while one
    // object listing the name twice gives 1, because the check leaves its inner loop at the first
    // match.
    int want_sets;
  } cases[] = {
      {"none", {}, 0},
      {"names the operator", {DetachConfigJSON("a", {"other", "policy-warden"})}, 1},
      {"two that name it", {DetachConfigJSON("a", {"policy-warden"}), DetachConfigJSON("b", {"policy-warden"})}, 2},
      {"listed twice in one object", {DetachConfigJSON("a", {"policy-warden", "policy-warden"})}, 1},
      {"other extensions only", {DetachConfigJSON("a", {"other"})}, 0},
      {"the name elsewhere",
       {[] {
         // Puts the operator's name in the cluster UID and in a label, to show that only the names
         // under "extensions" count.
         Json d = DetachConfigJSON("a", {});
         d["spec"]["clusterUID"] = "policy-warden";
         d["metadata"]["labels"] = {{"policy-warden", "policy-warden"}};
         return d;
       }()},
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The check lists every DetachConfig on the server, so objects left from the previous row
    // would add to this row's count.
    for (const Json& d : sim_->List(kDetachConfigs, "")) {
      ASSERT_FALSE(sim_->Delete(kDetachConfigs, "", d["metadata"]["name"]));
    }
    for (const Json& d : tc.objects) Create(d);
    sink_->Clear();
    DetachLock lock;
    kube::Error err = detectDetachConfig(ctrl::Context::Background(), config_, scheme_, lock);
    ASSERT_FALSE(err) << err.message();
    auto records = Records("Set DetachLock for a valid DetachConfig");
    EXPECT_EQ(records.size(), static_cast<size_t>(tc.want_sets));
    for (const Json& r : records) {
      EXPECT_EQ(r, Json::parse(R"({"level":"info","logger":"setup","msg":"Set DetachLock for a valid DetachConfig"})"));
    }
    EXPECT_EQ(lock.IsLocked(), tc.want_sets > 0);
  }
}

// Each way the start-up check can fail, with its log record and its returned error. The lock has
// to stay unset in every row.
TEST_F(DetachKubesimTest, DetectDetachConfigFailures) {
  // This object names the operator, so the rows that do reach the server would set the lock if the
  // failure were overlooked.
  Create(DetachConfigJSON("a", {"policy-warden"}));
  // Knows the built-in kinds but not DetachConfig, so the check refuses before it sends a list
  // request.
  auto bare = std::make_shared<kube::Scheme>();
  ASSERT_FALSE(kube::AddBuiltinKindsToScheme(*bare));
  kube::RestConfig unreachable = config_;
  {
    // Started only to obtain an address; the simulator is destroyed at the end of this block,
    // which leaves a URL with nothing behind it.
    kubesim::Simulator gone{kubesim::Options{}};
    ASSERT_FALSE(gone.Start());
    unreachable.host = gone.url();
  }
  struct Case {
    const char* name;
    std::function<void()> fault;
    kube::RestConfig config;
    std::shared_ptr<const kube::Scheme> scheme;
    // For the time-out row the 200 ms start when the table is built. The delayed answer takes 1500
    // ms, so the deadline passes first; had it passed before the row began, the check would skip
    // the list and report the same error.
    ctrl::Context ctx;
    std::string want_record;
    std::string want_error_start;
  } cases[] = {
      {"no server", [] {}, unreachable, scheme_, ctrl::Context::Background(), "create",
       "creating a direct client: "},
      {"the list fails", [&] { sim_->control().FailNext({"list", "detachconfigs", "", ""}, 1, 500); }, config_, scheme_,
       ctrl::Context::Background(), "list", "failed to list DetachConfig: Internal error occurred: injected failure"},
      {"the list outlasts the time-out",
       [&] { sim_->control().Delay({"list", "detachconfigs", "", ""}, std::chrono::milliseconds(1500), 1); }, config_, scheme_,
       ctrl::Context::WithTimeout(ctrl::Context::Background(), std::chrono::milliseconds(200)).first, "list",
       "failed to list DetachConfig: context deadline exceeded"},
      {"the scheme does not know the kind", [] {}, config_, bare, ctrl::Context::Background(), "list",
       "failed to list DetachConfig: no kind is registered for the type "
       "intents.zarn.halden.io/v1alpha1, Kind=DetachConfigList in the scheme"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_->Clear();
    tc.fault();
    DetachLock lock;
    kube::Error err = detectDetachConfig(tc.ctx, tc.config, tc.scheme, lock);
    // A search fixed at position 0 is a prefix test. The text after "creating a direct client: "
    // comes from the failed connection and is not pinned.
    EXPECT_EQ(err.message().rfind(tc.want_error_start, 0), 0u) << err.message();
    EXPECT_FALSE(lock.IsLocked());
    auto records = Records(tc.want_record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["logger"], "setup");
    EXPECT_EQ(records[0]["level"], "error");
    if (tc.want_record == "create") {
      EXPECT_EQ(records[0]["client"], "direct client");
    } else {
      EXPECT_EQ(records[0]["object"], "DetachConfig");
    }
    // The record holds the bare cause and the returned error adds the context in front, so "list"
    // with "context deadline exceeded" must match "failed to list DetachConfig: context deadline
    // exceeded".
    const std::string context =
        tc.want_record == "create" ? "creating a direct client: " : "failed to list DetachConfig: ";
    EXPECT_EQ(context + records[0].value("error", ""), err.message());
    // Removes a fault that its row did not use up, so it cannot hit the next row's request.
    sim_->control().ClearFaults();
  }
}

// With the definition deleted the kind is no longer served. That may take a moment to show, so the
// check is repeated until it returns the expected error.
TEST_F(DetachKubesimTest, DetectDetachConfigWithoutTheKindServed) {
  ASSERT_FALSE(sim_->Delete(kCRDs, "", "detachconfigs.intents.zarn.halden.io"));
  DetachLock lock;
  ASSERT_TRUE(Eventually([&] {
    // Cleared on every try, so the single "list" record expected below belongs to the last one.
    sink_->Clear();
    kube::Error err = detectDetachConfig(ctrl::Context::Background(), config_, scheme_, lock);
    return err.message() ==
           R"(failed to list DetachConfig: no matches for kind "DetachConfig" in version "intents.zarn.halden.io/v1alpha1")";
  }));
  EXPECT_EQ(Records("list").size(), 1u);
  EXPECT_FALSE(lock.IsLocked());
}

}  // namespace
}  // namespace warden::detachconfig
