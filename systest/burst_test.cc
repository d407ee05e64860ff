// A figure for the performance report (scripts/perf-report.sh), not part of
// the suite: how many reconciles a burst of 1,000 events on a watched,
// mapped object costs once the installation has settled.
#include <cstdio>
#include <thread>

#include "systest/system_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

TEST_F(SystemTest, DISABLED_ReconcilesPerBurstOfEvents) {
  SetUpCluster();
  StartOperator();
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"", "pods"}});
  ASSERT_TRUE(WaitQuiet(2s));
  const int before = Reconciles();
  // 1,000 changes of the feature-flag ConfigMap, each an event that maps to
  // the controller's one fixed request.
  kube::Json flags = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "kvt-feature-flags"}, {"namespace", "halden-system-zarn"}}}};
  auto created = cluster->sim().Create(kConfigMaps, flags);
  ASSERT_TRUE(created.ok());
  kube::Json live = *created;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i < 1000; ++i) {
    live["metadata"]["annotations"]["touched"] = std::to_string(i);
    auto updated = cluster->sim().Update(kConfigMaps, live);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    live = *updated;
  }
  const double spread = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(WaitQuiet(2s));
  std::printf("reconciles caused by a burst of 1,000 events: %d (target: at most 3); the burst took %.2f s\n",
              Reconciles() - before, spread);
  StopOperator();
}

}  // namespace
}  // namespace systest
