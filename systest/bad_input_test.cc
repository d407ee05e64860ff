// Malformed and hostile input from the cluster: policy texts, policy
// settings, feature flags, the settings-status document, the dependent
// images document, oversized objects. The operator logs what it ignores,
// falls back where it must, and keeps the installation correct.
#include <string>

#include "systest/system_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(SystemTest, HostilePoliciesAndSettingsLeaveACorrectInstallation) {
  SetUpCluster();
  struct Policy {
    const char* name;
    std::string text;
  } policies[] = {
      {"valid", PlatformCluster::PolicyFor("apps", {"Deployment"})},
      {"empty", ""},
      {"not-json", "spec: {match: {kinds: [{apiGroups: [\"\"], kinds: [Pod]}]}}"},
      {"truncated", "{\"spec\":{\"match\":{\"kinds\":[{\"apiGroups\":[\"\"]"},
      {"kinds-as-text", R"({"spec":{"match":{"kinds":"Pod"}}})"},
      {"null-everywhere", R"({"spec":null})"},
      {"numbers", R"({"spec":{"match":{"kinds":[{"apiGroups":[1],"kinds":[2]}]}}})"},
      {"deep", "{\"spec\":" + Nested(100000) + "}"},
      {"wildcards", R"({"spec":{"match":{"kinds":[{"apiGroups":["*"],"kinds":["*"]}]}}})"},
      {"restricted", R"({"spec":{"match":{"kinds":[{"apiGroups":["constraints.gatekeeper.sh"],"kinds":["K8sRequiredLabels"]}]}}})"},
      {"unknown-kind", R"({"spec":{"match":{"kinds":[{"apiGroups":["example.com"],"kinds":["Nothing"]}]}}})"},
      {"oversized", R"({"spec":{"match":{"kinds":[]}},"padding":")" + std::string(900 * 1024, 'x') + "\"}"},
      {"unicode", "{\"spec\":{\"match\":{\"kinds\":[{\"apiGroups\":[\"\xe2\x98\x83\"],\"kinds\":[\"\xf0\x9f\x92\xa5\"]}]}}}"},
  };
  for (const Policy& p : policies) cluster->ApplyPolicy(p.name, p.text);

  cluster->ApplyConfigMap("policy-settings", {{"setting", "{\"gatekeeper\":{\"audit\":{\"replicas\":1.5}}}"},
                                              {"generation", "not-a-number"},
                                              {"status", "{this is not json"}});
  cluster->ApplyConfigMap("policy-warden-dependent-images", {{"dependent-images.yaml", "gatekeeper: [unclosed"}});
  kube::Json flags = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "kvt-feature-flags"}, {"namespace", "halden-system-zarn"}}},
                      {"binaryData",
                       {{"kvt.extension-flag.policy-warden.deployment.audit.replicas", "LTU="},               // "-5"
                        {"kvt.extension-flag.policy-warden.deployment.controller-manager.limits.cpu", "bG90cw=="},  // "lots"
                        {"kvt.extension-flag.policy-warden.webhook.validation.timeout-seconds", "AAEC/w=="}}}};  // binary
  ASSERT_TRUE(cluster->sim().Create(kConfigMaps, flags).ok());

  StartOperator();
  ExpectConverged({{"apps", "deployments"}});
  EXPECT_TRUE(op->Running());

  // What was ignored is said once per cause in the log.
  EXPECT_GE(op->Count("failed to unmarshal policy, ignoring the policy"), 1);
  EXPECT_GE(op->Count("failed to find REST mapping, ignoring the resource"), 1);
  EXPECT_GE(op->Count("restricted apiGroup, ignoring the policy"), 1);
  // The unreadable settings are reported, and Gatekeeper runs on defaults.
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().value("Phase", "") == "Error"; }, 30s))
      << cluster->SettingsStatus().dump();
  auto audit = cluster->sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
  ASSERT_TRUE(audit.ok());
  EXPECT_GE((*audit)["spec"].value("replicas", 0), 1);

  // Repaired settings are picked up without a restart.
  cluster->ApplyConfigMap("policy-settings", {{"setting", "{\"gatekeeper\":{\"audit\":{\"replicas\":2}}}"},
                                              {"generation", "2"}});
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().value("Phase", "") == "Applied"; }, 60s))
      << cluster->SettingsStatus().dump();
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = cluster->sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
        return now.ok() && (*now)["spec"].value("replicas", 0) == 2;
      },
      60s));
  StopOperator();
}

TEST_F(SystemTest, PlatformObjectsMissingOrBroken) {
  SetUpCluster();
  // No ExtensionIntegration and an Extension with two owners: the owner
  // reference cannot be resolved, so nothing is installed, and the process
  // stays up waiting for the platform to fix it.
  ASSERT_FALSE(cluster->sim().Delete(kExtensionIntegrations, "halden-system-zarn", "policy-warden"));
  auto ext = cluster->sim().Get(kExtensions, "halden-system-zarn", "policy-warden");
  ASSERT_TRUE(ext.ok());
  kube::Json second = (*ext)["metadata"]["ownerReferences"][0];
  second["name"] = "kube-system";
  auto kube_system = cluster->sim().Get(kNamespaces, "", "kube-system");
  ASSERT_TRUE(kube_system.ok());
  second["uid"] = (*kube_system)["metadata"]["uid"];
  (*ext)["metadata"]["ownerReferences"].push_back(second);
  ASSERT_TRUE(cluster->sim().Update(kExtensions, *ext).ok());

  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(op->Running());
  EXPECT_EQ(cluster->ExistingGatekeeperObjects(), 0u);

  // The platform repairs its objects: the operator catches up.
  (*ext)["metadata"]["ownerReferences"].erase(1);
  auto fixed = cluster->sim().Get(kExtensions, "halden-system-zarn", "policy-warden");
  ASSERT_TRUE(fixed.ok());
  (*ext)["metadata"]["resourceVersion"] = (*fixed)["metadata"]["resourceVersion"];
  ASSERT_TRUE(cluster->sim().Update(kExtensions, *ext).ok());
  ASSERT_TRUE(cluster->sim().Create(kExtensionIntegrations, {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                                             {"kind", "ExtensionIntegration"},
                                                             {"metadata",
                                                              {{"name", "policy-warden"},
                                                               {"namespace", "halden-system-zarn"}}},
                                                             {"spec", kube::Json::object()}})
                  .ok());
  // Nothing watched changed for the Extension itself; the ExtensionIntegration
  // event brings the next reconcile.
  ExpectConverged({{"apps", "deployments"}});
  StopOperator();
}

}  // namespace
}  // namespace systest
