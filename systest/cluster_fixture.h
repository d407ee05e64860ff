// The fixture of the scenarios that run on both kinds of cluster, from one
// source: kubesim with its Gatekeeper stand-in, and a real control plane
// (kube-apiserver, etcd, the controller manager's controllers, kwok's nodes
// and the webhook stand-in) that scripts/real-cluster.sh starts around the
// test binary. A scenario is a TEST_P of a fixture derived from ClusterTest,
// instantiated as "Kubesim/" and "Real/".
//
// The "Real/" instances need that control plane: they read its admin
// kubeconfig from KUBECONFIG and are run by the ctest entries labelled
// "real" only. Test code only.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "systest/system_fixture.h"
#include "warden/controllers/assets/manifests.h"

namespace systest {

using namespace std::chrono_literals;

inline const kube::GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
inline const kube::GroupVersionResource kEndpointSlices{"discovery.k8s.io", "v1", "endpointslices"};
inline const kube::GroupVersionResource kPods{"", "v1", "pods"};

enum class ClusterKind { kKubesim, kReal };

inline std::string KindName(const ::testing::TestParamInfo<ClusterKind>& info) {
  return info.param == ClusterKind::kKubesim ? "kubesim" : "real";
}

class ClusterTest : public SystemTest, public ::testing::WithParamInterface<ClusterKind> {
 protected:
  // The simulator's options for the kubesim instances.
  virtual kubesim::Options KubesimOptions() { return ClusterOptions(); }

  void SetUp() override {
    if (GetParam() == ClusterKind::kKubesim) {
      SetUpCluster(KubesimOptions());
      return;
    }
    const char* kubeconfig = std::getenv("KUBECONFIG");
    ASSERT_TRUE(kubeconfig != nullptr && *kubeconfig != '\0')
        << "the real cluster's cases run inside scripts/real-cluster.sh run --, which sets KUBECONFIG";
    cluster = std::make_unique<PlatformCluster>(std::string(kubeconfig));
  }

  bool real() const { return GetParam() == ClusterKind::kReal; }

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

  // On the real control plane: stops the scheduler, so that replacements
  // stay unscheduled, and deletes Gatekeeper's three controller-manager
  // (webhook) pods, whose names go to `deleted`. Gatekeeper's webhook cannot
  // be called until the scheduler is started again and the new pods are
  // Ready.
  void DeleteGatekeeperWebhookPods(std::vector<std::string>& deleted) {
    ASSERT_TRUE(real());
    ASSERT_TRUE(Ctl("stop kube-scheduler --grace 5s"));
    auto pods = cluster->api().List(kPods, "gatekeeper-system");
    ASSERT_TRUE(pods.ok()) << pods.error().message();
    for (const kube::Json& pod : *pods) {
      const kube::Json& labels = pod["metadata"].value("labels", kube::Json::object());
      if (labels.value("control-plane", "") != "controller-manager") continue;
      const std::string name = pod["metadata"].value("name", "");
      kube::Error err = cluster->api().Delete(kPods, "gatekeeper-system", name);
      ASSERT_FALSE(err) << name << ": " << err.message();
      deleted.push_back(name);
    }
    ASSERT_EQ(deleted.size(), 3u) << "Gatekeeper's controller-manager runs 3 replicas";
  }

  // True once none of the pods of gatekeeper-system named in `names` exists.
  bool PodsGone(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (Get(kPods, "gatekeeper-system", name).ok()) return false;
    }
    return true;
  }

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

  // Waits until `window` passes without a reconcile and no retry is
  // pending; false if that does not happen within `timeout`.
  bool WaitSettled(std::chrono::seconds window = 3s, std::chrono::seconds timeout = 180s) {
    return Eventually(
        [&] {
          int before = Reconciles();
          std::this_thread::sleep_for(window);
          return Reconciles() == before && !RetriesPending();
        },
        timeout);
  }

  // Requests of `counts` whose verb writes.
  static std::map<std::string, int64_t> Writes(const std::map<std::string, int64_t>& counts) {
    std::map<std::string, int64_t> writes;
    for (const auto& [request, n] : counts) {
      for (const char* verb : {"create ", "update ", "patch ", "delete ", "deletecollection "}) {
        if (request.rfind(verb, 0) == 0) writes[request] = n;
      }
    }
    return writes;
  }

  // Every cluster-scoped object of the installation that still exists and
  // is not being deleted (a definition that the garbage collector deleted
  // stays until the server has finalized it).
  std::vector<std::string> ClusterScopedGatekeeperObjects() {
    std::vector<std::string> present;
    auto manifests = warden::assets::DecodeManifests();
    EXPECT_TRUE(manifests.ok());
    if (!manifests.ok()) return present;
    for (const kube::Object& obj : *manifests) {
      if (!obj.GetNamespace().empty() || obj.GetGroupVersionKind().kind == "PodSecurityPolicy") continue;
      if (cluster->GatekeeperObjectPresent(obj)) present.push_back(obj.GetGroupVersionKind().kind + " " + obj.GetName());
    }
    return present;
  }

  // Creates the DetachConfig that names the operator and waits until the
  // operator has recorded it.
  void Detach() {
    ASSERT_TRUE(cluster->api()
                    .Create(kDetachConfigs, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                             {"kind", "DetachConfig"},
                                             {"metadata", {{"name", "detach"}}},
                                             {"spec",
                                              {{"clusterUID", "c-1"},
                                               {"extensions", {{{"name", "policy-warden"}}}}}}})
                    .ok());
    std::string entry;
    EXPECT_TRUE(Eventually(
        [&] {
          auto now = Get(kDetachConfigs, "", "detach");
          if (!now.ok() || !(*now).contains("status") || !(*now)["status"].is_object()) return false;
          for (const kube::Json& e : (*now)["status"].value("extensionStatus", kube::Json::array())) {
            if (e.value("name", "") == "policy-warden") entry = e.value("status", "");
          }
          return entry == "Succeeded";
        },
        120s))
        << "the operator's detach entry: " << entry;
    for (const std::string& name : {std::string("gatekeeper-manager-role")}) {
      auto role = Get(kClusterRoles, "", name);
      ASSERT_TRUE(role.ok());
      EXPECT_TRUE((*role)["metadata"].value("ownerReferences", kube::Json::array()).empty()) << name;
    }
  }
};

}  // namespace systest
