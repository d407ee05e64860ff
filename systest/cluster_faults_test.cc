// Faults of the API server on each kind of cluster: the server restarted
// under a running operator, and its watch history compacted away, so that
// the operator's resumed watches are answered 410 Gone and its informers list
// again. A change made across each fault must not be lost.
#include <cstdlib>
#include <iostream>

#include "systest/cluster_fixture.h"

namespace systest {
namespace {

class ControlPlaneFaultTest : public ClusterTest {
 protected:
  // A short watch history, so that a burst of writes pushes the operator's
  // resume points out of it.
  kubesim::Options KubesimOptions() override {
    kubesim::Options o = ClusterOptions();
    o.event_window = 20;
    return o;
  }

  // Runs `$PW_REAL_CLUSTER_CTL <verb>`: the launcher's control of its
  // components; true once the action is complete.
  static bool Ctl(const std::string& verb) {
    const char* ctl = std::getenv("PW_REAL_CLUSTER_CTL");
    if (ctl == nullptr || *ctl == '\0') {
      ADD_FAILURE() << "PW_REAL_CLUSTER_CTL is not set (the launcher sets it)";
      return false;
    }
    return std::system((std::string(ctl) + " " + verb).c_str()) == 0;
  }

  // Kills the API server and starts it again on the same address with the
  // same storage.
  void RestartAPIServer() {
    if (real()) {
      ASSERT_TRUE(Ctl("restart kube-apiserver --kill"));
    } else {
      ASSERT_FALSE(cluster->sim().Restart());
    }
  }

  // Leaves every open watch with a resume point the server no longer has.
  void ExpireWatchHistory() {
    if (real()) {
      ASSERT_TRUE(Ctl("compact --restart-apiserver"));
      return;
    }
    // No watch reopens before the history has moved on.
    cluster->sim().control().FailNext({"watch", "", "", ""}, 1000000, 503);
    cluster->sim().CloseAllWatches();
    for (int i = 0; i < 30; ++i) cluster->ApplyConfigMap("churn", {{"round", std::to_string(i)}});
    cluster->sim().control().ClearFaults();
  }

  // The operator's list requests in `requests`.
  static int64_t Lists(const std::map<std::string, int64_t>& requests) {
    int64_t n = 0;
    for (const auto& [request, count] : requests) {
      if (request.rfind("list ", 0) == 0) n += count;
    }
    return n;
  }
};

TEST_P(ControlPlaneFaultTest, APIServerRestartAndCompactedHistoryLoseNothing) {
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  ASSERT_TRUE(WaitSettled());

  // The server killed and started again under the running operator; a policy
  // created right after must be seen.
  ASSERT_NO_FATAL_FAILURE(RestartAPIServer());
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"apps", "deployments"}, {"", "pods"}});
  EXPECT_TRUE(op->Running());
  ASSERT_TRUE(WaitSettled());

  // The history behind the operator's watches gone: they resume into 410
  // Gone and the informers list again; a policy deleted meanwhile is seen.
  cluster->MarkRequests();
  ASSERT_NO_FATAL_FAILURE(ExpireWatchHistory());
  cluster->DeletePolicy("deployments");
  ExpectConverged({{"", "pods"}});
  EXPECT_TRUE(Eventually([&] { return Lists(cluster->OperatorRequests()) > 0; }, 120s))
      << "no informer listed again: " << ::testing::PrintToString(cluster->OperatorRequests());
  std::cout << "requests after the history expired: " << ::testing::PrintToString(cluster->OperatorRequests())
            << "\n";
  EXPECT_TRUE(op->Running());
  StopOperator();
}

INSTANTIATE_TEST_SUITE_P(Kubesim, ControlPlaneFaultTest, ::testing::Values(ClusterKind::kKubesim), KindName);
INSTANTIATE_TEST_SUITE_P(Real, ControlPlaneFaultTest, ::testing::Values(ClusterKind::kReal), KindName);

}  // namespace
}  // namespace systest
