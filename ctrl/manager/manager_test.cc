// The manager against kubesim: creation switches, start and stop, the wait
// for caches, graceful stop, failing runnables, and the builder's checks.
#include "ctrl/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ctrl/cache/informer_cache.h"
#include "ctrl/controller/builder.h"
#include "ctrl/test_support.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using testing::ConfigMap;
using testing::Eventually;
using testing::kConfigMap;
using testing::Kubesim;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// A manager whose cache covers "ns-a", with quick retries.
std::shared_ptr<Manager> NewManagerFor(Kubesim& env, ManagerOptions o = {}) {
  // The options arrive by value, so these three settings replace what a test put in the same
  // fields and leave the test's own object as it was.
  o.namespace_ = "ns-a";
  o.backoff.initial = 20ms;
  o.backoff.max = 100ms;
  auto m = Manager::New(env.config(), std::move(o));
  EXPECT_TRUE(m.ok()) << m.error().message();
  // EXPECT_TRUE records a failure without leaving the function, so a failed creation comes back as
  // null instead of reading a value that is not there.
  return m.ok() ? *m : nullptr;
}

// gtest builds a new fixture object for each test, so each one starts with its own simulator and
// an "ns-a" that holds nothing from the tests before it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.CreateNamespace("ns-a"); }
  // This runs after the test body has returned, when the body's local manager pointer is already
  // released. ManagerFaultsTest has no fixture and keeps the same order by hand: manager first,
  // then simulator.
  void TearDown() override { env_.Reset(); }

  std::shared_ptr<Manager> NewManager(ManagerOptions o = {}) { return NewManagerFor(env_, std::move(o)); }

  Kubesim env_;
};

