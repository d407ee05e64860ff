// The operator's life cycle on each kind of cluster, from one source: kubesim
// with its Gatekeeper stand-in, and a real control plane (kube-apiserver,
// etcd, the controller manager's controllers, kwok's nodes and the webhook
// stand-in) that scripts/real-cluster.sh starts around the test binary.
//
// The "Real/" instances need that control plane: they read its admin
// kubeconfig from KUBECONFIG and are run by the "real" ctest entry only.
#include <cstdlib>
#include <optional>

#include "systest/system_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

const kube::GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
const kube::GroupVersionResource kEndpointSlices{"discovery.k8s.io", "v1", "endpointslices"};

enum class ClusterKind { kKubesim, kReal };

std::string KindName(const ::testing::TestParamInfo<ClusterKind>& info) {
  return info.param == ClusterKind::kKubesim ? "kubesim" : "real";
}

class LifecycleTest : public SystemTest, public ::testing::WithParamInterface<ClusterKind> {
 protected:
  void SetUp() override {
    if (GetParam() == ClusterKind::kKubesim) {
      SetUpCluster();
      return;
    }
    const char* kubeconfig = std::getenv("KUBECONFIG");
    ASSERT_TRUE(kubeconfig != nullptr && *kubeconfig != '\0')
        << "the real cluster's cases run inside scripts/real-cluster.sh run --, which sets KUBECONFIG";
    cluster = std::make_unique<PlatformCluster>(std::string(kubeconfig));
  }

  bool real() const { return GetParam() == ClusterKind::kReal; }

  kube::Result<kube::Json> Get(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return cluster->api().Get(gvr, ns, name);
  }

