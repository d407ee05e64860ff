// The operator under the RBAC objects of deploy/operator on a real control
// plane (scripts/real-cluster.sh run -- starts it around the binary; the
// cases read its admin kubeconfig from KUBECONFIG and its audit log from
// PW_REAL_CLUSTER_AUDIT_LOG). The operator authenticates with a token the
// TokenRequest API issues for its service account, so the real RBAC
// authorizer decides every request it makes.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/rest/rest_client.h"
#include "systest/rbac_usage.h"
#include "systest/service_account.h"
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
    // managing Gatekeeper; its policies would add their targets.
    kube::Error gone = cluster->api().Delete(kDetachConfigs, "", "detach");
    ASSERT_TRUE(!gone || kube::IsNotFound(gone)) << gone.message();
    auto policies = cluster->api().List(kOpaPolicies, "");
    ASSERT_TRUE(policies.ok()) << policies.error().message();
    for (const kube::Json& p : *policies) cluster->DeletePolicy(p["metadata"].value("name", ""));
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
    kube::Result<AdminServer> admin = OpenAdminServer(admin_kubeconfig_);
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_client_ = admin->client;
    sa_kubeconfig_ = cluster->dir() + "/service-account.kubeconfig";
    kube::Error written = WriteOperatorKubeconfig(*admin, sa_kubeconfig_);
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

  // Whether the real authorizer now lets the operator make the request of
  // `verb` on `resource` ("name/subresource" form for a subresource) of
  // `group`, object `name` in `ns`; asked with a SubjectAccessReview.
  bool OperatorMay(const std::string& verb, const std::string& group, const std::string& resource,
                   const std::string& ns, const std::string& name) {
    const size_t slash = resource.find('/');
    kube::Json attributes = {{"verb", verb}, {"group", group}, {"resource", resource.substr(0, slash)},
                             {"namespace", ns}, {"name", name}};
    if (slash != std::string::npos) attributes["subresource"] = resource.substr(slash + 1);
    kube::RestRequest req;
    req.method = "POST";
    req.path = "/apis/authorization.k8s.io/v1/subjectaccessreviews";
    req.body = kube::Json{{"apiVersion", "authorization.k8s.io/v1"},
                          {"kind", "SubjectAccessReview"},
                          {"spec",
                           {{"user", kOperatorUser},
                            {"groups", {"system:serviceaccounts", "system:serviceaccounts:halden-system-zarn",
                                        "system:authenticated"}},
                            {"resourceAttributes", attributes}}}}
                   .dump();
    req.info.resource = {"authorization.k8s.io", "subjectaccessreviews"};
    auto answer = admin_client_->DoJSON(req);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() && (*answer)["status"].value("allowed", false);
  }

  // How many records of the operator's log carry `text` in some string
  // field (the API server's message sits in "error").
  int LogMentions(const std::string& text) {
    int n = 0;
    for (const kube::Json& r : op->Records()) {
      for (const auto& [key, value] : r.items()) {
        if (value.is_string() && value.get<std::string>().find(text) != std::string::npos) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  std::string admin_kubeconfig_;
  std::string sa_kubeconfig_;
  std::shared_ptr<kube::RestClient> admin_client_;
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
                      {"roleRef",
                       {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", role_kind}, {"name", role_name}}},
                      {"subjects",
                       {{{"kind", "ServiceAccount"}, {"name", "default"}, {"namespace", kPlatformNamespace}}}}};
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
    // As the operator would have it, so that a later operator takes it on.
    auto created = cluster->api().Create(kNamespaces, ManifestObject("Namespace", "", "gatekeeper-system"));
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

// A change the test makes so that the operator needs one right: the request
// it then makes, what the change is, and when the operator has undone it.
struct Need {
  std::string verb;
  std::string group;
  std::string resource;
  std::string ns;
  std::string name;
  std::function<void(ClusterAPI&)> make;
  std::function<bool(ClusterAPI&)> undone;
  // What the operator's log says of the refusal; empty: the API server's
  // "cannot <verb> resource "<resource>"".
  std::string refusal = "";
};

// Reads, changes and writes back an object as the administrator. A conflict
// reads again; so does a refusal because a Gatekeeper webhook could not be
// called (its certificate rotator writes the CA into a webhook configuration
// only after the operator has created it).
void Edit(ClusterAPI& api, const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name,
          const std::function<void(kube::Json&)>& change) {
  std::string last;
  bool done = Eventually(
      [&] {
        auto live = api.Get(gvr, ns, name);
        if (!live.ok()) {
          last = live.error().message();
          return false;
        }
        change(*live);
        auto updated = api.Update(gvr, *live);
        if (updated.ok()) return true;
        last = updated.error().message();
        if (!kube::IsConflict(updated.error()) && last.find("failed calling webhook") == std::string::npos) {
          ADD_FAILURE() << name << ": " << last;
          return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(done) << name << ": not written within a minute: " << last;
}

// The label every Gatekeeper object carries as "yes": set to "drifted", the
// object differs from the desired one for every mutator that compares labels.
Need LabelDrift(const std::string& verb, const std::string& group, const std::string& version,
                const std::string& resource, const std::string& ns, const std::string& name) {
  const kube::GroupVersionResource gvr{group, version, resource};
  return {verb, group, resource, ns, name,
          [=](ClusterAPI& api) {
            Edit(api, gvr, ns, name,
                 [](kube::Json& o) { o["metadata"]["labels"]["gatekeeper.sh/system"] = "drifted"; });
          },
          [=](ClusterAPI& api) {
            auto live = api.Get(gvr, ns, name);
            return live.ok() &&
                   (*live)["metadata"].value("labels", kube::Json::object()).value("gatekeeper.sh/system", "") == "yes";
          }};
}

// The object deleted: the operator creates it again.
Need Deleted(const std::string& group, const std::string& version, const std::string& resource,
             const std::string& ns, const std::string& name) {
  const kube::GroupVersionResource gvr{group, version, resource};
  return {"create", group, resource, ns, "",
          [=](ClusterAPI& api) {
            kube::Error err = api.Delete(gvr, ns, name);
            EXPECT_FALSE(err) << name << ": " << err.message();
            // Gone for good (a definition waits for its finalizer) before the
            // operator is to create it.
            EXPECT_TRUE(Eventually([&] { return kube::IsNotFound(api.Get(gvr, ns, name).error()); }, 60s)) << name;
          },
          [=](ClusterAPI& api) { return api.Get(gvr, ns, name).ok(); }};
}

// The needs by which each write rule of deploy/operator is taken away in
// turn, the detach last (it ends the operator's management).
std::vector<Need> WriteNeeds() {
  const std::string gk = "gatekeeper-system";
  const std::string rbac = "rbac.authorization.k8s.io";
  const std::string admission = "admissionregistration.k8s.io";
  const std::string crds = "apiextensions.k8s.io";
  std::vector<Need> needs = {
      Deleted("", "v1", "services", gk, "gatekeeper-webhook-service"),
      Deleted("apps", "v1", "deployments", gk, "gatekeeper-audit"),
      Deleted("policy", "v1", "poddisruptionbudgets", gk, "gatekeeper-controller-manager"),
      Deleted(rbac, "v1", "clusterrolebindings", "", "gatekeeper-manager-rolebinding"),
      Deleted(admission, "v1", "mutatingwebhookconfigurations", "", "gatekeeper-mutating-webhook-configuration"),
      Deleted(crds, "v1", "customresourcedefinitions", "", "providers.externaldata.gatekeeper.sh"),
      LabelDrift("update", "", "v1", "namespaces", "", gk),
      LabelDrift("update", "", "v1", "resourcequotas", gk, "gatekeeper-critical-pods"),
      LabelDrift("update", "", "v1", "secrets", gk, "gatekeeper-webhook-server-cert"),
      LabelDrift("update", "", "v1", "serviceaccounts", gk, "gatekeeper-admin"),
      LabelDrift("update", "", "v1", "services", gk, "gatekeeper-webhook-service"),
      LabelDrift("update", "policy", "v1", "poddisruptionbudgets", gk, "gatekeeper-controller-manager"),
      LabelDrift("update", rbac, "v1", "clusterrolebindings", "", "gatekeeper-manager-rolebinding"),
      LabelDrift("update", rbac, "v1", "clusterroles", "", "gatekeeper-manager-role"),
      LabelDrift("update", crds, "v1", "customresourcedefinitions", "", "providers.externaldata.gatekeeper.sh"),
  };
  // A deployment differs by its hash annotation, a webhook configuration by
  // its webhooks.
  needs.push_back({"update", "apps", "deployments", gk, "gatekeeper-audit",
                   [=](ClusterAPI& api) {
                     Edit(api, kDeployments, gk, "gatekeeper-audit",
                          [](kube::Json& o) { o["metadata"]["annotations"]["zarn.halden.io/hash"] = "drifted"; });
                   },
                   [=](ClusterAPI& api) {
                     auto live = api.Get(kDeployments, gk, "gatekeeper-audit");
                     return live.ok() &&
                            (*live)["metadata"]["annotations"].value("zarn.halden.io/hash", "") != "drifted";
                   }});
  for (const char* resource : {"mutatingwebhookconfigurations", "validatingwebhookconfigurations"}) {
    const kube::GroupVersionResource gvr{admission, "v1", resource};
    const std::string name = std::string(resource) == "mutatingwebhookconfigurations"
                                 ? "gatekeeper-mutating-webhook-configuration"
                                 : "gatekeeper-validating-webhook-configuration";
    needs.push_back({"update", admission, resource, "", name,
                     [=](ClusterAPI& api) {
                       Edit(api, gvr, "", name, [](kube::Json& o) { o["webhooks"] = kube::Json::array(); });
                     },
                     [=](ClusterAPI& api) {
                       auto live = api.Get(gvr, "", name);
                       return live.ok() && !live->value("webhooks", kube::Json::array()).empty();
                     }});
  }
  // The exemption label of a system namespace.
  needs.push_back({"update", "", "namespaces", "", "kube-system",
                   [](ClusterAPI& api) {
                     Edit(api, kNamespaces, "", "kube-system",
                          [](kube::Json& o) { o["metadata"]["labels"].erase("admission.gatekeeper.sh/ignore"); });
                   },
                   [](ClusterAPI& api) {
                     auto live = api.Get(kNamespaces, "", "kube-system");
                     const kube::Json labels = live.ok() ? (*live)["metadata"].value("labels", kube::Json::object())
                                                         : kube::Json::object();
                     return labels.contains("admission.gatekeeper.sh/ignore");
                   }});
  // The platform's objects: a new generation of the settings (the operator
  // records it in the status), and a status taken out of the
  // ExtensionIntegration (the operator writes it back).
  needs.push_back({"update", "", "configmaps", kPlatformNamespace, "policy-settings",
                   [](ClusterAPI& api) {
                     Edit(api, kConfigMaps, kPlatformNamespace, "policy-settings", [](kube::Json& o) {
                       const int generation = std::stoi(o["data"].value("generation", "1")) + 1;
                       o["data"]["generation"] = std::to_string(generation);
                       o["data"]["setting"] = "{}";
                     });
                   },
                   [](ClusterAPI& api) {
                     auto live = api.Get(kConfigMaps, kPlatformNamespace, "policy-settings");
                     if (!live.ok()) return false;
                     kube::Json status = kube::Json::parse((*live)["data"].value("status", ""), nullptr, false);
                     return !status.is_discarded() && status.is_object() && status.contains("policy-warden") &&
                            status["policy-warden"].value("ObservedGeneration", kube::Json()) ==
                                kube::Json(std::stoi((*live)["data"].value("generation", "0")));
                   },
                   // The settings store reports a failed write without its
                   // cause (warden/settingstatus/status.h).
                   "unable to update config map for setting: policy-settings"});
  needs.push_back({"update", "clusters.zarn.halden.io", "extensionintegrations", kPlatformNamespace, "policy-warden",
                   [](ClusterAPI& api) {
                     Edit(api, kExtensionIntegrations, kPlatformNamespace, "policy-warden",
                          [](kube::Json& o) { o.erase("status"); });
                   },
                   [](ClusterAPI& api) {
                     auto live = api.Get(kExtensionIntegrations, kPlatformNamespace, "policy-warden");
                     return live.ok() && (*live).contains("status");
                   }});
  // The detach: its status entry.
  needs.push_back({"update", "intents.zarn.halden.io", "detachconfigs/status", "", "detach",
                   [](ClusterAPI& api) {
                     auto detach = api.Create(kDetachConfigs, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                                               {"kind", "DetachConfig"},
                                                               {"metadata", {{"name", "detach"}}},
                                                               {"spec",
                                                                {{"clusterUID", "c-1"},
                                                                 {"extensions", {{{"name", "policy-warden"}}}}}}});
                     EXPECT_TRUE(detach.ok()) << detach.error().message();
                   },
                   [](ClusterAPI& api) {
                     auto now = api.Get(kDetachConfigs, "", "detach");
                     if (!now.ok()) return false;
                     for (const kube::Json& e : (*now).value("status", kube::Json::object())
                                                    .value("extensionStatus", kube::Json::array())) {
                       if (e.value("name", "") == "policy-warden") return e.value("status", "") == "Succeeded";
                     }
                     return false;
                   }});
  return needs;
}

// True for a rule that only reads.
bool ReadsOnly(const kube::Json& rule) {
  for (const kube::Json& v : rule.value("verbs", kube::Json::array())) {
    if (v != "get" && v != "list" && v != "watch") return false;
  }
  return true;
}

bool Mentions(const kube::Json& list, const std::string& item) {
  return std::find(list.begin(), list.end(), kube::Json(item)) != list.end();
}

// Whether `rule` grants what `need` asks for.
bool Covers(const kube::Json& rule, const Need& need) {
  const kube::Json names = rule.value("resourceNames", kube::Json::array());
  return Mentions(rule.value("apiGroups", kube::Json::array()), need.group) &&
         Mentions(rule.value("resources", kube::Json::array()), need.resource) &&
         Mentions(rule.value("verbs", kube::Json::array()), need.verb) &&
         (names.empty() || Mentions(names, need.name));
}

// Each rule of the deployed roles taken away in turn from a running operator:
// it logs the API server's refusal, which names the verb and the resource,
// and once the rule is back it recovers.
//
// A rule that only reads is taken away before the operator starts: the
// cache lists and watches each kind once at start-up, and an open watch is
// not authorized again (it ends after 5 to 10 minutes), so a running
// operator would not notice. All of them go at once, and the operator
// syncs its caches once they are back. The rule that lets it list
// DetachConfigs is taken away from a process of its own: the start-up
// detach check stops the operator at once without it. Not driven here: pod
// security policies (not served from v1.25 on) and the ExtensionIntegration's
// status subresource (the definition this case runs with has none; the
// life-cycle case switches to the form with one and measures its use);
// "delete" shares its rule with "update" everywhere, so taking the rule away
// is shown by the update; removal itself is the life-cycle case's.
TEST_F(RealRBACTest, EachRuleTakenAwayIsNamedThenRecovered) {
  std::vector<kube::Json> docs = DeployDocuments("rbac.yaml");
  auto role_of = [&](const std::string& kind) -> kube::Json& {
    for (kube::Json& d : docs) {
      if (d.value("kind", "") == kind) return d;
    }
    ADD_FAILURE() << "rbac.yaml has no " << kind;
    static kube::Json none;
    return none;
  };
  const kube::Json deployed_cluster_role = role_of("ClusterRole");
  const kube::Json deployed_role = role_of("Role");
  auto write_roles = [&](const kube::Json& cluster_role, const kube::Json& role) {
    kube::Error err = CreateOrReplace(cluster->api(), kClusterRoles, cluster_role);
    EXPECT_FALSE(err) << err.message();
    err = CreateOrReplace(cluster->api(), kRoles, role);
    EXPECT_FALSE(err) << err.message();
  };
  auto without = [](kube::Json doc, const std::function<bool(const kube::Json&)>& drop) {
    kube::Json kept = kube::Json::array();
    for (const kube::Json& r : doc["rules"]) {
      if (!drop(r)) kept.push_back(r);
    }
    doc["rules"] = kept;
    return doc;
  };
  auto lists_detach_configs = [](const kube::Json& r) {
    return ReadsOnly(r) && Mentions(r.value("resources", kube::Json::array()), "detachconfigs");
  };
  const std::string settings_generation = "1";
  cluster->ApplyConfigMap("policy-settings", {{"setting", "{}"}, {"generation", settings_generation}});
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  const std::set<Target> targets = {{"apps", "deployments"}};

  // Without the DetachConfig list, the start-up check stops the operator.
  write_roles(without(deployed_cluster_role, lists_detach_configs), deployed_role);
  ASSERT_TRUE(Eventually([&] { return !OperatorMay("list", "intents.zarn.halden.io", "detachconfigs", "", ""); }, 30s));
  StartOperatorAsServiceAccount();
  EXPECT_NE(op->Wait(60s), 0) << "the operator kept running without the right to list DetachConfigs";
  EXPECT_GT(LogMentions("cannot list resource \"detachconfigs\""), 0) << op->Stderr().substr(0, 4000);

  // Without any other read rule, every cache that needs one names it.
  auto other_reads = [&](const kube::Json& r) { return ReadsOnly(r) && !lists_detach_configs(r); };
  write_roles(without(deployed_cluster_role, other_reads), without(deployed_role, ReadsOnly));
  ASSERT_TRUE(Eventually([&] { return !OperatorMay("list", "apps", "deployments", "gatekeeper-system", ""); }, 30s));
  ASSERT_TRUE(Eventually(
      [&] { return !OperatorMay("list", "clusters.zarn.halden.io", "extensions", kPlatformNamespace, ""); }, 30s));
  StartOperatorAsServiceAccount();
  std::vector<std::string> read_resources;
  for (const kube::Json* doc : {&deployed_cluster_role, &deployed_role}) {
    for (const kube::Json& r : (*doc)["rules"]) {
      if (!ReadsOnly(r) || lists_detach_configs(r)) continue;
      for (const kube::Json& res : r["resources"]) {
        if (res != "podsecuritypolicies") read_resources.push_back(res.get<std::string>());
      }
    }
  }
  for (const std::string& res : read_resources) {
    SCOPED_TRACE(res);
    EXPECT_TRUE(op->WaitRecord("failed to list", 30s));
    EXPECT_TRUE(Eventually([&] { return LogMentions("cannot list resource \"" + res + "\"") > 0; }, 60s));
  }
  write_roles(deployed_cluster_role, deployed_role);
  ExpectConverged(targets, 180s);
  ASSERT_TRUE(op->Running()) << op->Errors().substr(0, 4000);

  // Each write rule in turn, on the same operator.
  int touch = 0;
  auto touch_policy = [&] {
    // A new generation of the policy (the same targets): a reconcile.
    kube::Json policy = kube::Json::parse(PlatformCluster::PolicyFor("apps", {"Deployment"}));
    policy["revision"] = ++touch;
    cluster->ApplyPolicy("deployments", policy.dump());
  };
  std::set<std::pair<std::string, size_t>> covered;
  for (const Need& need : WriteNeeds()) {
    const std::string what = need.verb + " " + need.resource + " " + need.name;
    SCOPED_TRACE(what);
    const bool in_role = need.ns == kPlatformNamespace && deployed_role["rules"].size() > 0 &&
                         std::any_of(deployed_role["rules"].begin(), deployed_role["rules"].end(),
                                     [&](const kube::Json& r) { return Covers(r, need); });
    const kube::Json& deployed = in_role ? deployed_role : deployed_cluster_role;
    size_t index = 0;
    for (; index < deployed["rules"].size(); ++index) {
      if (Covers(deployed["rules"][index], need)) break;
    }
    ASSERT_LT(index, deployed["rules"].size()) << "no deployed rule grants " << what;
    covered.insert({deployed.value("kind", ""), index});
    kube::Json narrowed = deployed;
    narrowed["rules"].erase(index);
    write_roles(in_role ? deployed_cluster_role : narrowed, in_role ? narrowed : deployed_role);
    ASSERT_TRUE(
        Eventually([&] { return !OperatorMay(need.verb, need.group, need.resource, need.ns, need.name); }, 30s));

    const std::string refusal =
        need.refusal.empty() ? "cannot " + need.verb + " resource \"" + need.resource + "\"" : need.refusal;
    const int before = LogMentions(refusal);
    need.make(cluster->api());
    touch_policy();
    EXPECT_TRUE(Eventually([&] { return LogMentions(refusal) > before; }, 60s))
        << "no refusal naming " << refusal << " in the operator's log";

    write_roles(deployed_cluster_role, deployed_role);
    ASSERT_TRUE(Eventually([&] { return OperatorMay(need.verb, need.group, need.resource, need.ns, need.name); }, 30s));
    touch_policy();
    EXPECT_TRUE(Eventually([&] { return need.undone(cluster->api()); }, 120s)) << "not recovered";
    if (need.resource != "detachconfigs/status") ExpectConverged(targets, 120s);
    ASSERT_TRUE(op->Running()) << op->Errors().substr(0, 4000);
  }

  // Every write rule was taken away once but for those said above.
  for (const kube::Json* doc : {&deployed_cluster_role, &deployed_role}) {
    const kube::Json& rules = (*doc)["rules"];
    for (size_t i = 0; i < rules.size(); ++i) {
      const kube::Json& r = rules[i];
      const kube::Json resources = r.value("resources", kube::Json::array());
      const bool elsewhere = ReadsOnly(r) || Mentions(resources, "extensionintegrations/status") ||
                             (resources.size() == 1 && resources[0] == "podsecuritypolicies");
      EXPECT_TRUE(elsewhere || covered.count({doc->value("kind", ""), i}) > 0)
          << doc->value("kind", "") << " rule " << i << " was never taken away: " << r.dump();
    }
  }
  StopOperator();
}

}  // namespace
}  // namespace systest