// Each row changes one aspect of the default options and compares the whole message. The first two
// rows also fix the order of the checks: a missing identity is reported first, and only with an
// identity set does the answer become that leader election is not supported.
TEST_F(ManagerTest, CreationRefusesWhatIsNotSupported) {
  const struct {
    const char* name;
    std::function<void(ManagerOptions&)> set;
    std::string want;
  } cases[] = {
      {"leader election without identity", [](ManagerOptions& o) { o.leader_election = true; },
       "LeaderElectionID must be configured"},
      {"leader election with identity",
       [](ManagerOptions& o) {
         o.leader_election = true;
         o.leader_election_id = "policy-warden-lock";
       },
       "leader election is not supported"},
      {"cache constructor",
       [](ManagerOptions& o) {
         // The error of a failing cache constructor must come out of Manager::New word for word,
         // with nothing put in front of it.
         o.new_cache = [](const Connection&, const CacheOptions&) -> kube::Result<std::shared_ptr<Cache>> {
           return kube::Error::New("namespace list is empty");
         };
       },
       "namespace list is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each row, so that a setting of one case does not leak into the next.
    ManagerOptions o;
    c.set(o);
    auto m = Manager::New(env_.config(), o);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
  }
  // The counterpart of the table: untouched options are accepted by the same server, so the
  // refusals above come from the settings and not from the environment.
  EXPECT_TRUE(Manager::New(env_.config(), ManagerOptions{}).ok());
}

TEST_F(ManagerTest, CreationFailsWhenTheServerCannotBeReached) {
  // Copied before the stop, so the config still names an address where a server was listening.
  kube::RestConfig config = env_.config();
  env_.Stop();
  // Creation itself talks to the server, so the failure shows here and not first in Start. It must
  // still be recognisable as a transport error.
  auto m = Manager::New(config, {});
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(kube::IsTransport(m.error())) << m.error().message();
}

TEST_F(ManagerTest, CacheOptionsReachTheCacheConstructor) {
  CacheOptions seen;
  ManagerOptions o;
  o.sync_period = 5min;
  o.new_cache = [&](const Connection& c, const CacheOptions& opts) {
    // Records the options, then hands over to the real constructor, so the manager under test
    // still gets a working cache.
    seen = opts;
    return InformerCache::New(c, opts);
  };
  auto m = NewManager(o);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(seen.namespace_, "ns-a");
  // The sync period reaches the cache as its resync interval: 5min becomes 300000ms, and the
  // optional must be set for the two to compare equal.
  EXPECT_EQ(seen.resync, std::optional<std::chrono::milliseconds>(5min));
  EXPECT_EQ(seen.mapper, m->GetRESTMapper());
  EXPECT_EQ(seen.scheme, m->GetScheme());
  EXPECT_TRUE(m->GetScheme()->Recognizes(kConfigMap));
  EXPECT_EQ(m->GetConfig().host, env_.config().host);
}

TEST_F(ManagerTest, RunsControllersUntilCancelledThenStops) {
  auto m = NewManager();
  // Guards seen, which the reconciler fills on the manager's side while the test thread polls it
  // through has.
  std::mutex mu;
  std::vector<std::string> seen;
  auto reconciler = std::make_shared<ReconcileFunc>([&](const Context&, const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r.String());
    return std::pair<Result, kube::Error>{};
  });
  // Complete returns a kube::Error, which converts to true when there is an error. ASSERT_FALSE
  // therefore means that the step succeeded, here and in the other tests.
  ASSERT_FALSE(ControllerManagedBy(*m).For(kConfigMap).Complete(reconciler));
  // Exists before Start, so it must come from the cache's first listing; no later change announces
  // it.
  env_.Create(ConfigMap("ns-a", "before"));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Starts out as an error, so the check after the join passes only if Start has returned and
  // stored a result without one.
  kube::Error result = kube::Error::New("not returned");
  // The init capture copies ctx because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread t([&, ctx = ctx] { result = m->Start(ctx); });
  env_.Create(ConfigMap("ns-a", "after"));
  // Lies outside the namespace the cache covers, so no request for it may reach the reconciler.
  env_.Create(ConfigMap("default", "elsewhere"));
  auto has = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  };
  ASSERT_TRUE(Eventually([&] { return has("ns-a/before") && has("ns-a/after"); }));
  EXPECT_FALSE(has("default/elsewhere"));

  // The client reads through the cache.
  auto got = m->GetClient()->Get(ctx, kConfigMap, "ns-a", "before");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->GetName(), "before");

  // Cancelling is what makes Start return; result is read only after the join, so the two threads
  // do not race on it.
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.message();
  // A manager runs once: a second Start is refused even though the first run has ended, and Add is
  // refused from then on as well.
  EXPECT_EQ(m->Start(ctx).message(), "manager already started");
  EXPECT_EQ(m->Add(std::make_shared<RunnableFunc>([](const Context&) { return kube::Error(); })).message(),
            "cannot add a runnable: the manager has stopped");
}

TEST_F(ManagerTest, StopsWithAnErrorWhenCachesDoNotSync) {
  ManagerOptions o;
  o.cache_sync_timeout = 200ms;
  auto m = NewManager(o);
  ASSERT_FALSE(ControllerManagedBy(*m).For(kConfigMap).Complete(std::make_shared<ReconcileFunc>(
      [](const Context&, const Request&) { return std::pair<Result, kube::Error>{}; })));
  // The number of failures is far beyond what retries could use up in the 200ms timeout, so the
  // informer has no chance to sync.
  env_.sim().control().FailNext({"list", "configmaps", "", ""}, 100000, 503);
  // Runs on the test thread with a context that nobody cancels, so it is the sync timeout that
  // makes this call return.
  kube::Error err = m->Start(Context::Background());
  EXPECT_EQ(err.message(), "failed to wait for caches to sync: timed out waiting for cache to be synced");
}

