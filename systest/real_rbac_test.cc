// The operator under the RBAC objects of deploy/operator on a real control
// plane (scripts/real-cluster.sh run -- starts it around the binary; the
// cases read its admin kubeconfig from KUBECONFIG and its audit log from
// PW_REAL_CLUSTER_AUDIT_LOG). The operator authenticates with a token the
// TokenRequest API issues for its service account, so the real RBAC
// authorizer decides every request it makes.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/rest/rest_client.h"
#include "systest/rbac_usage.h"
#include "systest/system_fixture.h"
#include "tools/kubesim/kubeconfig.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlatformNamespace = "halden-system-zarn";
constexpr const char* kServiceAccount = "policy-warden";
constexpr const char* kOperatorUser = "system:serviceaccount:halden-system-zarn:policy-warden";

const kube::GroupVersionResource kServiceAccounts{"", "v1", "serviceaccounts"};
const kube::GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
const kube::GroupVersionResource kClusterRoleBindings{"rbac.authorization.k8s.io", "v1", "clusterrolebindings"};
const kube::GroupVersionResource kRoles{"rbac.authorization.k8s.io", "v1", "roles"};
const kube::GroupVersionResource kRoleBindings{"rbac.authorization.k8s.io", "v1", "rolebindings"};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The resource of the deploy/operator kinds.
kube::GroupVersionResource ResourceOf(const std::string& kind) {
  if (kind == "ServiceAccount") return kServiceAccounts;
  if (kind == "ClusterRole") return kClusterRoles;
  if (kind == "ClusterRoleBinding") return kClusterRoleBindings;
  if (kind == "Role") return kRoles;
  if (kind == "RoleBinding") return kRoleBindings;
  return {};
}

// The documents of deploy/operator/<file>.
std::vector<kube::Json> DeployDocuments(const std::string& file) {
  auto docs = kube::DecodeYAMLDocuments(ReadText(std::string(PW_SOURCE_DIR) + "/deploy/operator/" + file));
  EXPECT_TRUE(docs.ok()) << file << ": " << docs.error().message();
  return docs.ok() ? *docs : std::vector<kube::Json>{};
}

// Creates `obj`, or replaces the live object of its name.
kube::Error CreateOrReplace(ClusterAPI& api, const kube::GroupVersionResource& gvr, kube::Json obj) {
  const std::string ns = obj["metadata"].value("namespace", "");
  const std::string name = obj["metadata"].value("name", "");
  auto live = api.Get(gvr, ns, name);
  if (live.ok()) {
    obj["metadata"]["resourceVersion"] = (*live)["metadata"]["resourceVersion"];
    auto updated = api.Update(gvr, obj);
    return updated.ok() ? kube::Error() : updated.error();
  }
  auto created = api.Create(gvr, obj);
  return created.ok() ? kube::Error() : created.error();
}

// Why a grant that no audited request used is kept, or "" when nothing
// excuses it.
std::string Unmeasured(const Grant& grant, const std::vector<Grant>& grants) {
  if (grant.resource == "podsecuritypolicies") {
    return "served only below v1.25 (this control plane is v1.36); deploy/rbac_kubesim_test.cc drives it";
  }
  if (grant.verb == "escalate" || grant.verb == "bind") {
    return "checked inside the RBAC registry, with no request of its own; EscalateAndBindOnlyOnGatekeepersRoles";
  }
  if (grant.verb == "get") {
    // The operator reads from the server, not its cache, only an object its
    // own last write left newer than the cache shows: whether that happens
    // is a matter of timing. So "get" is kept only where the same role also
    // lets the operator write that kind.
    for (const Grant& g : grants) {
      if (g.role == grant.role && g.group == grant.group && g.resource == grant.resource &&
          (g.verb == "create" || g.verb == "update" || g.verb == "delete")) {
        return "read from the server when the cache lags behind the operator's own write";
      }
    }
  }
  return "";
}

