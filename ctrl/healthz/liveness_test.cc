// Liveness: its decisions as a table over time, then each cause in a
// manager running against kubesim - a reconcile held by a request the server
// does not answer, an informer whose watches the server refuses while it
// answers everything else, an event handler that blocks - and the recovery
// once the cause ends.
#include "ctrl/healthz/liveness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ctrl/controller/builder.h"
#include "ctrl/manager/manager.h"
#include "ctrl/test_support.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using testing::ConfigMap;
using testing::Eventually;
using testing::kConfigMap;
using testing::Kubesim;
using Clock = Liveness::Clock;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

TEST(LivenessTest, Decisions) {
  const Clock::time_point never{};
  struct Case {
    const char* name;
    // Sets the liveness up; returns the server's last answer.
    std::function<Clock::time_point(Liveness&, Clock::time_point start)> setup;
    Clock::duration later;  // Check at start + later
    std::string want;       // the error; "" for live
  };
  const Case cases[] = {
      {"nothing reported", [&](Liveness&, Clock::time_point) { return never; }, 1h, ""},
      {"work within the bound",
       [&](Liveness& l, Clock::time_point) {
         (void)l.Started("reconcile of c request /x");
         return never;
       },
       9min, ""},
      {"work beyond the bound",
       [&](Liveness& l, Clock::time_point) {
         (void)l.Started("reconcile of c request /x");
         return never;
       },
       11min, "reconcile of c request /x has run for 10m59s, longer than 10m0s"},
      {"work that finished",
       [&](Liveness& l, Clock::time_point) {
         l.Finished(l.Started("reconcile of c request /x"));
         return never;
       },
       11min, ""},
      {"no watch yet, the server answers",
       [&](Liveness& l, Clock::time_point start) {
         (void)l.AddInformer("informer of v1, Kind=ConfigMap");
         return start + 1min;
       },
       11min, "informer of v1, Kind=ConfigMap: no watch open for 10m59s while the API server answers"},
      {"no watch yet, the server answers nothing",
       [&](Liveness& l, Clock::time_point start) {
         (void)l.AddInformer("i");
         return start - 1s;
       },
       11min, ""},
      {"watch open",
       [&](Liveness& l, Clock::time_point start) {
         l.WatchOpened(l.AddInformer("i"));
         return start + 10min;
       },
       11min, ""},
      {"watch closed within the bound",
       [&](Liveness& l, Clock::time_point start) {
         uint64_t id = l.AddInformer("i");
         l.WatchOpened(id);
         l.WatchClosed(id);
         return start + 1min;
       },
       9min, ""},
      {"informer removed",
       [&](Liveness& l, Clock::time_point start) {
         l.RemoveInformer(l.AddInformer("i"));
         return start + 1min;
       },
       11min, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LivenessOptions o;  // 10 minutes each
    Liveness l(o);
    // Before what the setup reports: the durations seen are a little under
    // `later`, printed in whole seconds.
    const Clock::time_point start = Clock::now() - 1ms;
    const Clock::time_point answered = tc.setup(l, start);
    l.SetServerAnswers([answered] { return answered; });
    kube::Error err = l.CheckAt(start + tc.later);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.want);
    }
  }
}

