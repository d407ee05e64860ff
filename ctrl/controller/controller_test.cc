// Controllers: what each reconcile outcome does to the queue, stopping, the
// wait for caches, and how events coalesce into reconciles (against
// kubesim, through a manager).
#include "ctrl/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>

#include "ctrl/controller/builder.h"
#include "ctrl/manager/manager.h"
#include "ctrl/test_support.h"
#include "ctrl/testing/fake_clock.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using testing::ConfigMap;
using testing::Eventually;
using testing::kConfigMap;
using testing::Kubesim;
using testing::kSecret;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

const Request kReq{"ns", "obj"};

// A source whose events the test pushes: each Push queues the request.
class PushSource : public Source {
 public:
  // Keeps only the queue. The handler passed to Watch is ignored, so a pushed request reaches the
  // queue without any event being mapped.
  kube::Error Start(const Context&, std::shared_ptr<EventHandler>, std::shared_ptr<RateLimitingInterface> q) override {
    std::lock_guard<std::mutex> lock(mu_);
    queue_ = std::move(q);
    return kube::Error();
  }
  // Reports synced from the outset, so the controller's wait for caches does not hold up its
  // workers.
  bool HasSynced() const override { return true; }
  std::string String() const override { return "push"; }
  // Needs Start to have run first, since queue_ is null until then. Make sees to that by calling
  // Watch before it returns.
  void Push(const Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_->Add(r);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<RateLimitingInterface> queue_;
};

// Records calls and answers from a script (the last answer repeats).
class ScriptedReconciler : public Reconciler {
 public:
  using Answer = std::function<std::pair<Result, kube::Error>()>;
  // The script must hold at least one answer: with an empty one the index in Reconcile would wrap
  // around below zero.
  explicit ScriptedReconciler(std::vector<Answer> script) : script_(std::move(script)) {}

