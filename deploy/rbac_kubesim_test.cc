// The deployment files against kubesim with RBAC: the operator's service
// account, bound by deploy/operator/rbac.yaml, makes every kind of request the
// operator makes in its life cycle (start-up, cache, install of the whole
// embedded Gatekeeper manifest, exempt namespaces, steady-state updates,
// status, detach, removal) without a forbidden answer; taking away any single
// verb of any rule makes some request of that life cycle forbidden, so the
// files grant nothing the operator does not use. The Deployment is checked
// for its hardening and probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "kube/client/direct_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/core/format.h"
#include "kube/core/yaml.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/assets/manifests.h"

namespace {

using kube::GroupVersionKind;
using kube::Json;
using kube::Object;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// Root of the paths below, so the tests load the deployment files of the source tree itself.
const std::string kSource = PW_SOURCE_DIR;
// Cluster registers this token for the operator's service account and RunLifeCycle presents it;
// both must use the same value, or the requests would not be judged by the deployed roles.
constexpr const char* kToken = "policy-warden-token";
constexpr const char* kPlatformNamespace = "halden-system-zarn";
constexpr const char* kGatekeeperNamespace = "gatekeeper-system";

const GroupVersionKind kNamespace{"", "v1", "Namespace"};
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kOpaPolicy{"intents.zarn.halden.io", "v1alpha1", "OpaPolicy"};
const GroupVersionKind kDetachConfig{"intents.zarn.halden.io", "v1alpha1", "DetachConfig"};
const GroupVersionKind kExtension{"clusters.zarn.halden.io", "v1alpha1", "Extension"};
const GroupVersionKind kExtensionIntegration{"clusters.zarn.halden.io", "v1alpha1", "ExtensionIntegration"};

// A cluster the life cycle runs in.
struct ClusterKind {
  std::string name;
  std::string version;              // the server's version: below v1.25 pod security policies exist
  bool integration_status = false;  // ExtensionIntegration with a status subresource
};

// The two clusters lie on either side of v1.25 and use different definitions of
// ExtensionIntegration. A grant for pod security policies or for the integration's status
// subresource is needed in the second one only, which is why EveryGrantIsUsed tries both before it
// calls a grant unused.
const ClusterKind kClusters[] = {
    {"Current", "v1.27.3", false},
    {"OlderWithStatusSubresource", "v1.24.17", true},
};

// A file that can't be opened gives an empty string and no error, so callers have to check what
// they decode from it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A change of the deployed rules: `edit` rewrites the rules of the role
// named `role_kind` ("ClusterRole" or "Role").
struct RuleEdit {
  std::string role_kind;
  // Gets the role's rules array by reference and changes it in place; Start then writes the whole
  // role back.
  std::function<void(Json& rules)> edit;
};

// kubesim holding what the platform provides (its definitions, namespace,
// Extension, ExtensionIntegration, ConfigMaps, an OpaPolicy and a
// DetachConfig) and deploy/operator, with the operator's token registered
// for its service account.
class Cluster {
 public:
  explicit Cluster(const ClusterKind& kind) : kind_(kind) {
    kubesim::Options o;
    o.version = kind.version;
    // The value has the form "namespace/name" and must name the service account that the role
    // bindings in deploy/operator refer to.
    o.service_account_tokens[kToken] = std::string(kPlatformNamespace) + "/policy-warden";
    o.namespace_termination = std::chrono::milliseconds(0);
    sim_ = std::make_unique<kubesim::Simulator>(o);
  }