class RealRBACTest : public SystemTest {
 protected:
  void SetUp() override {
    const char* kubeconfig = std::getenv("KUBECONFIG");
    ASSERT_TRUE(kubeconfig != nullptr && *kubeconfig != '\0')
        << "these cases run inside scripts/real-cluster.sh run --, which sets KUBECONFIG";
    admin_kubeconfig_ = kubeconfig;
    cluster = std::make_unique<PlatformCluster>(admin_kubeconfig_);
    ASSERT_FALSE(HasFailure());
    ApplyDeployedRBAC();
    ASSERT_FALSE(HasFailure());
    // A DetachConfig an earlier case left would keep the operator from
    // managing Gatekeeper.
    kube::Error gone = cluster->api().Delete(kDetachConfigs, "", "detach");
    ASSERT_TRUE(!gone || kube::IsNotFound(gone)) << gone.message();
    WriteServiceAccountKubeconfig();
  }

  // The ServiceAccount, roles and bindings of deploy/operator, as the files
  // have them.
  void ApplyDeployedRBAC() {
    for (const char* file : {"service-account.yaml", "rbac.yaml"}) {
      for (const kube::Json& doc : DeployDocuments(file)) {
        const std::string kind = doc.value("kind", "");
        kube::GroupVersionResource gvr = ResourceOf(kind);
        ASSERT_FALSE(gvr.resource.empty()) << file << ": unexpected kind " << kind;
        kube::Error err = CreateOrReplace(cluster->api(), gvr, doc);
        EXPECT_FALSE(err) << kind << " " << doc["metadata"].value("name", "") << ": " << err.message();
      }
    }
  }

  // Asks the TokenRequest API for a token of the operator's service account
  // and writes a kubeconfig holding it with the admin kubeconfig's server and
  // CA. The token is never printed.
  void WriteServiceAccountKubeconfig() {
    auto text = kube::ReadFile(admin_kubeconfig_);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const std::string dir = admin_kubeconfig_.substr(0, admin_kubeconfig_.find_last_of('/') + 1);
    auto admin = kube::RestConfigFromKubeconfig(*text, "", dir);
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    auto client = kube::RestClient::New(*admin);
    ASSERT_TRUE(client.ok()) << client.error().message();
    kube::RestRequest req;
    req.method = "POST";
    req.path = std::string("/api/v1/namespaces/") + kPlatformNamespace + "/serviceaccounts/" + kServiceAccount +
               "/token";
    req.body = kube::Json{{"apiVersion", "authentication.k8s.io/v1"},
                          {"kind", "TokenRequest"},
                          {"spec", {{"expirationSeconds", 7200}}}}
                   .dump();
    req.info.resource = {"", "serviceaccounts"};
    req.info.name = kServiceAccount;
    auto answer = (*client)->DoJSON(req);
    ASSERT_TRUE(answer.ok()) << "TokenRequest: " << answer.error().message();
    const std::string token = (*answer)["status"].value("token", "");
    ASSERT_FALSE(token.empty()) << "TokenRequest answered without a token";
    kubesim::KubeconfigParams params;
    params.server = admin->host;
    params.ca_pem = admin->ca_pem;
    params.token = token;
    params.name = "policy-warden";
    sa_kubeconfig_ = cluster->dir() + "/service-account.kubeconfig";
    kube::Error written = kubesim::WriteKubeconfig(sa_kubeconfig_, params);
    ASSERT_FALSE(written) << written.message();
  }

  // Starts policy-warden as its service account.
  void StartOperatorAsServiceAccount() {
    std::string home = cluster->dir() + "/home";
    std::filesystem::create_directories(home);
    op = std::make_unique<OperatorProcess>(
        PW_POLICY_WARDEN_BINARY, std::vector<std::string>{"--kubeconfig", sa_kubeconfig_, "--log-level", "debug"},
        home);
  }

