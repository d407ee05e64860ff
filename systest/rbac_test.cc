// The operator authorised only by the RBAC objects of deploy/operator: its
// whole life cycle (install, webhook, status, settings status, removal,
// detach) runs with the service account's token and meets no refusal.
#include <fstream>

#include "kube/client/direct_client.h"
#include "kube/config/kubeconfig.h"
#include "systest/system_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// One token with three uses: registered for the service account, written to the operator's
// kubeconfig, and given to the test's own client, so that both act under one identity.
constexpr const char* kToken = "policy-warden-service-account-token";

// Runs the operator with just the rights that the objects in deploy/operator grant. The helper
// loads them and registers the token before the process starts, then keeps the process in the
// fixture's `op`, which Refused reads.
class RBACTest : public SystemTest {
 protected:
  // Starts policy-warden as the service account "halden-system-zarn/policy-warden".
  void StartOperatorAsServiceAccount() {
    ASSERT_FALSE(cluster->sim().Load({std::string(PW_SOURCE_DIR) + "/deploy/operator"}));
    ASSERT_FALSE(cluster->sim().AddServiceAccountToken(kToken, "halden-system-zarn/policy-warden"));
    std::string kubeconfig = cluster->dir() + "/service-account.kubeconfig";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the operator reads it.
    std::ofstream(kubeconfig) << cluster->sim().KubeconfigForToken(kToken);
    std::string home = cluster->dir() + "/home";
    std::filesystem::create_directories(home);
    op = std::make_unique<OperatorProcess>(
        PW_POLICY_WARDEN_BINARY, std::vector<std::string>{"--kubeconfig", kubeconfig, "--log-level", "debug"}, home);
  }
  // Searches all the output so far, at any log level, so a refusal that a later retry got past
  // still counts.
  bool Refused() { return op->Stderr().find("forbidden") != std::string::npos; }
};

TEST_F(RBACTest, WholeLifeCycleWithTheDeployedPermissions) {
  SetUpCluster();
  // Written before the operator starts, so this call cannot wipe a status the operator has stored
  // there.
  cluster->ApplyConfigMap("policy-settings", {{"setting", "{}"}, {"generation", "1"}});
  StartOperatorAsServiceAccount();

  // Install, webhook, status, settings status.
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().value("Phase", "") == "Applied"; }, 30s));

  // Removal.
  cluster->DeletePolicy("deployments");
  EXPECT_TRUE(Eventually([&] { return cluster->ExistingGatekeeperObjects() == 0; }, 60s))
      << cluster->MissingGatekeeperObjects().size();
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().empty(); }, 30s));

  // Install again, then detach.
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"", "pods"}});
  auto detach = cluster->sim().Create(kDetachConfigs, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                                       {"kind", "DetachConfig"},
                                                       {"metadata", {{"name", "detach"}}},
                                                       {"spec",
                                                        {{"clusterUID", "c-1"},
                                                         {"extensions", {{{"name", "policy-warden"}}}}}}});
  ASSERT_TRUE(detach.ok()) << detach.error().message();
  std::string entry;
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = cluster->sim().Get(kDetachConfigs, "", "detach");
        if (!now.ok() || !(*now).contains("status")) return false;
        for (const kube::Json& e : (*now)["status"].value("extensionStatus", kube::Json::array())) {
          if (e.value("name", "") == "policy-warden") entry = e.value("status", "");
        }
        return entry == "Succeeded";
      },
      60s))
      << "entry: " << entry;
  auto role = cluster->sim().Get({"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "gatekeeper-manager-role");
  ASSERT_TRUE(role.ok());
  // Detaching must leave the role in place but without an owner, or garbage collection could
  // remove it along with that owner. An absent list and an empty one both pass.
  EXPECT_FALSE((*role)["metadata"].contains("ownerReferences") &&
               !(*role)["metadata"]["ownerReferences"].empty());

  // The check has teeth: the same identity may not delete Secrets other than
  // Gatekeeper's.
  auto config = kube::RestConfigFromKubeconfig(cluster->sim().KubeconfigForToken(kToken), "", "");
  ASSERT_TRUE(config.ok());
  auto client = kube::DirectClient::New(*config);
  ASSERT_TRUE(client.ok());
  // The Secret need not exist: authorisation comes before the lookup, so the answer is Forbidden
  // rather than not-found. This refusal goes to the test's client and does not appear in the
  // operator's output checked below.
  kube::Error deleted = (*client)->Delete(ctx, {"", "v1", "Secret"}, "kube-system", "anything");
  EXPECT_TRUE(kube::IsForbidden(deleted)) << deleted.message();

  EXPECT_FALSE(Refused()) << "the operator was refused something; its log is kept";
  // Errors returns error-level records only, so a refusal logged at a lower level fails the line
  // above without showing up here.
  if (Refused()) ADD_FAILURE() << op->Errors().substr(0, 4000);
  StopOperator();
}

}  // namespace
}  // namespace systest
