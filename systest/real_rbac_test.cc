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
#include "warden/controllers/assets/manifests.h"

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

// The manifest's object of `kind` and `name` in `ns`, as JSON.
kube::Json ManifestObject(const std::string& kind, const std::string& ns, const std::string& name) {
  auto objects = warden::assets::DecodeManifests();
  EXPECT_TRUE(objects.ok());
  if (!objects.ok()) return kube::Json();
  for (const kube::Object& o : *objects) {
    if (o.GetKind() == kind && o.GetNamespace() == ns && o.GetName() == name) return o.json();
  }
  ADD_FAILURE() << "the manifest has no " << kind << " " << ns << "/" << name;
  return kube::Json();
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

  // The cluster as the operator's service account sees it.
  std::unique_ptr<ClusterAPI> AsOperator() {
    auto api = ServerAPI(sa_kubeconfig_);
    EXPECT_TRUE(api.ok()) << api.error().message();
    return api.ok() ? std::move(*api) : nullptr;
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

// "escalate" and "bind" are checked inside the API server without a request
// of their own in the audit log; here the real authorizer answers for the
// operator's token directly. Both are granted on Gatekeeper's two roles by
// name only: any other role or binding that grants what the operator does
// not hold is refused, while Gatekeeper's are let through (a role created
// without its rules, which an update naming it then writes, as the operator
// does).
TEST_F(RealRBACTest, EscalateAndBindOnlyOnGatekeepersRoles) {
  std::unique_ptr<ClusterAPI> as_operator = AsOperator();
  ASSERT_TRUE(as_operator);
  const kube::Json lacking = kube::Json::array(
      {{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"delete"}}}});
  const kube::Json held = kube::Json::array(
      {{{"apiGroups", {""}}, {"resources", {"configmaps"}}, {"verbs", {"list"}}}});
  auto role = [](const std::string& kind, const std::string& ns, const std::string& name, const kube::Json& rules) {
    kube::Json meta = {{"name", name}};
    if (!ns.empty()) meta["namespace"] = ns;
    return kube::Json{{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", kind}, {"metadata", meta},
                      {"rules", rules}};
  };
  auto binding = [](const std::string& kind, const std::string& ns, const std::string& name,
                    const std::string& role_kind, const std::string& role_name) {
    kube::Json meta = {{"name", name}};
    if (!ns.empty()) meta["namespace"] = ns;
    return kube::Json{{"apiVersion", "rbac.authorization.k8s.io/v1"},
                      {"kind", kind},
                      {"metadata", meta},
                      {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", role_kind}, {"name", role_name}}},
                      {"subjects", {{{"kind", "ServiceAccount"}, {"name", "default"}, {"namespace", kPlatformNamespace}}}}};
  };
  const std::string not_held = "is attempting to grant RBAC permissions not currently held";

  // What a previous case or run left, gone first (as the administrator).
  for (const auto& [gvr, ns, name] :
       std::vector<std::tuple<kube::GroupVersionResource, std::string, std::string>>{
           {kClusterRoles, "", "not-gatekeeper"},
           {kRoles, kPlatformNamespace, "not-gatekeeper"},
           {kClusterRoleBindings, "", "gatekeeper-manager-rolebinding"},
           {kRoleBindings, "gatekeeper-system", "gatekeeper-manager-rolebinding"},
           {kClusterRoles, "", "gatekeeper-manager-role"},
           {kRoles, "gatekeeper-system", "gatekeeper-manager-role"}}) {
    kube::Error err = cluster->api().Delete(gvr, ns, name);
    ASSERT_TRUE(!err || kube::IsNotFound(err)) << name << ": " << err.message();
  }
  if (!cluster->api().Get(kNamespaces, "", "gatekeeper-system").ok()) {
    auto created = cluster->api().Create(
        kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "gatekeeper-system"}}}});
    ASSERT_TRUE(created.ok()) << created.error().message();
  }

  struct Refused {
    const char* what;
    kube::GroupVersionResource gvr;
    kube::Json obj;
    std::string message;  // a part of the API server's answer
  };
  const Refused refused[] = {
      {"a ClusterRole of another name granting what the operator lacks", kClusterRoles,
       role("ClusterRole", "", "not-gatekeeper", lacking), not_held},
      {"a Role of another name granting what the operator lacks", kRoles,
       role("Role", kPlatformNamespace, "not-gatekeeper", lacking), not_held},
      {"Gatekeeper's ClusterRole created whole: a create names no role on its path", kClusterRoles,
       ManifestObject("ClusterRole", "", "gatekeeper-manager-role"), not_held},
      {"a ClusterRoleBinding to another role", kClusterRoleBindings,
       binding("ClusterRoleBinding", "", "not-gatekeeper", "ClusterRole", "cluster-admin"), not_held},
      {"a RoleBinding to another role", kRoleBindings,
       binding("RoleBinding", kPlatformNamespace, "not-gatekeeper", "ClusterRole", "admin"), not_held},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    auto answer = as_operator->Create(r.gvr, r.obj);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(kube::IsForbidden(answer.error())) << answer.error().message();
    EXPECT_NE(answer.error().message().find(r.message), std::string::npos) << answer.error().message();
  }

  // Another role is no escalation as long as it grants only what the
  // operator holds; its rules cannot be widened later (updates of roles are
  // Gatekeeper's only).
  auto other = as_operator->Create(kClusterRoles, role("ClusterRole", "", "not-gatekeeper", held));
  ASSERT_TRUE(other.ok()) << other.error().message();
  (*other)["rules"] = lacking;
  auto widened = as_operator->Update(kClusterRoles, *other);
  ASSERT_FALSE(widened.ok());
  EXPECT_TRUE(kube::IsForbidden(widened.error())) << widened.error().message();
  EXPECT_NE(widened.error().message().find("cannot update resource \"clusterroles\""), std::string::npos)
      << widened.error().message();
  EXPECT_FALSE(cluster->api().Delete(kClusterRoles, "", "not-gatekeeper"));

  // Gatekeeper's roles: created without rules, the rules written by an
  // update naming the role, then bound.
  for (const auto& [kind, gvr, ns] : std::vector<std::tuple<std::string, kube::GroupVersionResource, std::string>>{
           {"ClusterRole", kClusterRoles, ""}, {"Role", kRoles, "gatekeeper-system"}}) {
    SCOPED_TRACE(kind);
    kube::Json whole = ManifestObject(kind, ns, "gatekeeper-manager-role");
    kube::Json first = whole;
    first["rules"] = kube::Json::array();
    auto created = as_operator->Create(gvr, first);
    ASSERT_TRUE(created.ok()) << created.error().message();
    whole["metadata"]["resourceVersion"] = (*created)["metadata"]["resourceVersion"];
    auto updated = as_operator->Update(gvr, whole);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    EXPECT_EQ((*updated)["rules"], whole["rules"]);
    const std::string binding_kind = kind + "Binding";
    auto bound = as_operator->Create(binding_kind == "RoleBinding" ? kRoleBindings : kClusterRoleBindings,
                                     ManifestObject(binding_kind, ns, "gatekeeper-manager-rolebinding"));
    EXPECT_TRUE(bound.ok()) << bound.error().message();
  }
}

}  // namespace
}  // namespace systest