// Both cases hold a reconcile for 300ms after cancellation. With 30s of grace Start waits for it
// and returns no error; with 50ms Start gives up first and says so.
TEST_F(ManagerTest, ARunningReconcileFinishesBeforeTheCacheStops) {
  const struct {
    const char* name;
    std::chrono::milliseconds grace;
    std::string want;
  } cases[] = {
      {"within the grace period", 30s, ""},
      {"beyond the grace period", 50ms,
       "failed waiting for all runnables to end within grace period of 50ms: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerOptions o;
    o.graceful_shutdown_timeout = c.grace;
    auto m = NewManager(o);
    std::atomic<bool> entered{false};
    // The flags and the client are shared with the reconciler by value, because in the second case
    // it is still running when Start has returned.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto cache_read_after_stop = std::make_shared<std::atomic<bool>>(false);
    auto client = m->GetClient();
    auto reconciler = std::make_shared<ReconcileFunc>([&entered, finished, cache_read_after_stop, client](
                                                          const Context& ctx, const Request& r) {
      entered = true;
      // Blocks until the manager cancels the reconcile's context, so the 300ms below are counted
      // from the start of the shutdown.
      ctx.Wait();
      std::this_thread::sleep_for(300ms);
      // The cache still answers: it stops after the controllers.
      *cache_read_after_stop = client->Get(ctx, kConfigMap, r.namespace_, r.name).ok();
      *finished = true;
      return std::pair<Result, kube::Error>{};
    });
    ASSERT_FALSE(ControllerManagedBy(*m).For(kConfigMap).Complete(reconciler));
    // Both cases use the same simulator, so each creates an object of its own: "slow-a" first,
    // then "slow-b".
    auto name = std::string("slow-") + (c.want.empty() ? "a" : "b");
    env_.Create(ConfigMap("ns-a", name));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    kube::Error err;
    std::thread t([&, ctx = ctx] { err = m->Start(ctx); });
    // Cancelling earlier could stop the manager before a reconcile had begun, and there would be
    // nothing to wait for.
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    cancel();
    t.join();
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(*finished) << "Start returned before the reconcile finished";
      EXPECT_TRUE(*cache_read_after_stop);
    } else {
      EXPECT_FALSE(*finished) << "Start waited longer than the grace period";
      // Lets the overdue reconcile end before this iteration's locals go away; it holds entered by
      // reference.
      ASSERT_TRUE(Eventually([&] { return finished->load(); }));
    }
  }
}

