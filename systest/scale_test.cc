// The operator at the scale of a large managed cluster: 500 OpaPolicy
// objects, 2,000 namespaces and 300 large CustomResourceDefinitions. It
// must start, converge and settle; the figures of cost are printed by the
// performance report, not asserted here.
#include <string>

#include "systest/system_fixture.h"
#include "warden/controllers/assets/manifests.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

// Time limits of this test. Under a sanitizer both the operator and kubesim
// run several times slower (a reconcile of 500 policies takes 0.6 s under
// ThreadSanitizer instead of about 30 ms), and 500 of them have to pass
// before the operator settles.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kLimit = 1200s;
#else
constexpr std::chrono::seconds kLimit = 300s;
#endif

// The Gatekeeper CRDs of the manifest, copied under `count` other groups.
void CreateLargeCRDs(kubesim::Simulator& sim, int count) {
  auto manifests = warden::assets::DecodeManifests();
  ASSERT_TRUE(manifests.ok());
  std::vector<kube::Json> crds;
  for (const kube::Object& obj : *manifests) {
    if (obj.GetKind() == "CustomResourceDefinition") crds.push_back(obj.json());
  }
  ASSERT_FALSE(crds.empty());
  for (int i = 0; i < count; ++i) {
    kube::Json crd = crds[static_cast<size_t>(i) % crds.size()];
    std::string group = "scale" + std::to_string(i) + ".example.com";
    std::string plural = crd["spec"]["names"].value("plural", "things");
    crd["spec"]["group"] = group;
    crd["metadata"] = {{"name", plural + "." + group}};
    auto created = sim.Create(kCRDs, crd);
    ASSERT_TRUE(created.ok()) << created.error().message();
  }
}

TEST_F(SystemTest, LargeClusterStartsConvergesAndSettles) {
  SetUpCluster();
  CreateLargeCRDs(cluster->sim(), 300);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(cluster->sim()
                    .Create(kNamespaces, {{"apiVersion", "v1"},
                                          {"kind", "Namespace"},
                                          {"metadata", {{"name", "tenant-" + std::to_string(i)}}}})
                    .ok());
  }
  // 500 policies over five targets.
  const std::pair<std::string, std::string> kinds[] = {
      {"", "Pod"}, {"", "Service"}, {"apps", "Deployment"}, {"policy", "PodDisruptionBudget"}, {"", "ConfigMap"}};
  for (int i = 0; i < 500; ++i) {
    const auto& k = kinds[i % 5];
    cluster->ApplyPolicy("policy-" + std::to_string(i), PlatformCluster::PolicyFor(k.first, {k.second}));
  }

  StartOperator();
  ExpectConverged({{"", "pods"}, {"", "services"}, {"apps", "deployments"}, {"policy", "poddisruptionbudgets"},
                   {"", "configmaps"}},
                  kLimit);
  EXPECT_TRUE(op->Running());

  // Once every queued policy request is done, the operator settles.
  int settled = -1;
  EXPECT_TRUE(Eventually(
      [&] {
        int now = Reconciles();
        std::this_thread::sleep_for(1s);
        bool quiet = Reconciles() == now;
        if (quiet) settled = now;
        return quiet;
      },
      kLimit));
  ::testing::Test::RecordProperty("reconciles_to_settle", settled);

  // A burst of 1,000 events on watched, mapped kinds costs at most a few
  // reconciles once the queue has drained.
  for (int i = 0; i < 1000; ++i) {
    auto cm = cluster->sim().Get(kConfigMaps, "halden-system-zarn", "policy-settings");
    if (!cm.ok()) {
      cluster->ApplyConfigMap("policy-settings", {{"generation", "1"}});
      continue;
    }
    (*cm)["data"]["touch"] = std::to_string(i);
    ASSERT_TRUE(cluster->sim().Update(kConfigMaps, *cm).ok());
  }
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(op->Running());
  ExpectConverged({{"", "pods"}, {"", "services"}, {"apps", "deployments"}, {"policy", "poddisruptionbudgets"},
                   {"", "configmaps"}});
  StopOperator();
}

}  // namespace
}  // namespace systest