  // Empty on success, else what failed.
  std::string Start(const RuleEdit* edit) {
    // The order of the set-up matters: the namespace comes before the objects placed in it, the
    // definitions before the custom objects of their kinds, and the edit of the roles before the
    // operator sends its first request.
    auto created = sim_->Create({"", "v1", "namespaces"}, {{"metadata", {{"name", kPlatformNamespace}}}});
    if (!created.ok()) return created.error().message();
    std::string crds = kSource + "/deploy/crds/";
    std::vector<std::string> load = {crds + "intents.zarn.halden.io_opapolicies.yaml",
                                     crds + "intents.zarn.halden.io_detachconfigs.yaml",
                                     crds + "clusters.zarn.halden.io_extensions.yaml",
                                     kind_.integration_status
                                         ? crds + "variants/clusters.zarn.halden.io_extensionintegrations_status.yaml"
                                         : crds + "clusters.zarn.halden.io_extensionintegrations.yaml",
                                     kSource + "/deploy/operator"};
    if (kube::Error err = sim_->Load(load)) return err.message();
    // The edit goes to the role as loaded into the simulator, not to the YAML, so one run can't
    // affect another. A Role is looked up in the platform namespace, a ClusterRole with an empty
    // namespace.
    if (edit != nullptr) {
      bool cluster_role = edit->role_kind == "ClusterRole";
      kube::GroupVersionResource gvr{"rbac.authorization.k8s.io", "v1", cluster_role ? "clusterroles" : "roles"};
      auto role = sim_->Get(gvr, cluster_role ? "" : kPlatformNamespace, "policy-warden");
      if (!role.ok()) return role.error().message();
      edit->edit((*role)["rules"]);
      auto updated = sim_->Update(gvr, *role);
      if (!updated.ok()) return updated.error().message();
    }
    if (std::string err = CreatePlatformObjects(); !err.empty()) return err;
    if (kube::Error err = sim_->Start()) return err.message();
    // The empty token selects the administrator, whose reads and set-up work must not depend on
    // the rules under test.
    auto admin = Client("");
    if (!admin.ok()) return admin.error().message();
    admin_ = *admin;
    return "";
  }

  // A client authenticating with `token` ("" for the administrator).
  kube::Result<std::shared_ptr<kube::DirectClient>> Client(const std::string& token) {
    auto rc = kube::RestConfigFromKubeconfig(sim_->KubeconfigForToken(token), "", "");
    if (!rc.ok()) return rc.error();
    // Requests are checked here, not paced.
    rc->qps = 1e6;
    rc->burst = 1000000;
    return kube::DirectClient::New(*rc);
  }

  kubesim::Simulator& sim() { return *sim_; }
  // Valid only after Start has returned an empty string; until then admin_ is null.
  kube::DirectClient& admin() { return *admin_; }
  const ClusterKind& kind() const { return kind_; }

 private:
  std::string CreatePlatformObjects() {
    // The server assigns the uid at creation, so the namespace is read back to build an owner
    // reference that points to the real object.
    auto ns = sim_->Get({"", "v1", "namespaces"}, "", kPlatformNamespace);
    if (!ns.ok()) return ns.error().message();
    // The Extension's single owner reference: some cluster-scoped object of
    // the platform (here its namespace, which outlives the test).
    Json owner = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"name", kPlatformNamespace},
                  {"uid", (*ns)["metadata"]["uid"]}};
    struct Item {
      kube::GroupVersionResource gvr;
      Json obj;
    };
    const Item items[] = {
        {{"clusters.zarn.halden.io", "v1alpha1", "extensions"},
         {{"metadata", {{"name", "policy-warden"}, {"namespace", kPlatformNamespace}, {"ownerReferences", {owner}}}},
          {"spec", Json::object()}}},
        {{"clusters.zarn.halden.io", "v1alpha1", "extensionintegrations"},
         {{"metadata", {{"name", "policy-warden"}, {"namespace", kPlatformNamespace}}}, {"spec", Json::object()}}},
        {{"", "v1", "configmaps"},
         {{"metadata", {{"name", "policy-settings"}, {"namespace", kPlatformNamespace}, {"generation", 1}}},
          {"data", {{"setting", "{}"}, {"generation", "1"}}}}},
        {{"", "v1", "configmaps"},
         {{"metadata", {{"name", "kvt-feature-flags"}, {"namespace", kPlatformNamespace}}}, {"data", Json::object()}}},
        {{"intents.zarn.halden.io", "v1alpha1", "opapolicies"},
         {{"metadata", {{"name", "p1"}}}, {"spec", {{"policy", R"({"spec":{"match":{"kinds":[]}}})"}}}}},
        {{"intents.zarn.halden.io", "v1alpha1", "detachconfigs"},
         {{"metadata", {{"name", "detach"}}}, {"spec", {{"extensions", {{{"name", "policy-warden"}}}}}}}},
    };
    // These objects are created directly in the simulator and not through the operator's client,
    // so they need no grant in the deployed roles.
    for (const Item& item : items) {
      auto created = sim_->Create(item.gvr, item.obj);
      if (!created.ok()) return kube::Format("creating %s: %s", item.gvr.resource, created.error().message());
    }
    return "";
  }

  ClusterKind kind_;
  std::unique_ptr<kubesim::Simulator> sim_;
  std::shared_ptr<kube::DirectClient> admin_;
};