  // The status of condition `type` of the Gatekeeper controller-manager
  // deployment, "" without it.
  std::string DeploymentCondition(const std::string& type) {
    auto d = Get(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
    if (!d.ok()) return "";
    for (const kube::Json& c : (*d)["status"].value("conditions", kube::Json::array())) {
      if (c.value("type", "") == type) return c.value("status", "");
    }
    return "";
  }

  // True when an EndpointSlice of the webhook service lists a ready address.
  bool WebhookServiceHasReadyEndpoints() {
    auto slices = cluster->api().List(kEndpointSlices, "gatekeeper-system");
    if (!slices.ok()) return false;
    for (const kube::Json& slice : *slices) {
      const kube::Json& labels = slice["metadata"].value("labels", kube::Json::object());
      if (labels.value("kubernetes.io/service-name", "") != "gatekeeper-webhook-service") continue;
      for (const kube::Json& e : slice.value("endpoints", kube::Json::array())) {
        if (e.value("conditions", kube::Json::object()).value("ready", false)) return true;
      }
    }
    return false;
  }

  // The entries of the policy-settings status document, by consumer.
  kube::Json SettingsStatusDocument() {
    auto cm = Get(kConfigMaps, "halden-system-zarn", "policy-settings");
    if (!cm.ok()) return kube::Json();
    std::string text = (*cm)["data"].value("status", "");
    kube::Json doc = kube::Json::parse(text, nullptr, false);
    return doc.is_discarded() ? kube::Json() : doc;
  }
};

// First installation, rules that follow the policies, a live tuning change,
// and removal of the last policy, with what the platform and others own left
// as it was.
TEST_P(LifecycleTest, InstallFollowPoliciesTuneAndRemove) {
  // What others own: a foreign cluster role, the platform's feature flags,
  // and another consumer's settings status.
  ASSERT_TRUE(cluster->api()
                  .Create(kClusterRoles, {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                                          {"kind", "ClusterRole"},
                                          {"metadata", {{"name", "foreign-role"}}},
                                          {"rules", kube::Json::array()}})
                  .ok());
  cluster->ApplyConfigMap("kvt-feature-flags", {{"unrelated", "kept"}});
  const kube::Json other_entry = {{"Conditions", nullptr}, {"Message", ""}, {"ObservedGeneration", 7}, {"Phase", "Applied"}};
  const kube::Json other_status = {{"other-consumer", other_entry}};
  cluster->ApplyConfigMap("policy-settings", {{"setting", "{}"}, {"generation", "1"}, {"status", other_status.dump()}});
  auto foreign_role = Get(kClusterRoles, "", "foreign-role");
  auto flags = Get(kConfigMaps, "halden-system-zarn", "kvt-feature-flags");
  auto extension = Get(kExtensions, "halden-system-zarn", "policy-warden");
  auto owner = Get(kNamespaces, "", "platform-owner");
  ASSERT_TRUE(foreign_role.ok() && flags.ok() && extension.ok() && owner.ok());

  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));

  // The validating webhook configuration comes only once Gatekeeper's
  // deployment is available (and, on a real server, its service has ready
  // endpoints): both hold from the moment it is first seen.
  bool webhook_seen = Eventually([&] { return Get(kVWCs, "", "gatekeeper-validating-webhook-configuration").ok(); },
                                 180s);
  ASSERT_TRUE(webhook_seen) << "no validating webhook configuration; the operator's log:\n"
                            << op->Stderr().substr(0, 8000);
  EXPECT_EQ(DeploymentCondition("Available"), "True");
  if (real()) {
    EXPECT_TRUE(WebhookServiceHasReadyEndpoints());
  }
  ExpectConverged({{"apps", "deployments"}});
  // The other consumer's entry is kept beside the operator's.
  EXPECT_TRUE(Eventually([&] { return !cluster->SettingsStatus().empty(); }, 60s));
  EXPECT_EQ(SettingsStatusDocument().value("other-consumer", kube::Json()), other_entry)
      << SettingsStatusDocument().dump();

  // Stored as the server keeps them: marked, the deployments tuned and
  // hashed, the cluster-scoped objects owned by the Extension's owner.
  auto manager = Get(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
  ASSERT_TRUE(manager.ok());
  const kube::Json& annotations = (*manager)["metadata"].value("annotations", kube::Json::object());
  EXPECT_EQ(annotations.value("zarn.halden.io/managed", ""), "true");
  EXPECT_FALSE(annotations.value("zarn.halden.io/hash", "").empty());
  auto role = Get(kClusterRoles, "", "gatekeeper-manager-role");
  ASSERT_TRUE(role.ok());
  kube::Json refs = (*role)["metadata"].value("ownerReferences", kube::Json::array());
  ASSERT_EQ(refs.size(), 1u) << refs.dump();
  EXPECT_EQ(refs[0].value("uid", ""), (*owner)["metadata"].value("uid", ""));
  EXPECT_EQ(refs[0].value("kind", ""), "Namespace");

  // Rules follow the policies, added and deleted.
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"apps", "deployments"}, {"", "pods"}});
  cluster->DeletePolicy("deployments");
  ExpectConverged({{"", "pods"}});

  // A tuning change reaches the deployment without a restart.
  cluster->ApplyConfigMap("policy-settings", {{"setting", R"({"gatekeeper":{"audit":{"replicas":2}}})"},
                                              {"generation", "2"},
                                              {"status", SettingsStatusDocument().dump()}});
  EXPECT_TRUE(Eventually(
      [&] {
        auto audit = Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
        return audit.ok() && (*audit)["spec"].value("replicas", 0) == 2;
      },
      120s));
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().value("Phase", "") == "Applied"; }, 60s))
      << cluster->SettingsStatus().dump();

  // Removal of the last policy: the webhook configuration goes before the
  // namespace starts terminating, and the namespace goes last (on a real
  // server through the namespace controller).
  cluster->DeletePolicy("pods");
  bool order_kept = true;
  bool removed = Eventually(
      [&] {
        auto ns = Get(kNamespaces, "", "gatekeeper-system");
        bool ns_going = !ns.ok() || (*ns)["metadata"].contains("deletionTimestamp");
        if (ns_going && Get(kVWCs, "", "gatekeeper-validating-webhook-configuration").ok()) order_kept = false;
        return !ns.ok() && kube::IsNotFound(ns.error()) && cluster->ExistingGatekeeperObjects() == 0;
      },
      240s);
  EXPECT_TRUE(removed) << cluster->ExistingGatekeeperObjects() << " Gatekeeper objects left";
  EXPECT_TRUE(order_kept) << "the namespace went before the validating webhook configuration";

  // The operator's settings entry is gone; the other consumer's stays.
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().empty(); }, 60s));
  EXPECT_EQ(SettingsStatusDocument(), other_status);
  // Nothing the others own was written.
  EXPECT_EQ(*Get(kClusterRoles, "", "foreign-role"), *foreign_role);
  EXPECT_EQ(*Get(kConfigMaps, "halden-system-zarn", "kvt-feature-flags"), *flags);
  EXPECT_EQ(*Get(kExtensions, "halden-system-zarn", "policy-warden"), *extension);
  StopOperator();
}

INSTANTIATE_TEST_SUITE_P(Kubesim, LifecycleTest, ::testing::Values(ClusterKind::kKubesim), KindName);
INSTANTIATE_TEST_SUITE_P(Real, LifecycleTest, ::testing::Values(ClusterKind::kReal), KindName);

}  // namespace
}  // namespace systest