  std::pair<Result, kube::Error> Reconcile(const Context&, const Request& r) override {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(r);
      n = calls_.size();
    }
    // The call is counted and announced before its answer is produced, so a test woken here may
    // still be ahead of the outcome. The answer runs outside the lock, which leaves Calls and
    // WaitForCalls usable meanwhile.
    cv_.notify_all();
    // Call n takes answer n, capped at the last one: with two answers, call 1 uses index 0, and
    // calls 2 and 3 both use index 1.
    return script_[std::min(n, script_.size()) - 1]();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  // Waits at most 10 s of real time, whatever the fake clock says, and returns false if fewer than
  // n calls came. More than n calls also satisfy it, so exact counts need a separate check of
  // Calls.
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  std::vector<Answer> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> calls_;
};

ScriptedReconciler::Answer Fail(const std::string& text) {
  // The text is captured by value because the answer is run long after the argument has gone.
  return [text] { return std::pair<Result, kube::Error>{Result{}, kube::Error::New(text)}; };
}
ScriptedReconciler::Answer Succeed(Result r = {}) {
  return [r] { return std::pair<Result, kube::Error>{r, kube::Error()}; };
}

class ControllerTest : public ::testing::Test {
 protected:
  void Make(std::shared_ptr<Reconciler> r) {
    ControllerOptions o;
    o.reconciler = std::move(r);
    o.clock = clock_;
    auto c = Controller::New("test", o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    controller_ = *c;
    // Watching before the thread starts means a test may push as soon as Make returns; the queue
    // holds the request until the worker is up.
    ASSERT_FALSE(controller_->Watch(source_, std::make_shared<EnqueueRequestForObject>()));
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // The thread owns copies of the controller pointer and the context, so it does not depend on
    // the fixture's members. A clean stop must make Start return no error.
    thread_ = std::thread([c = controller_, ctx = ctx_] { EXPECT_FALSE(c->Start(ctx)); });
  }
  // Cancels before joining, because Start returns only once its context is done. The two checks
  // let it run before Make and again after a test has joined the thread itself.
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits (real time) until the worker waits for the queue's delayed items.
  void AwaitDelayed() {
    // WaitForCalls returns while the reconcile may still be running. Stepping the clock before the
    // retry is registered would start its delay from the later time, so tests wait here before
    // they step.
    ASSERT_TRUE(Eventually([&] { return clock_->Waiters() > 0; }));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<PushSource> source_ = std::make_shared<PushSource>();
  std::shared_ptr<Controller> controller_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(ControllerTest, ErrorsAreRetriedWithBackOffAndSuccessForgetsIt) {
  auto r = std::make_shared<ScriptedReconciler>(
      std::vector<ScriptedReconciler::Answer>{Fail("first"), Fail("second"), Fail("third"), Succeed()});
  Make(r);
  source_->Push(kReq);
  // 5 ms, 10 ms, 20 ms: each retry waits for its back-off.
  for (auto [calls, step] : std::vector<std::pair<size_t, std::chrono::milliseconds>>{{1, 5ms}, {2, 10ms}, {3, 20ms}}) {
    SCOPED_TRACE(calls);
    ASSERT_TRUE(r->WaitForCalls(calls));
    AwaitDelayed();
    EXPECT_EQ(controller_->Queue().NumRequeues(kReq), static_cast<int>(calls));
    EXPECT_EQ(r->Calls(), calls) << "not retried before its back-off";
    clock_->Step(step - 1ms);
    clock_->Step(1ms);
  }
  ASSERT_TRUE(r->WaitForCalls(4));
  // Polled, since the fourth call is counted before its success has been handled and the failure
  // count dropped.
  ASSERT_TRUE(Eventually([&] { return controller_->Queue().NumRequeues(kReq) == 0; }));
}

TEST_F(ControllerTest, ResultsDecideTheRequeue) {
  const struct {
    const char* name;
    ScriptedReconciler::Answer first;
    std::chrono::milliseconds wait;  // until the second call
    // Shows whether the rate limiter was used: a plain requeue and an exception count 1 and wait
    // the first back-off of 5 ms, while a requeue after 3 s leaves the count at 0.
    int requeues;                    // counted after the first call
  } cases[] = {
      {"requeue", Succeed(Result{true, 0ns}), 5ms, 1},
      {"requeue after", Succeed(Result{false, 3s}), 3s, 0},
      {"exception", [] () -> std::pair<Result, kube::Error> { throw std::runtime_error("boom"); }, 5ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's controller; in the first round there is nothing to stop. Without
    // it Make would assign to a thread that is still joinable, which terminates the process.
    TearDown();
    // A new clock has no waiters left from the previous case, which could otherwise satisfy
    // AwaitDelayed too early.
    clock_ = std::make_shared<FakeClock>();
    source_ = std::make_shared<PushSource>();
    auto r = std::make_shared<ScriptedReconciler>(std::vector<ScriptedReconciler::Answer>{c.first, Succeed()});
    Make(r);
    source_->Push(kReq);
    ASSERT_TRUE(r->WaitForCalls(1));
    AwaitDelayed();
    EXPECT_EQ(controller_->Queue().NumRequeues(kReq), c.requeues);
    clock_->Step(c.wait - 1ms);
    // Real time for a premature retry to show itself. In the 3 s case the fake clock now stands at
    // 2999 ms, so the second call must not have come.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r->Calls(), 1u);
    clock_->Step(1ms);
    ASSERT_TRUE(r->WaitForCalls(2));
  }
}

TEST_F(ControllerTest, StoppingLetsTheRunningReconcileFinishAndDropsTheRest) {
  std::atomic<bool> entered{false}, finished{false};
  std::atomic<int> calls{0};
  auto r = std::make_shared<ReconcileFunc>([&](const Context& ctx, const Request&) {
    ++calls;
    entered = true;
    ctx.Wait();  // runs until the stop, then a little longer
    // Without this delay, a Start that returned before its worker was done could go unnoticed, as
    // the reconcile might finish in time by chance.
    std::this_thread::sleep_for(50ms);
    finished = true;
    return std::pair<Result, kube::Error>{};
  });
  Make(r);
  source_->Push(kReq);
  source_->Push(Request{"ns", "other"});
  // The stop must come only after the reconcile has begun; otherwise both requests could be
  // dropped and nothing would be left to finish.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  cancel_();
  // Joined here rather than in TearDown, so that the checks below see the state after Start has
  // returned.
  thread_.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(calls.load(), 1) << "the queued request is dropped";
  // Called on the test's own thread: the repeated start must be refused even though the first run
  // has ended and the context is already done.
  EXPECT_EQ(controller_->Start(ctx_).message(),
            "controller was started more than once. This is likely to be caused by being added to a manager "
            "multiple times");
}

// Each case leaves out one required setting and supplies the other, so the message can only come
// from the missing one.
TEST(ControllerOptionsTest, Errors) {
  ControllerOptions with_reconciler;
  with_reconciler.reconciler =
      std::make_shared<ScriptedReconciler>(std::vector<ScriptedReconciler::Answer>{Succeed()});
  EXPECT_EQ(Controller::New("", with_reconciler).error().message(), "must specify Name for Controller");
  EXPECT_EQ(Controller::New("x", ControllerOptions{}).error().message(), "must specify Reconciler");
}

// Through a manager against kubesim.
class CoalescingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.CreateNamespace("ns-a");
    ManagerOptions o;
    o.namespace_ = "ns-a";
    auto m = Manager::New(env_.config(), o);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
  }
  // Kept apart from SetUp so that a test can add its controller to the manager before it starts.
  void Run() {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    thread_ = std::thread([m = mgr_, ctx = ctx_] { EXPECT_FALSE(m->Start(ctx)); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    // The manager is released after its thread has ended and before the environment it was built
    // on is reset.
    mgr_.reset();
    env_.Reset();
  }

  Kubesim env_;
  std::shared_ptr<Manager> mgr_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

// Every mapped event yields this same value, which is what lets the queue merge them. Its name
// differs from the blocker's, so its reconcile does not wait at the gate.
const Request kFixed{"", "fixed"};
const kube::GroupVersionKind kServiceAccount{"", "v1", "ServiceAccount"};

// Counts reconciles by request; the first call for `blocker` waits until
// Release, holding the controller's single worker.
class GatedReconciler : public Reconciler {
 public:
  explicit GatedReconciler(std::string blocker) : blocker_(std::move(blocker)) {}
  std::pair<Result, kube::Error> Reconcile(const Context&, const Request& r) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_[r.name];
    cv_.notify_all();
    // Waiting gives up the mutex, so Calls and Release still work while the worker is held.
    // released_ stays true, so later calls for the blocker pass straight through.
    if (r.name == blocker_) cv_.wait(lock, [&] { return released_; });
    // An empty result without an error asks for no retry, so the counts reflect queued events
    // alone.
    return {};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Calls(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // A name not seen yet is inserted with a count of 0, so tests can poll for it before its first
    // reconcile.
    return calls_[name];
  }

 private:
  const std::string blocker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  bool released_ = false;
};

TEST_F(CoalescingTest, TwentyEventsWhileTheRequestWaitsCostOneReconcile) {
  std::atomic<int> mapped{0};
  auto reconciler = std::make_shared<GatedReconciler>("blocker");
  ASSERT_FALSE(ControllerManagedBy(*mgr_)
                   .Named("coalesce")
                   .For(kConfigMap)
                   .Watches(kSecret, EnqueueRequestsFromMapFunc([&](const kube::Object&) {
                     ++mapped;
                     return std::vector<Request>{kFixed};
                   }))
                   .Complete(reconciler));
  Run();
  env_.Create(ConfigMap("ns-a", "blocker"));
  // The worker must be held before the first secret exists, or it could reconcile the fixed
  // request early and spoil the count.
  ASSERT_TRUE(Eventually([&] { return reconciler->Calls("blocker") == 1; }));

  // While the worker is busy: a secret created, then changed 19 times.
  kube::Object secret;
  secret.SetGroupVersionKind(kSecret);
  secret.SetNamespace("ns-a");
  secret.SetName("busy");
  secret = env_.Create(secret);
  for (int i = 0; i < 19; ++i) {
    // The label differs in each round because a Kubernetes API server sends no watch event for an
    // update that changes nothing.
    secret.SetLabels({{"round", std::to_string(i)}});
    ASSERT_FALSE(env_.client()->Update(ctx, secret));
  }
  // An update maps the old and the new object: 1 + 2 * 19 calls.
  ASSERT_TRUE(Eventually([&] { return mapped.load() == 39; }));
  reconciler->Release();
  ASSERT_TRUE(Eventually([&] { return reconciler->Calls("fixed") == 1; }));
  // Leaves time for a surplus reconcile to appear before the exact counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reconciler->Calls("fixed"), 1);
  EXPECT_EQ(reconciler->Calls("blocker"), 1);
}

TEST_F(CoalescingTest, ABurstOfAThousandEventsAcrossKindsCostsAtMostThreeReconciles) {
  std::atomic<int> mapped{0};
  // Shared by both watches, so events of either kind queue the same request and can merge across
  // kinds.
  auto map = [&](const kube::Object&) {
    ++mapped;
    return std::vector<Request>{kFixed};
  };
  auto reconciler = std::make_shared<GatedReconciler>("blocker");
  ASSERT_FALSE(ControllerManagedBy(*mgr_)
                   .Named("burst")
                   .For(kConfigMap)
                   .Watches(kSecret, EnqueueRequestsFromMapFunc(map))
                   .Watches(kServiceAccount, EnqueueRequestsFromMapFunc(map))
                   .Complete(reconciler));
  Run();
  env_.Create(ConfigMap("ns-a", "blocker"));
  ASSERT_TRUE(Eventually([&] { return reconciler->Calls("blocker") == 1; }));

  const kube::GroupVersionResource secrets{"", "v1", "secrets"};
  const kube::GroupVersionResource service_accounts{"", "v1", "serviceaccounts"};
  // 500 rounds with two creations each give 1000 events, and a create event maps just one object,
  // hence the 1000 awaited below.
  for (int i = 0; i < 500; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    ASSERT_TRUE(env_.sim().Create(secrets, {{"apiVersion", "v1"}, {"kind", "Secret"},
                                            {"metadata", {{"name", name}, {"namespace", "ns-a"}}}}).ok());
    ASSERT_TRUE(env_.sim().Create(service_accounts, {{"apiVersion", "v1"}, {"kind", "ServiceAccount"},
                                                     {"metadata", {{"name", name}, {"namespace", "ns-a"}}}}).ok());
  }
  ASSERT_TRUE(Eventually([&] { return mapped.load() >= 1000; }));
  reconciler->Release();
  ASSERT_TRUE(Eventually([&] { return reconciler->Calls("fixed") >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(reconciler->Calls("fixed"), 3);
  // Tighter than the bound above: the worker was held throughout the burst, so 1000 additions of
  // one waiting request must collapse into a single reconcile.
  EXPECT_EQ(reconciler->Calls("fixed"), 1) << "every event came while the request waited";
}

}  // namespace
}  // namespace ctrl
