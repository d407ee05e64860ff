// Malformed and hostile input from the cluster: policy texts, policy
// settings, feature flags, the settings-status document, the dependent
// images document, oversized objects. The operator logs what it ignores,
// falls back where it must, and keeps the installation correct.
#include <string>
#include <thread>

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
      // The platform's own kinds are never covered.
      {"restricted", R"({"spec":{"match":{"kinds":[{"apiGroups":["intents.zarn.halden.io"],"kinds":["OpaPolicy"]}]}}})"},
      {"unknown-kind", R"({"spec":{"match":{"kinds":[{"apiGroups":["example.com"],"kinds":["Nothing"]}]}}})"},
      {"oversized", R"({"spec":{"match":{"kinds":[]}},"padding":")" + std::string(900 * 1024, 'x') + "\"}"},
      {"unicode", "{\"spec\":{\"match\":{\"kinds\":[{\"apiGroups\":[\"\xe2\x98\x83\"],\"kinds\":[\"\xf0\x9f\x92\xa5\"]}]}}}"},
  };
  for (const Policy& p : policies) cluster->ApplyPolicy(p.name, p.text);

  cluster->ApplyConfigMap("policy-settings", {{"setting",
                                               R"({"gatekeeper":{"audit":{"limits":{"cpu":"lots"}},)"
                                               R"("validatingWebhook":{"timeoutSeconds":600}}})"},
                                              {"generation", "3"}});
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
  // The unreadable settings are reported, and Gatekeeper runs on defaults:
  // the refused replica flag ("-5") and time-out flag leave the defaults.
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().value("Phase", "") == "Error"; }, 30s))
      << cluster->SettingsStatus().dump();
  auto audit = cluster->sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-audit");
  ASSERT_TRUE(audit.ok());
  EXPECT_EQ((*audit)["spec"].value("replicas", 0), 1);

  // Somebody else's unreadable status document is not overwritten: the
  // operator reports that it cannot write its entry and leaves the text.
  cluster->ApplyConfigMap("policy-settings", {{"setting", "{}"}, {"generation", "4"}, {"status", "{not json"}});
  EXPECT_TRUE(Eventually([&] { return op->Count("failed to update policy settings status") > 0; }, 30s));
  auto cm = cluster->sim().Get(kConfigMaps, "halden-system-zarn", "policy-settings");
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ((*cm)["data"].value("status", ""), "{not json");
  EXPECT_TRUE(op->Running());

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

TEST_F(SystemTest, PlatformObjectsMissingThenCreated) {
  SetUpCluster();
  // Without the Extension the owner reference cannot be resolved, so nothing
  // is installed; without the ExtensionIntegration there is nowhere to
  // report. The process stays up until the platform creates them.
  auto extension = cluster->sim().Get(kExtensions, "halden-system-zarn", "policy-warden");
  ASSERT_TRUE(extension.ok());
  ASSERT_FALSE(cluster->sim().Delete(kExtensions, "halden-system-zarn", "policy-warden"));
  ASSERT_FALSE(cluster->sim().Delete(kExtensionIntegrations, "halden-system-zarn", "policy-warden"));

  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(op->Running());
  EXPECT_EQ(cluster->ExistingGatekeeperObjects(), 0u);

  (*extension)["metadata"].erase("resourceVersion");
  (*extension)["metadata"].erase("uid");
  ASSERT_TRUE(cluster->sim().Create(kExtensions, *extension).ok());
  ASSERT_TRUE(cluster->sim().Create(kExtensionIntegrations, {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                                             {"kind", "ExtensionIntegration"},
                                                             {"metadata",
                                                              {{"name", "policy-warden"},
                                                               {"namespace", "halden-system-zarn"}}},
                                                             {"spec", kube::Json::object()}})
                  .ok());
  ExpectConverged({{"apps", "deployments"}});
  StopOperator();
}

}  // namespace
}  // namespace systest