// The controller keeps reconciling, and misses no change, through every
// fault the server can show: closed watches, a restart, a stop with changes
// made meanwhile, 503 bursts on watches and lists, and a watch too old to
// resume (410).
TEST(ManagerFaultsTest, KeepsReconcilingThroughServerFaults) {
  kubesim::Options so;
  // Keeps the window small, so that the 30 creations of the "410" case run past its 20 events and
  // the old watch position is no longer available.
  so.event_window = 20;
  Kubesim env_(so);
  env_.CreateNamespace("ns-a");
  auto m = NewManagerFor(env_);
  std::mutex mu;
  std::set<std::string> seen;
  ASSERT_FALSE(ControllerManagedBy(*m).For(kConfigMap).Complete(
      std::make_shared<ReconcileFunc>([&](const Context&, const Request& r) {
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(r.name);
        return std::pair<Result, kube::Error>{};
      })));
  auto reconciled = [&](const std::string& name) {
    return Eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return seen.count(name) > 0;
    });
  };
  // Writes straight into the simulator's store, which works while its server is stopped. That is
  // how changes are made that no open watch can deliver.
  auto create_direct = [&](const std::string& name) {
    ASSERT_TRUE(env_.sim().Create(testing::kConfigMaps, ConfigMap("ns-a", name).json()).ok());
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(m->Start(ctx)); });
  env_.Create(ConfigMap("ns-a", "start"));
  // A baseline: the controller must work before the first fault, or a later failure would say
  // nothing about recovery.
  ASSERT_TRUE(reconciled("start"));

  const struct {
    const char* name;
    std::function<void()> fault;
  } faults[] = {
      {"watches closed", [&] { env_.sim().CloseAllWatches(); }},
      {"restart",
       [&] {
         testing::CloseIdleConnections(*m->GetAPIReader());
         ASSERT_FALSE(env_.Restart());
       }},
      {"down while changed",
       [&] {
         testing::CloseIdleConnections(*m->GetAPIReader());
         env_.Stop();
         create_direct("changed-while-down");
         ASSERT_FALSE(env_.sim().Start());
       }},
      {"503 on watches",
       [&] {
         // The five failures are armed before the watches are closed, so the reconnects that
         // follow run into them.
         env_.sim().control().FailNext({"watch", "configmaps", "", ""}, 5, 503);
         env_.sim().CloseAllWatches();
       }},
      {"410",
       [&] {
         testing::CloseIdleConnections(*m->GetAPIReader());
         env_.Stop();
         for (int i = 0; i < 30; ++i) create_direct("beyond-window-" + std::to_string(i));
         // Armed while the server is down, so the first three listings after the start fail as
         // well and the relist has to be retried.
         env_.sim().control().FailNext({"list", "configmaps", "", ""}, 3, 500);
         ASSERT_FALSE(env_.sim().Start());
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // Each round injects its fault and then creates a new object; seeing that object reconciled
    // shows that the watch has recovered. The faults run one after another against the same
    // manager, so recovery must also hold up when repeated.
    f.fault();
    const std::string after = std::string("after-") + f.name;
    std::string name;
    // Object names cannot contain spaces, so "after-watches closed" becomes
    // "after-watches-closed".
    for (char ch : after) name.push_back(ch == ' ' ? '-' : ch);
    env_.Create(ConfigMap("ns-a", name));
    ASSERT_TRUE(reconciled(name));
  }
  // Objects made during an outage must arrive too, though their watch events were missed. The
  // second check takes the last of the thirty, numbered 0 to 29.
  EXPECT_TRUE(reconciled("changed-while-down"));
  EXPECT_TRUE(reconciled("beyond-window-29"));
  cancel();
  t.join();
  m.reset();
  env_.Reset();
}

TEST_F(ManagerTest, AFailingRunnableStopsTheManager) {
  auto m = NewManager();
  std::atomic<bool> other_stopped{false};
  // This runnable ends only when its context is done. Finding other_stopped set after Start
  // returns shows that the other one's failure cancelled it and that Start waited for it.
  ASSERT_FALSE(m->Add(std::make_shared<RunnableFunc>([&](const Context& ctx) {
    ctx.Wait();
    other_stopped = true;
    return kube::Error();
  })));
  ASSERT_FALSE(m->Add(std::make_shared<RunnableFunc>([](const Context&) { return kube::Error::New("broken"); })));
  // The context is not cancelled by anyone, so the failure alone ends the run, and its message
  // comes back unchanged.
  EXPECT_EQ(m->Start(Context::Background()).message(), "broken");
  EXPECT_TRUE(other_stopped);
}

// A reconcile that reads through the cache a kind whose informer cannot
// sync (its lists are refused) waits for it; stopping ends that wait at
// once instead of after the grace period.
TEST_F(ManagerTest, StoppingEndsAReadWaitingForAnInformerToSync) {
  ManagerOptions o;
  o.graceful_shutdown_timeout = 20s;
  auto m = NewManager(o);
  // Over a billion refusals (1 << 30), so the secrets informer cannot sync during the test.
  env_.sim().control().FailNext({"list", "secrets", "", ""}, 1 << 30, 403);
  std::atomic<bool> reconciling{false};
  // Captures a raw pointer: the manager holds the controller and so this function, and a shared
  // pointer back would be a cycle that keeps all of them alive.
  auto reconciler = std::make_shared<ReconcileFunc>([&, m = m.get()](const Context&, const Request&) {
    reconciling = true;
    // The ctx here is the file's constant, since the run's own ctx is declared further down. The
    // read thus carries no cancellation, and only the manager's stop can end it.
    auto got = m->GetClient()->Get(ctx, testing::kSecret, "ns-a", "s");
    return std::pair<Result, kube::Error>{Result{}, got.ok() ? kube::Error() : got.error()};
  });
  ASSERT_FALSE(ControllerManagedBy(*m).For(kConfigMap).Complete(reconciler));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  kube::Error result = kube::Error::New("not returned");
  std::thread t([&, ctx = ctx] { result = m->Start(ctx); });
  env_.Create(ConfigMap("ns-a", "c"));
  // A secrets listing must have reached the server before the cancel, so that the read is really
  // waiting on the informer.
  ASSERT_TRUE(Eventually([&] { return reconciling && env_.sim().control().RequestCount("list", "secrets") > 0; }));
  cancel();
  t.join();
  // The interrupted read makes the reconcile return an error, but that must not become the result
  // of Start.
  EXPECT_FALSE(result) << result.message();
  env_.sim().control().ClearFaults();
}

TEST_F(ManagerTest, ACallersContextEndsItsReadWaitingForAnInformerToSync) {
  auto m = NewManager();
  env_.sim().control().FailNext({"list", "secrets", "", ""}, 1 << 30, 403);
  // The read gets a context separate from the run's, so it can be cancelled while the manager goes
  // on.
  auto [call, cancel_call] = Context::WithCancel(Context::Background());
  std::atomic<bool> read{false};
  kube::Error read_err;
  auto reconciler = std::make_shared<ReconcileFunc>([&, m = m.get(), call = call](const Context&, const Request&) {
    // Only the first reconcile reads; a later one would find the context already cancelled and
    // overwrite what the test is about to check.
    if (!read) {
      auto got = m->GetClient()->Get(call, testing::kSecret, "ns-a", "s");
      read_err = got.ok() ? kube::Error() : got.error();
      // Set after read_err, so the test thread, once it sees true, may read the error without a
      // lock.
      read = true;
    }
    return std::pair<Result, kube::Error>{};
  });
  ASSERT_FALSE(ControllerManagedBy(*m).For(kConfigMap).Complete(reconciler));
  auto [run, stop] = Context::WithCancel(Context::Background());
  kube::Error result = kube::Error::New("not returned");
  std::thread t([&, run = run] { result = m->Start(run); });
  env_.Create(ConfigMap("ns-a", "c"));
  ASSERT_TRUE(Eventually([&] { return env_.sim().control().RequestCount("list", "secrets") > 0; }));
  // The manager is still running here, so the end of the read can only come from the caller's own
  // context.
  cancel_call();
  ASSERT_TRUE(Eventually([&] { return read.load(); }));
  EXPECT_TRUE(read_err.Is(ErrCanceled())) << read_err.message();

  stop();
  t.join();
  EXPECT_FALSE(result) << result.message();
  env_.sim().control().ClearFaults();
}

TEST_F(ManagerTest, BuilderChecks) {
  auto m = NewManager();
  auto r = std::make_shared<ReconcileFunc>([](const Context&, const Request&) {
    return std::pair<Result, kube::Error>{};
  });
  // Mistakes in the chain are reported by the final Complete, so each check builds a whole chain
  // and compares the message that call returns.
  EXPECT_EQ(ControllerManagedBy(*m).Complete(r).message(), "must provide an object for reconciliation");
  EXPECT_EQ(ControllerManagedBy(*m).For(kConfigMap).For(kConfigMap).Complete(r).message(),
            "For(...) should only be called once, could not assign multiple objects for reconciliation");
  // Without Named, the name is the kind in lower case. Building is enough to claim it: the next
  // Complete for the same kind fails although nothing was started.
  auto built = ControllerManagedBy(*m).For(kConfigMap).Build(r);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->Name(), "configmap");
  EXPECT_EQ(ControllerManagedBy(*m).For(kConfigMap).Complete(r).message(),
            "controller with name configmap already exists. Controller names must be unique to avoid multiple "
            "controllers reporting to the same metric");
  // The kind is looked up while building, so one the server does not know fails here and not when
  // the manager starts.
  EXPECT_EQ(ControllerManagedBy(*m).Named("widgets").For({"example.com", "v1", "Widget"}).Complete(r).message(),
            "no matches for kind \"Widget\" in version \"example.com/v1\"");
}

}  // namespace
}  // namespace ctrl
