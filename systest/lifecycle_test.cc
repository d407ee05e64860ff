// The operator's life cycle on each kind of cluster: first installation,
// rules that follow the policies, tuning, removal, the steady state, the
// exemption label and ownership.
#include <iostream>
#include <map>
#include <vector>

#include "systest/cluster_fixture.h"

namespace systest {
namespace {

class LifecycleTest : public ClusterTest {};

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

// A steady reconcile writes only what is written back on every pass (the
// quota and the disruption budget), and an idle minute sends nothing but the
// renewals of watches the server ended.
TEST_P(LifecycleTest, SteadyStateWritesLittleAndIdleSendsNothing) {
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  ASSERT_TRUE(WaitSettled()) << "the operator kept reconciling";

  // One more reconcile, caused by a change that asks for nothing new.
  cluster->MarkRequests();
  const int before = Reconciles();
  auto policy = Get(kOpaPolicies, "", "deployments");
  ASSERT_TRUE(policy.ok());
  (*policy)["metadata"]["annotations"]["touched"] = "yes";
  ASSERT_TRUE(cluster->api().Update(kOpaPolicies, *policy).ok());
  ASSERT_TRUE(Eventually([&] { return Reconciles() > before; }, 60s));
  ASSERT_TRUE(WaitSettled());
  const int64_t passes = Reconciles() - before;
  std::map<std::string, int64_t> requests = cluster->OperatorRequests();
  std::cout << "requests of " << passes << " steady reconcile(s): " << ::testing::PrintToString(requests) << "\n";
  EXPECT_EQ(Writes(requests), (std::map<std::string, int64_t>{{"update poddisruptionbudgets", passes},
                                                              {"update resourcequotas", passes}}))
      << ::testing::PrintToString(requests);

  // Idle: no request but the renewal of a watch (the server ends each one
  // after the 5 to 10 minutes it was opened for).
  cluster->MarkRequests();
  std::this_thread::sleep_for(real() ? 60s : 10s);
  requests = cluster->OperatorRequests();
  std::cout << "requests of an idle " << (real() ? "minute" : "10 s") << ": " << ::testing::PrintToString(requests)
            << "\n";
  for (const auto& [request, n] : requests) {
    EXPECT_EQ(request.rfind("watch ", 0), 0u) << request << " x" << n;
  }
  StopOperator();
}

// The exemption label taken off the platform's namespace while the webhook is
// on: Gatekeeper's label webhook refuses it back (on the real control plane,
// where Gatekeeper exempts that namespace, because the webhook cannot be
// called: its pods are gone for a while), the operator switches the
// validating webhook off, labels the namespace and enables the webhook again.
TEST_P(LifecycleTest, RefusedExemptionLabelIsRecovered) {
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});

  // On the real control plane the operator is stopped meanwhile: each of its
  // reconciles labels the namespace again, and one that a change of
  // Gatekeeper's pods starts could come before the webhook is out of reach.
  if (real()) StopOperator();

  // Gatekeeper's certificate rotator puts its CA into the webhook
  // configuration only after the operator has created it: until then the API
  // server cannot call the label webhook and refuses namespace updates.
  std::string last;
  auto update_label = [&](bool labelled) {
    auto ns = Get(kNamespaces, "", "halden-system-zarn");
    if (!ns.ok()) return ns.error();
    if (labelled) {
      (*ns)["metadata"]["labels"]["admission.gatekeeper.sh/ignore"] = "system";
    } else {
      (*ns)["metadata"]["labels"].erase("admission.gatekeeper.sh/ignore");
    }
    auto updated = cluster->api().Update(kNamespaces, *ns);
    return updated.ok() ? kube::Error() : updated.error();
  };
  ASSERT_TRUE(Eventually(
      [&] {
        kube::Error err = update_label(false);
        last = err.message();
        return !err;
      },
      60s))
      << "the label could not be taken off: " << last;
  // On the real control plane Gatekeeper runs with its manifest's
  // arguments, which exempt this namespace: its label webhook admits the
  // label. It refuses when it cannot be called, which is the admission error
  // met there: its pods are deleted and their replacements held unscheduled.
  std::vector<std::string> deleted;
  if (real()) {
    ASSERT_NO_FATAL_FAILURE(DeleteGatekeeperWebhookPods(deleted));
    EXPECT_TRUE(Eventually([&] { return PodsGone(deleted) && !WebhookServiceHasReadyEndpoints(); }, 90s))
        << "Gatekeeper's webhook pods are still there";
  }
  // What the webhook says of the label, asked directly.
  kube::Error refused = update_label(true);
  const std::string refusal = real() ? "failed calling webhook \"check-ignore-label.gatekeeper.sh\""
                                     : "Only exempt namespace can have the admission.gatekeeper.sh/ignore label";
  EXPECT_NE(refused.message().find(refusal), std::string::npos) << refused.message();
  if (real()) StartOperator();

  // A policy change makes the operator look at the namespaces again.
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  EXPECT_TRUE(Eventually([&] { return op->Count("gatekeeper enforcement disabled") > 0; }, 120s));
  if (real()) {
    ASSERT_TRUE(Ctl("start kube-scheduler"));
  }
  ExpectConverged({{"apps", "deployments"}, {"", "pods"}}, std::chrono::seconds(180));
  auto labelled = Get(kNamespaces, "", "halden-system-zarn");
  ASSERT_TRUE(labelled.ok());
  EXPECT_EQ((*labelled)["metadata"]["labels"].value("admission.gatekeeper.sh/ignore", ""), "system");
  StopOperator();
}

// Without a detach, deleting the Extension's owner lets the garbage collector
// remove the cluster-scoped objects, which carry the same owner.
TEST_P(LifecycleTest, DeletingTheOwnerCollectsTheClusterScopedObjects) {
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  ASSERT_FALSE(ClusterScopedGatekeeperObjects().empty());

  ASSERT_FALSE(cluster->api().Delete(kNamespaces, "", "platform-owner"));
  std::vector<std::string> left;
  EXPECT_TRUE(Eventually(
      [&] {
        left = ClusterScopedGatekeeperObjects();
        return left.empty();
      },
      180s))
      << left.size() << " left, first " << (left.empty() ? "" : left.front());
  EXPECT_TRUE(Eventually([&] { return !Get(kExtensions, "halden-system-zarn", "policy-warden").ok(); }, 120s));
  StopOperator();
}

// After a detach the same deletion leaves the installation in place: the
// objects no longer name the owner.
TEST_P(LifecycleTest, AfterADetachDeletingTheOwnerLeavesTheObjects) {
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  const std::vector<std::string> installed = ClusterScopedGatekeeperObjects();
  ASSERT_FALSE(installed.empty());
  ASSERT_NO_FATAL_FAILURE(Detach());

  ASSERT_FALSE(cluster->api().Delete(kNamespaces, "", "platform-owner"));
  // The collector has acted once the Extension, which names the owner, is
  // gone.
  EXPECT_TRUE(Eventually([&] { return !Get(kExtensions, "halden-system-zarn", "policy-warden").ok(); }, 180s));
  EXPECT_EQ(ClusterScopedGatekeeperObjects(), installed);
  StopOperator();
}

INSTANTIATE_TEST_SUITE_P(Kubesim, LifecycleTest, ::testing::Values(ClusterKind::kKubesim), KindName);
INSTANTIATE_TEST_SUITE_P(Real, LifecycleTest, ::testing::Values(ClusterKind::kReal), KindName);

}  // namespace
}  // namespace systest