// The operator's requests, made with its token. Reads of current objects
// for updates come from the administrator (they stand for the operator's
// cache, whose list and watch requests are made as the operator).
class LifeCycle {
 public:
  // Keeps references only: the cluster and the client must outlive this object, as the locals of
  // RunLifeCycle do.
  LifeCycle(Cluster& cluster, kube::DirectClient& op) : cluster_(cluster), op_(op) {}

  // Every step in order; the first failure, as "<step>: <error>".
  kube::Error Run() {
    // The steps build on each other. Install fills installed_, which SteadyState, ServerReads,
    // Detach and Removal walk through, and Removal comes last because the others need the objects
    // to exist. Stopping at the first error lets a test see exactly which request was refused.
    for (auto step : {&LifeCycle::StartUp, &LifeCycle::Caches, &LifeCycle::Install, &LifeCycle::ExemptNamespaces,
                      &LifeCycle::SteadyState, &LifeCycle::Status, &LifeCycle::ServerReads, &LifeCycle::Detach,
                      &LifeCycle::Removal}) {
      if (kube::Error err = (this->*step)()) return err;
    }
    return kube::Error();
  }

 private:
  static kube::Error Wrap(const std::string& what, kube::Error err) {
    // %w keeps the cause inside the new error, so IsForbidden and IsNotFound still recognise it
    // after the step's name is put in front. An empty error stays empty.
    return err ? kube::Errorf("%s: %w", what, err) : kube::Error();
  }

  // Compares text, not numbers: "v1.24.17" sorts before "v1.25" because '4' is less than '5', and
  // "v1.27.3" sorts after it. This needs a minor version of two digits, as both entries of
  // kClusters have.
  bool PodSecurityPolicies() const { return cluster_.kind().version < std::string("v1.25"); }

  kube::Error StartUp() {
    // The start-up detach check lists DetachConfigs directly.
    auto list = op_.List(ctx, kDetachConfig, {});
    return Wrap("listing DetachConfigs", list.ok() ? kube::Error() : list.error());
  }

