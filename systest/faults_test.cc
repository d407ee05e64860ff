// The operator under an unreliable API server: watches closed again and
// again, resumes answered with 410 Gone, bursts of 500, 503 and 429, a
// restart, and a competing writer. It must end converged, keep running,
// not spin, and lose no update made while its watches were down.
#include <atomic>
#include <thread>

#include "systest/system_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

// Runs `fault` every `period` on a thread until stopped.
class FaultLoop {
 public:
  FaultLoop(std::chrono::milliseconds period, std::function<void(int round)> fault)
      : thread_([this, period, fault = std::move(fault)] {
          for (int round = 0; !stop_.load(); ++round) {
            fault(round);
            for (auto slept = 0ms; slept < period && !stop_.load(); slept += 20ms) std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~FaultLoop() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SystemTest, ConvergesThroughFaultsDuringInstallation) {
  kubesim::Options options = ClusterOptions();
  // A short event window: watches that resume after a burst of changes are
  // told 410 Gone and must list again.
  options.event_window = 20;
  options.gatekeeper_delay = 2s;
  SetUpCluster(options);
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));

  {
    // Roughly eight seconds of trouble while Gatekeeper is being installed.
    FaultLoop faults(700ms, [&](int round) {
      cluster->sim().CloseAllWatches();
      switch (round % 4) {
        case 1:
          cluster->sim().control().FailNext({}, 25, 503);
          break;
        case 2:
          cluster->sim().control().FailNext({}, 15, 429, 1);
          break;
        case 3:
          cluster->sim().control().FailNext({}, 25, 500);
          break;
        default:
          break;
      }
    });
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(cluster->sim().Restart());
    // A change made while the watches are down must not be lost.
    cluster->sim().CloseAllWatches();
    cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
    std::this_thread::sleep_for(4s);
  }
  cluster->sim().control().ClearFaults();

  ExpectConverged({{"apps", "deployments"}, {"", "pods"}});
  EXPECT_TRUE(op->Running());

  // Converged, then quiet: retries still waiting out their back-off and
  // informers relisting after theirs may cause a few more reconciles, but
  // they must end. Once quiet, almost no request goes out without cause:
  // informers whose watch failed during the faults may still be waiting out
  // their back-off and open it again, once each (one informer per
  // namespace for namespaced kinds), and nothing else repeats.
  ASSERT_TRUE(WaitQuiet()) << "the operator kept reconciling";
  cluster->sim().control().ResetRequestCounts();
  int reconciles = Reconciles();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Reconciles(), reconciles);
  int64_t others = 0;
  for (const auto& [request, count] : cluster->sim().control().RequestCounts()) {
    if (request.rfind("watch ", 0) == 0) {
      EXPECT_LE(count, 2) << request;
    } else {
      others += count;
    }
  }
  EXPECT_LE(others, 5) << ::testing::PrintToString(cluster->sim().control().RequestCounts());
  StopOperator();
}

TEST_F(SystemTest, SteadyStateSurvivesOutagesRestartsAndCompetingWriters) {
  SetUpCluster();
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  auto audit = cluster->sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
  ASSERT_TRUE(audit.ok());
  const kube::Json want_replicas = (*audit)["spec"]["replicas"];

  int reconciles_before = Reconciles();
  {
    FaultLoop faults(1s, [&](int round) {
      cluster->sim().CloseAllWatches();
      if (round % 3 == 1) cluster->sim().control().FailNext({}, 20, 503);
    });
    // Policies change while the faults go on.
    cluster->ApplyPolicy("services", PlatformCluster::PolicyFor("", {"Service"}));
    EXPECT_FALSE(cluster->sim().Restart());
    std::this_thread::sleep_for(1s);
    cluster->DeletePolicy("deployments");
    // A competing writer changes a managed deployment (its hash goes too),
    // and the operator's next update of it meets a conflict.
    cluster->sim().control().InjectConflict({"update", "deployments", "gatekeeper-system", "gatekeeper-audit"});
    auto live = cluster->sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
    ASSERT_TRUE(live.ok());
    (*live)["spec"]["replicas"] = 7;
    (*live)["metadata"]["annotations"].erase("zarn.halden.io/hash");
    EXPECT_TRUE(cluster->sim().Update(kDeployments, *live).ok());
    std::this_thread::sleep_for(4s);
  }
  cluster->sim().control().ClearFaults();

  ExpectConverged({{"", "services"}});
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = cluster->sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
        return now.ok() && (*now)["spec"]["replicas"] == want_replicas;
      },
      60s))
      << "the competing writer's change stayed";
  // Bounded work while the faults lasted: no hot loop of reconciles.
  EXPECT_LT(Reconciles() - reconciles_before, 400);
  StopOperator();
}

TEST_F(SystemTest, RemovalThroughFaults) {
  SetUpCluster();
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});

  cluster->sim().control().FailNext({"delete", "", "", ""}, 5, 503);
  cluster->DeletePolicy("deployments");
  std::this_thread::sleep_for(300ms);
  cluster->sim().CloseAllWatches();
  EXPECT_TRUE(Eventually([&] { return cluster->ExistingGatekeeperObjects() == 0; }, 120s))
      << "left: " << cluster->ExistingGatekeeperObjects() << "\n" << op->Errors();
  EXPECT_TRUE(Eventually([&] { return cluster->Condition("Gatekeeper Readiness") == "True"; }, 30s));
  EXPECT_TRUE(op->Running());
  StopOperator();
}

// The mutating webhook configuration's watch held back (a slow watch) while
// Gatekeeper is removed and installed again: its cache keeps the copy from
// before the removal, and since that watch reacts to deletions only, no
// event would correct an installation that took the stale copy for the
// object. The operator must know its own deletion and create the
// configuration again.
TEST_F(SystemTest, AHeldBackWatchDoesNotHideTheOperatorsOwnDeletion) {
  SetUpCluster();
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});

  cluster->sim().control().Delay({"watch", "mutatingwebhookconfigurations", "", ""}, 1h);
  cluster->sim().CloseAllWatches();
  cluster->DeletePolicy("deployments");
  EXPECT_TRUE(Eventually([&] { return cluster->ExistingGatekeeperObjects() == 0; }, 120s))
      << "left: " << cluster->ExistingGatekeeperObjects() << "\n" << op->Errors();
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"", "pods"}});
  cluster->sim().control().ClearFaults();
  EXPECT_TRUE(op->Running());
  StopOperator();
}

}  // namespace
}  // namespace systest