  // The records of the operator's log that mention a refusal.
  std::string Refusals() {
    std::string out;
    std::istringstream in(op->Stderr());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("forbidden") != std::string::npos) out += line.substr(0, 1000) + "\n";
    }
    return out;
  }

  // Creates the DetachConfig "detach" naming the operator and waits for its
  // entry to read "Succeeded".
  void DetachAndWait() {
    auto detach = cluster->api().Create(kDetachConfigs, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                                         {"kind", "DetachConfig"},
                                                         {"metadata", {{"name", "detach"}}},
                                                         {"spec",
                                                          {{"clusterUID", "c-1"},
                                                           {"extensions", {{{"name", "policy-warden"}}}}}}});
    ASSERT_TRUE(detach.ok()) << detach.error().message();
    std::string entry;
    EXPECT_TRUE(Eventually(
        [&] {
          auto now = cluster->api().Get(kDetachConfigs, "", "detach");
          if (!now.ok() || !(*now).contains("status")) return false;
          for (const kube::Json& e : (*now)["status"].value("extensionStatus", kube::Json::array())) {
            if (e.value("name", "") == "policy-warden") entry = e.value("status", "");
          }
          return entry == "Succeeded";
        },
        120s))
        << "entry: " << entry;
  }

  // Waits until the last policy's removal has taken every Gatekeeper object,
  // the namespace last (through the namespace controller).
  void ExpectRemoved() {
    bool removed = Eventually(
        [&] {
          auto ns = cluster->api().Get(kNamespaces, "", "gatekeeper-system");
          return !ns.ok() && kube::IsNotFound(ns.error()) && cluster->ExistingGatekeeperObjects() == 0;
        },
        240s);
    EXPECT_TRUE(removed) << cluster->ExistingGatekeeperObjects() << " Gatekeeper objects left";
  }

  // Replaces the ExtensionIntegration definition with its variant that has
  // a status subresource, and waits until the server serves it so.
  void UseIntegrationStatusSubresource() {
    auto decoded = kube::DecodeYAML(ReadText(std::string(PW_SOURCE_DIR) + "/deploy/crds/variants/" +
                                             "clusters.zarn.halden.io_extensionintegrations_status.yaml"));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    kube::Error err = CreateOrReplace(cluster->api(), kCRDs, *decoded);
    ASSERT_FALSE(err) << err.message();
    const std::string name = (*decoded)["metadata"].value("name", "");
    EXPECT_TRUE(Eventually(
        [&] {
          auto now = cluster->api().Get(kCRDs, "", name);
          if (!now.ok()) return false;
          for (const kube::Json& c : (*now)["status"].value("conditions", kube::Json::array())) {
            if (c.value("type", "") == "Established" && c.value("status", "") == "True") return true;
          }
          return false;
        },
        60s));
  }

  static std::string AuditLog() {
    const char* path = std::getenv("PW_REAL_CLUSTER_AUDIT_LOG");
    return path == nullptr ? "" : path;
  }

  std::string admin_kubeconfig_;
  std::string sa_kubeconfig_;
};

// Install, settings status, removal of the last policy, install again and
// detach, all with the deployed rights and never refused.
TEST_F(RealRBACTest, LifeCycleWithTheDeployedRights) {
  cluster->ApplyConfigMap("policy-settings", {{"setting", "{}"}, {"generation", "1"}});
  StartOperatorAsServiceAccount();

  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}}, 180s);
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().value("Phase", "") == "Applied"; }, 60s))
      << cluster->SettingsStatus().dump();

  cluster->DeletePolicy("deployments");
  ExpectRemoved();
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().empty(); }, 60s));

  // The platform's other form of the ExtensionIntegration definition, with a
  // status subresource: the second installation writes its status there.
  UseIntegrationStatusSubresource();
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"", "pods"}}, 180s);
  DetachAndWait();
  auto role = cluster->api().Get(kClusterRoles, "", "gatekeeper-manager-role");
  ASSERT_TRUE(role.ok()) << role.error().message();
  EXPECT_TRUE((*role)["metadata"].value("ownerReferences", kube::Json::array()).empty())
      << (*role)["metadata"].dump();

  EXPECT_EQ(Refusals(), "");
  StopOperator();

  // Least privilege as measured: every grant was used by some request of
  // this life cycle, but for those the audit log cannot show here.
  auto audited = ReadAuditLog(AuditLog(), kOperatorUser);
  ASSERT_TRUE(audited.ok()) << audited.error().message();
  std::vector<Grant> grants = GrantsOf(DeployDocuments("rbac.yaml"));
  std::cout << UsageTable(*audited, grants);
  std::cout << "Why the unused grants stay:\n";
  for (const Grant& unused : UnusedGrants(*audited, grants)) {
    const std::string why = Unmeasured(unused, grants);
    EXPECT_NE(why, "") << "granted and never used: " << unused.Describe();
    std::cout << "  " << unused.Describe() << ": " << why << "\n";
  }
}

}  // namespace
}  // namespace systest