// A manager over "ns-a" with bounds short enough for a test, and a
// ConfigMap controller whose reconcile reads its object from the server.
class ManagerLivenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.CreateNamespace("ns-a");
    ManagerOptions o;
    o.namespace_ = "ns-a";
    o.backoff.initial = 20ms;
    o.backoff.max = 100ms;
    o.liveness.work_bound = 200ms;
    o.liveness.watch_bound = 200ms;
    auto m = Manager::New(env_.config(), std::move(o));
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
    auto reconciler = std::make_shared<ReconcileFunc>([m = mgr_.get()](const Context&, const Request& r) {
      auto got = m->GetAPIReader()->Get(ctx, kConfigMap, r.namespace_, r.name);
      return std::pair<Result, kube::Error>{Result{}, got.ok() ? kube::Error() : got.error()};
    });
    ASSERT_FALSE(ControllerManagedBy(*mgr_).For(kConfigMap).Complete(reconciler));
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    run_ = std::thread([this] { (void)mgr_->Start(ctx_); });
    ASSERT_TRUE(Eventually([&] { return mgr_->GetCache()->WaitForCacheSync(ctx_); }));
  }
  void TearDown() override {
    if (!released_) release_.set_value();
    env_.sim().control().ClearFaults();
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    mgr_.reset();
    env_.Reset();
  }

  // True once Healthz fails with a message containing `text`.
  bool FailsWith(const std::string& text) {
    return Eventually([&] {
      kube::Error err = mgr_->Healthz();
      return err && err.message().find(text) != std::string::npos;
    });
  }
  bool Passes() {
    return Eventually([&] { return !mgr_->Healthz(); });
  }

  // What a blocking handler waits for.
  std::promise<void> release_;
  bool released_ = false;

  Kubesim env_;
  std::shared_ptr<Manager> mgr_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread run_;
};

TEST_F(ManagerLivenessTest, AReconcileHeldByARequestFailsUntilTheRequestEnds) {
  ASSERT_TRUE(Passes());
  env_.sim().control().Delay({"get", "configmaps", "ns-a", "held"}, 10min);
  env_.Create(ConfigMap("ns-a", "held"));
  ASSERT_TRUE(FailsWith("reconcile of configmap request ns-a/held has run for"));
  env_.sim().control().ClearFaults();  // the held request is answered
  EXPECT_TRUE(Passes()) << mgr_->Healthz().message();
}

TEST_F(ManagerLivenessTest, WatchesRefusedWhileTheServerAnswersFailUntilAWatchOpens) {
  ASSERT_TRUE(Passes());
  // The informer's first watch follows its list, so it can still be on its
  // way when the cache has synced: a request that passed the server's fault
  // check before the refusal is set would open after the close below and
  // stay open. Faults are set once it is open.
  ASSERT_TRUE(Eventually([&] { return env_.sim().control().OpenWatches("configmaps ns-a") > 0; }));
  env_.sim().control().FailNext({"watch", "configmaps", "", ""}, 1 << 30, 403);
  env_.sim().CloseAllWatches();
  // Other requests of the manager's client keep being answered.
  ASSERT_TRUE(Eventually([&] {
    (void)mgr_->GetAPIReader()->Get(ctx, kConfigMap, "ns-a", "any");
    kube::Error err = mgr_->Healthz();
    return err && err.message().find("informer of v1, Kind=ConfigMap in namespace \"ns-a\": no watch open for") !=
                      std::string::npos;
  })) << mgr_->Healthz().message();
  env_.sim().control().ClearFaults();
  EXPECT_TRUE(Passes()) << mgr_->Healthz().message();
}

TEST_F(ManagerLivenessTest, ABlockedEventHandlerFailsUntilItReturns) {
  ASSERT_TRUE(Passes());
  auto informer = mgr_->GetCache()->GetInformerForKind(ctx_, kConfigMap);
  ASSERT_TRUE(informer.ok()) << informer.error().message();
  std::shared_future<void> released = release_.get_future().share();
  auto handler = std::make_shared<ResourceEventHandlerFuncs>();
  handler->add_func = [released](const kube::Object& obj, bool) {
    if (obj.GetName() == "block") released.wait();
  };
  (*informer)->AddEventHandler(handler);
  env_.Create(ConfigMap("ns-a", "block"));
  ASSERT_TRUE(FailsWith("a step of the event dispatcher has run for"));
  release_.set_value();
  released_ = true;
  EXPECT_TRUE(Passes()) << mgr_->Healthz().message();
}

}  // namespace
}  // namespace ctrl