  // What the cache lists and watches: the watched kinds in both of its
  // namespaces (cluster-scoped ones cluster-wide), and the kinds read by
  // name only in the namespace they are read from.
  kube::Error Caches() {
    struct Watch {
      GroupVersionKind gvk;
      std::vector<std::string> namespaces;
    };
    const std::vector<std::string> both = {kGatekeeperNamespace, kPlatformNamespace};
    const std::vector<std::string> cluster = {""};
    // The namespaces matter as much as the kinds, since a grant in one namespace does not cover a
    // list in another or across the cluster. The table gives 8 cluster-wide pairs, 7 kinds in two
    // namespaces and 5 in one: 27 pairs, or 28 with pod security policies, each listed and then
    // watched.
    std::vector<Watch> watches = {
        {kOpaPolicy, cluster},
        {kDetachConfig, cluster},
        {kNamespace, cluster},
        {{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, cluster},
        {{"rbac.authorization.k8s.io", "v1", "ClusterRole"}, cluster},
        {{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"}, cluster},
        {{"admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration"}, cluster},
        {{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, cluster},
        {{"apps", "v1", "Deployment"}, both},
        {{"", "v1", "Service"}, both},
        {{"", "v1", "Secret"}, both},
        {{"", "v1", "Endpoints"}, both},
        {{"", "v1", "ServiceAccount"}, both},
        {kConfigMap, both},
        {kExtensionIntegration, both},
        {{"", "v1", "ResourceQuota"}, {kGatekeeperNamespace}},
        {{"rbac.authorization.k8s.io", "v1", "Role"}, {kGatekeeperNamespace}},
        {{"rbac.authorization.k8s.io", "v1", "RoleBinding"}, {kGatekeeperNamespace}},
        {{"policy", "v1", "PodDisruptionBudget"}, {kGatekeeperNamespace}},
        {kExtension, {kPlatformNamespace}},
    };
    if (PodSecurityPolicies()) watches.push_back({{"policy", "v1beta1", "PodSecurityPolicy"}, cluster});
    for (const Watch& w : watches) {
      for (const std::string& ns : w.namespaces) {
        std::string what = kube::Format("%s in %q", w.gvk.kind, ns);
        kube::ListOptions lo;
        lo.namespace_ = ns;
        lo.limit = 500;
        auto list = op_.List(ctx, w.gvk, lo);
        if (!list.ok()) return Wrap("listing " + what, list.error());
        kube::WatchOptions wo;
        wo.namespace_ = ns;
        // Starts the watch at the version of the list just made, as a cache does to miss no change
        // in between.
        wo.resource_version = list->resource_version;
        wo.allow_bookmarks = true;
        // Only the server's acceptance of the watch counts here. The stream is stopped at once,
        // and the timeout bounds it on the server's side.
        wo.timeout_seconds = 1;
        auto stream = op_.Watch(ctx, w.gvk, wo);
        if (!stream.ok()) return Wrap("watching " + what, stream.error());
        (*stream)->Stop();
      }
    }
    return kube::Error();
  }

  kube::Error Install() {
    auto objects = warden::assets::DecodeManifests();
    if (!objects.ok()) return objects.error();
    auto owner_ns = cluster_.admin().Get(ctx, kNamespace, "", kPlatformNamespace);
    if (!owner_ns.ok()) return owner_ns.error();
    kube::OwnerReference owner{"v1", "Namespace", kPlatformNamespace, owner_ns->GetUID(), std::nullopt, std::nullopt};
    for (Object& obj : *objects) {
      // The manifest holds this kind for old servers; a server from v1.25 on does not serve it, so
      // creating it would fail for a reason that has nothing to do with permissions.
      if (obj.GetKind() == "PodSecurityPolicy" && !PodSecurityPolicies()) continue;
      // Cluster-scoped objects are owned by the platform namespace; Detach later takes the
      // reference away again.
      if (obj.GetNamespace().empty()) obj.SetOwnerReferences({owner});
      // A role is created without its rules, which follow by an update
      // naming it, as the operator does.
      const bool role = obj.GetKind() == "Role" || obj.GetKind() == "ClusterRole";
      // A copy, so that obj keeps its rules for the update that follows. Kubernetes can't limit a
      // create by resource name but can limit an update, and a role created with no rules grants
      // nothing that the escalation check could refuse. That check therefore falls on the update,
      // which is where the test without "escalate" expects the error.
      Object first = obj;
      if (role) first.json()["rules"] = Json::array();
      if (kube::Error err = op_.Create(ctx, first)) return Wrap(Describe("creating", obj), err);
      if (role) {
        // The create gave the stored role a resource version; the update has to carry it to be
        // taken as a change of that same object.
        obj.SetResourceVersion(first.GetResourceVersion());
        if (kube::Error err = op_.Update(ctx, obj)) return Wrap(Describe("writing the rules of", obj), err);
      }
      // Holds only what was really created, so a skipped pod security policy is not updated, read
      // or deleted by the later steps either.
      installed_.push_back(obj);
    }
    return kube::Error();
  }

  // Reads `obj` afresh as the cache would hold it, changes it and writes it
  // back as the operator.
  kube::Error Rewrite(const std::string& what, const Object& obj, const std::function<void(Object&)>& change,
                      bool status = false) {
    // Reading as the administrator keeps the operator's "get" grant out of this step, and reading
    // just before the write gives a current resource version, so the write does not conflict with
    // an earlier step's.
    auto current = cluster_.admin().Get(ctx, obj.GetGroupVersionKind(), obj.GetNamespace(), obj.GetName());
    if (!current.ok()) return Wrap(Describe("reading", obj), current.error());
    change(*current);
    // A status subresource is authorised separately from its object ("resource/status"), so this
    // choice decides which grant the write uses.
    kube::Error err = status ? op_.UpdateStatus(ctx, *current) : op_.Update(ctx, *current);
    return Wrap(Describe(what, obj), err);
  }

  kube::Error ExemptNamespaces() {
    for (const char* name : {kPlatformNamespace, "kube-system"}) {
      // Kind and name are enough here, because Rewrite fetches the full object before changing it.
      // Both namespaces must therefore exist already.
      Object ns;
      ns.SetGroupVersionKind(kNamespace);
      ns.SetName(name);
      if (kube::Error err = Rewrite("labelling", ns, [](Object& o) { o.SetLabel("admission.gatekeeper.sh/ignore", "system"); })) {
        return err;
      }
    }
    return kube::Error();
  }

  // Every object updated once with a real change (roles and bindings thus
  // go through the escalation checks).
  kube::Error SteadyState() {
    for (const Object& obj : installed_) {
      if (kube::Error err = Rewrite("updating", obj, [](Object& o) { o.SetLabel("zarn.halden.io/pass", "steady"); })) {
        return err;
      }
    }
    return kube::Error();
  }

  kube::Error Status() {
    Object integration;
    integration.SetGroupVersionKind(kExtensionIntegration);
    integration.SetNamespace(kPlatformNamespace);
    integration.SetName("policy-warden");
    // With a status subresource the write goes to it; without one, status is an ordinary field and
    // a plain update writes it. This is why the refusal expected for the "Current" cluster names
    // "extensionintegrations" and not its status.
    if (kube::Error err = Rewrite(
            "updating the status of", integration,
            [](Object& o) { o.json()["status"] = {{"applicationVersion", "v3.19.1"}}; },
            cluster_.kind().integration_status)) {
      return err;
    }
    Object settings;
    settings.SetGroupVersionKind(kConfigMap);
    settings.SetNamespace(kPlatformNamespace);
    settings.SetName("policy-settings");
    // A ConfigMap has no status subresource, so the status is kept as JSON text under a data key
    // and needs the plain "update" verb.
    if (kube::Error err = Rewrite("recording the settings status in", settings,
                                  [](Object& o) { o.json()["data"]["status"] = R"({"policy-warden":{}})"; })) {
      return err;
    }
    Object detach;
    detach.SetGroupVersionKind(kDetachConfig);
    detach.SetName("detach");
    return Rewrite(
        "updating the status of", detach,
        [](Object& o) {
          o.json()["status"] = {{"extensionStatus", {{{"name", "policy-warden"}, {"status", "Unspecified"}}}}};
        },
        true);
  }

  // The reads the operator sends to the server instead of its cache: an
  // object its own last write left newer than the cache shows, by name.
  kube::Error ServerReads() {
    // A copy, so that the two platform objects added below stay out of installed_; otherwise
    // Detach would rewrite them and Removal would go through them too.
    std::vector<Object> written = installed_;
    const std::pair<GroupVersionKind, const char*> platform[] = {{kConfigMap, "policy-settings"},
                                                                  {kExtensionIntegration, "policy-warden"}};
    for (const auto& [gvk, name] : platform) {
      Object obj;
      obj.SetGroupVersionKind(gvk);
      obj.SetNamespace(kPlatformNamespace);
      obj.SetName(name);
      written.push_back(obj);
    }
    for (const Object& obj : written) {
      // The one place where the operator's own client sends a Get, so a rule that grants "get"
      // without "list" proves its use here.
      auto got = op_.Get(ctx, obj.GetGroupVersionKind(), obj.GetNamespace(), obj.GetName());
      if (!got.ok()) return Wrap(Describe("reading", obj), got.error());
    }
    return kube::Error();
  }

  kube::Error Detach() {
    // Objects in a namespace were given no owner by Install, but they are written as well: what
    // counts is that the operator may update each object.
    for (const Object& obj : installed_) {
      if (kube::Error err = Rewrite("removing the owner references of", obj,
                                    [](Object& o) { o.SetOwnerReferences({}); })) {
        return err;
      }
    }
    return kube::Error();
  }

  // Deletion in the operator's order: webhook configuration first,
  // namespace last; then the settings status goes.
  kube::Error Removal() {
    // With the validating webhook configuration gone first, the API server no longer calls a
    // Gatekeeper whose Deployment is being deleted. Bindings go before the roles they refer to. A
    // kind absent from this list would never be deleted, so a new kind in the manifest must be
    // added here too.
    const std::vector<std::string> order = {"ValidatingWebhookConfiguration", "Deployment", "Service", "Secret",
                                            "ClusterRoleBinding", "RoleBinding", "ServiceAccount",
                                            "CustomResourceDefinition", "ClusterRole", "Role", "PodSecurityPolicy",
                                            "PodDisruptionBudget", "MutatingWebhookConfiguration", "ResourceQuota",
                                            "Namespace"};
    for (const std::string& kind : order) {
      for (const Object& obj : installed_) {
        if (obj.GetKind() != kind) continue;
        kube::Error err = op_.Delete(ctx, obj.GetGroupVersionKind(), obj.GetNamespace(), obj.GetName());
        // An object that is already gone counts as deleted; any other error, a forbidden answer
        // included, ends the step.
        if (err && !kube::IsNotFound(err)) return Wrap(Describe("deleting", obj), err);
      }
    }
    Object settings;
    settings.SetGroupVersionKind(kConfigMap);
    settings.SetNamespace(kPlatformNamespace);
    settings.SetName("policy-settings");
    return Rewrite("removing the settings status from", settings, [](Object& o) { o.json()["data"].erase("status"); });
  }

  // ForbiddenAnswersNameWhatIsMissing compares whole messages, so this format is part of its
  // expected texts: a verb phrase, the kind, the quoted name and, for an object in a namespace,
  // the quoted namespace.
  static std::string Describe(const std::string& what, const Object& obj) {
    return obj.GetNamespace().empty() ? kube::Format("%s %s %q", what, obj.GetKind(), obj.GetName())
                                      : kube::Format("%s %s %q in %q", what, obj.GetKind(), obj.GetName(),
                                                     obj.GetNamespace());
  }

  Cluster& cluster_;
  kube::DirectClient& op_;
  std::vector<Object> installed_;
};

// Runs the life cycle in a fresh cluster of `kind`, the deployed rules
// changed by `edit` when given. The life cycle's error; a setup failure
// fails the test.
kube::Error RunLifeCycle(const ClusterKind& kind, const RuleEdit* edit = nullptr) {
  // A new simulator for each run, because the life cycle changes and deletes objects and an edit
  // must not carry over to the next run.
  Cluster cluster(kind);
  std::string setup = cluster.Start(edit);
  EXPECT_EQ(setup, "");
  // This error is not a forbidden one, so a broken set-up can't pass for a grant that was needed.
  if (!setup.empty()) return kube::Error::New("setup: " + setup);
  auto op = cluster.Client(kToken);
  if (!op.ok()) return kube::Errorf("discovery as the operator: %w", op.error());
  return LifeCycle(cluster, **op).Run();
}

class DeployRbacTest : public ::testing::TestWithParam<ClusterKind> {};

TEST_P(DeployRbacTest, OperatorLifeCycleIsNeverForbidden) {
  kube::Error err = RunLifeCycle(GetParam());
  EXPECT_FALSE(err) << err.message();
}

// The names become part of the test names, so an entry of kClusters may use only letters, digits
// and underscores in its name.
INSTANTIATE_TEST_SUITE_P(Clusters, DeployRbacTest, ::testing::ValuesIn(kClusters),
                         [](const ::testing::TestParamInfo<ClusterKind>& info) { return info.param.name; });

// One verb of one resource taken out of one rule of the deployed roles.
struct Narrowing {
  std::string role_kind;
  // Index into the role's rules array as written in rbac.yaml. Edit applies it to the loaded role,
  // so the order there must be the same.
  size_t rule = 0;
  std::string resource;
  std::string verb;

  std::string Describe() const {
    return kube::Format("%s rule %d without %q on %q", role_kind, static_cast<int>(rule), verb, resource);
  }

  RuleEdit Edit() const {
    // The returned function holds its own copy, so it stays valid after this Narrowing is gone.
    Narrowing r = *this;
    return {role_kind, [r](Json& rules) {
              // Splits one rule in two, so that a single verb of a single resource disappears. For
              // resources [a, b] with verbs [list, watch], taking "watch" from b leaves a with
              // [list, watch] and b with [list]. The rule is copied before it is erased, and both
              // parts keep its other fields, such as the API groups. They may go to the end
              // because RBAC rules add up whatever their order.
              Json rule = rules[r.rule];
              rules.erase(r.rule);
              Json rest = rule;
              rest["resources"] = Json::array();
              for (const auto& res : rule["resources"]) {
                if (res != r.resource) rest["resources"].push_back(res);
              }
              // Kubernetes rejects a resource rule that has no resources or no verbs, so an empty
              // half is left out here and below.
              if (!rest["resources"].empty()) rules.push_back(rest);
              Json narrowed = rule;
              narrowed["resources"] = {r.resource};
              narrowed["verbs"] = Json::array();
              for (const auto& v : rule["verbs"]) {
                if (v != r.verb) narrowed["verbs"].push_back(v);
              }
              if (!narrowed["verbs"].empty()) rules.push_back(narrowed);
            }};
  }
};

// Every (rule, resource, verb) of the deployed roles, except "get" where
// the same rule grants "list": get reveals nothing list does not, and the
// operator reads through list and watch.
std::vector<Narrowing> AllNarrowings() {
  std::vector<Narrowing> out;
  auto docs = kube::DecodeYAMLDocuments(ReadFile(kSource + "/deploy/operator/rbac.yaml"));
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value; the
  // caller's check on the number of results stops the test.
  EXPECT_TRUE(docs.ok());
  if (!docs.ok()) return out;
  for (const Json& doc : *docs) {
    std::string kind = doc.value("kind", "");
    // The file's other documents carry no rules of their own to narrow.
    if (kind != "ClusterRole" && kind != "Role") continue;
    const Json& rules = doc["rules"];
    for (size_t i = 0; i < rules.size(); ++i) {
      const Json& verbs = rules[i]["verbs"];
      // A rule with verbs [get, list, watch] on two resources thus gives four narrowings: "list"
      // and "watch" for each of them.
      bool lists = std::find(verbs.begin(), verbs.end(), "list") != verbs.end();
      for (const auto& res : rules[i]["resources"]) {
        for (const auto& verb : verbs) {
          if (verb == "get" && lists) continue;
          out.push_back({kind, i, res.get<std::string>(), verb.get<std::string>()});
        }
      }
    }
  }
  return out;
}

TEST(DeployRbacNecessityTest, EveryGrantIsUsed) {
  std::vector<Narrowing> narrowings = AllNarrowings();
  // Guards against an empty pass: without narrowings the loop below would check nothing and the
  // test would succeed.
  ASSERT_GT(narrowings.size(), 60u);
  for (const Narrowing& narrowing : narrowings) {
    SCOPED_TRACE(narrowing.Describe());
    RuleEdit edit = narrowing.Edit();
    std::string seen;
    bool forbidden = false;
    for (const ClusterKind& kind : kClusters) {
      kube::Error err = RunLifeCycle(kind, &edit);
      // No error means that this cluster did not need the grant, so the next one is tried. The
      // first error settles the matter, and it has to be a forbidden answer: any other failure
      // would say nothing about the grant.
      if (!err) continue;
      seen = err.message();
      forbidden = kube::IsForbidden(err);
      break;
    }
    EXPECT_TRUE(forbidden) << (seen.empty() ? "no request of the life cycle needed it" : "failed otherwise: " + seen);
  }
}

TEST(DeployRbacNecessityTest, ForbiddenAnswersNameWhatIsMissing) {
  struct Case {
    const char* name;
    RuleEdit edit;
    std::string error;
  };
  // Takes the verb out of every rule of the role, unlike Narrowing, which touches one resource of
  // one rule. The returned function copies the verb, so it outlives this call.
  auto without = [](const std::string& verb) {
    return [verb](Json& rules) {
      for (Json& rule : rules) {
        Json verbs = Json::array();
        for (const auto& v : rule["verbs"]) {
          if (v != verb) verbs.push_back(v);
        }
        rule["verbs"] = verbs;
      }
    };
  };
  // Two kinds of refusal are expected: the authoriser's text starts with "User" and names the verb
  // and resource, while the escalation check starts with "user", lists the groups and then the
  // rules that the operator lacks.
  const std::string who = "User \"system:serviceaccount:halden-system-zarn:policy-warden\"";
  const std::string user = "user \"system:serviceaccount:halden-system-zarn:policy-warden\" (groups=["
                           "\"system:serviceaccounts\" \"system:serviceaccounts:halden-system-zarn\" "
                           "\"system:authenticated\"]) is attempting to grant RBAC permissions not currently held:\n";
  // Each text belongs to the first request in life-cycle order that needs the verb. Without
  // "watch", for example, start-up and the first list still succeed, and the watch of OpaPolicy,
  // the first entry in Caches, is refused. Reordering the steps or that table changes these texts.
  const Case cases[] = {
      {"no escalate: Gatekeeper's role grants what the operator lacks",
       {"ClusterRole", without("escalate")},
       "writing the rules of Role \"gatekeeper-manager-role\" in \"gatekeeper-system\": "
       "roles.rbac.authorization.k8s.io "
       "\"gatekeeper-manager-role\" is forbidden: " +
           user + "{APIGroups:[\"\"], Resources:[\"events\"], Verbs:[\"create\" \"patch\"]}\n"
                  "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"delete\" \"patch\" \"update\"]}"},
      {"no bind: Gatekeeper's binding",
       {"ClusterRole", without("bind")},
       "creating RoleBinding \"gatekeeper-manager-rolebinding\" in \"gatekeeper-system\": rolebindings.rbac.authorization.k8s.io "
       "\"gatekeeper-manager-rolebinding\" is forbidden: " +
           user + "{APIGroups:[\"\"], Resources:[\"events\"], Verbs:[\"create\" \"patch\"]}\n"
                  "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"delete\" \"patch\" \"update\"]}"},
      {"no watch",
       {"ClusterRole", without("watch")},
       "watching OpaPolicy in \"\": opapolicies.intents.zarn.halden.io is forbidden: " + who +
           " cannot watch resource \"opapolicies\" in API group \"intents.zarn.halden.io\" at the cluster scope"},
      {"no settings write",
       {"Role", without("update")},
       "updating the status of ExtensionIntegration \"policy-warden\" in \"halden-system-zarn\": "
       "extensionintegrations.clusters.zarn.halden.io \"policy-warden\" is forbidden: " +
           who +
           " cannot update resource \"extensionintegrations\" in API group \"clusters.zarn.halden.io\" in the "
           "namespace \"halden-system-zarn\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first cluster is fixed because the messages depend on it: in the other one the
    // integration's status is written through the subresource.
    kube::Error err = RunLifeCycle(kClusters[0], &c.edit);
    EXPECT_TRUE(kube::IsForbidden(err));
    EXPECT_EQ(err.message(), c.error);
  }
}

// A field of the Deployment, by JSON pointer.
TEST(DeployFilesTest, DeploymentIsHardenedAndProbed) {
  auto docs = kube::DecodeYAMLDocuments(ReadFile(kSource + "/deploy/operator/deployment.yaml"));
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  // Exactly one document and, below, exactly one container, so that checking element 0 covers
  // everything the file deploys; a second container would escape the checks.
  ASSERT_EQ(docs->size(), 1u);
  const Json& d = (*docs)[0];
  const Json& pod = d["spec"]["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u);
  const Json& c = pod["containers"][0];
  struct Case {
    // Refers into docs, which lives until the end of the test.
    const Json& root;
    const char* pointer;
    Json want;
  };
  // Pointers are relative to the whole Deployment, its pod spec or its container. The probes name
  // their port "health", which Kubernetes resolves to the container port of that name; its number
  // must equal the one in the program's argument, so the three change together.
  const Case cases[] = {
      {d, "/kind", "Deployment"},
      {d, "/metadata/namespace", kPlatformNamespace},
      {d, "/spec/replicas", 1},
      {d, "/spec/strategy/type", "Recreate"},
      {pod, "/serviceAccountName", "policy-warden"},
      {pod, "/securityContext/runAsNonRoot", true},
      {pod, "/securityContext/runAsUser", 65532},
      {pod, "/securityContext/seccompProfile/type", "RuntimeDefault"},
      {c, "/securityContext/allowPrivilegeEscalation", false},
      {c, "/securityContext/readOnlyRootFilesystem", true},
      {c, "/securityContext/capabilities/drop", Json::array({"ALL"})},
      {c, "/args", Json::array({"--health-probe-bind-address=:8081"})},
      {c, "/ports/0/containerPort", 8081},
      {c, "/ports/0/name", "health"},
      {c, "/livenessProbe/httpGet/path", "/healthz"},
      {c, "/livenessProbe/httpGet/port", "health"},
      {c, "/readinessProbe/httpGet/path", "/readyz"},
      {c, "/readinessProbe/httpGet/port", "health"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pointer);
    Json::json_pointer p(k.pointer);
    // The lookup below needs the field to exist; a missing one ends the test here, with its
    // pointer in the trace.
    ASSERT_TRUE(k.root.contains(p));
    EXPECT_EQ(k.root[p], k.want);
  }
  for (const char* part : {"requests", "limits"}) {
    SCOPED_TRACE(part);
    // Quantities must be strings in the YAML: a bare 1 for cpu would decode as a number and fail,
    // as would a missing entry.
    EXPECT_TRUE(c["resources"][part]["memory"].is_string());
    EXPECT_TRUE(c["resources"][part]["cpu"].is_string());
  }
}

}  // namespace
