// Create-or-update, removal and owner references against kubesim: every read
// and write is a real HTTP round trip
// through the direct client.
#include <algorithm>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/namespace_state.h"
#include "warden/controllers/object_marks.h"
#include "warden/controllers/ordered_deletion.h"
#include "warden/controllers/owner_references.h"
#include "warden/controllers/test_support.h"
#include "warden/controllers/webhook.h"
#include "warden/platform.h"

namespace warden::controllers {
namespace {

using kube::GroupVersionResource;
using kube::Json;
using kube::Object;
using testsupport::CapturedLog;
using testsupport::SimCluster;
using testsupport::TestScheme;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const GroupVersionResource kDeployments{"apps", "v1", "deployments"};
const GroupVersionResource kVWCs{"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations"};
const GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
const GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
// The API server serves this resource once its definition exists, so a test that stores an
// extension has to create the CustomResourceDefinition first, as ResolveExtensionOwner does.
const GroupVersionResource kExtensions{"clusters.zarn.halden.io", "v1alpha1", "extensions"};

// The kinds that genericFn handles, and so are written back on every pass.
const std::set<std::string> kGenericKinds = {"ResourceQuota", "PodSecurityPolicy", "PodDisruptionBudget"};

// The long termination matters beyond a single read: the second removal pass in
// RemovalDeletesInRankOrder still finds the namespace and deletes it again, and
// unsetOwnerReferences has to see it as Terminating rather than gone.
kubesim::Options SimOptions(const std::string& version) {
  kubesim::Options o;
  o.version = version;
  o.threads = 8;
  o.namespace_termination = std::chrono::minutes(10);  // a deleted namespace stays Terminating
  return o;
}

// Fixture around one simulated cluster and the client under test. A test calls Start itself,
// because the Kubernetes version decides which objects are desired; Desired and Install use the
// version, owner and cluster that Start sets. What goes through client() is the behaviour under
// test, while sim() and control() prepare the state, inject failures and check the outcome from
// the server's side.
class HelperKubesimTest : public ::testing::Test {
 protected:
  // May be called again within a test, which the table tests do per case. The old cluster is then
  // destroyed with what it stored, so references taken earlier from sim(), client() or control()
  // must not be kept across the call. config_ is left as it was.
  void Start(const std::string& version) {
    version_ = version;
    cluster_ = std::make_unique<SimCluster>(SimOptions(version));
    ASSERT_NE(cluster_->client, nullptr);
    // A real cluster-scoped owner, so that garbage collection keeps what we own.
    auto owner = sim().Create(kNamespaces, Json::parse(R"({"apiVersion":"v1","kind":"Namespace",)"
                                                       R"("metadata":{"name":"platform-owner"}})"));
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    // The uid is read back from the stored object because garbage collection matches owners by
    // uid: a reference with a made-up uid counts as one to an absent owner, and the installed
    // objects could be collected in the middle of a test.
    owner_ = {"v1", "Namespace", "platform-owner", (*owner)["metadata"]["uid"], true, std::nullopt};
  }

  kubesim::Simulator& sim() { return *cluster_->sim; }
  kube::DirectClient& client() { return *cluster_->client; }
  kubesim::Control& control() { return sim().control(); }

  // Uses version_ and owner_, so Start has to come first. A failed build is recorded as a test
  // failure and answered with an empty list, which lets the caller run on without touching an
  // absent value.
  std::vector<Object> Desired(const dynamicconfig::Config& config) {
    auto objs = buildResources(scheme_, &config, version_, owner_);
    EXPECT_TRUE(objs.ok()) << objs.error().message();
    return objs.ok() ? *objs : std::vector<Object>{};
  }
  // Builds the set anew from config_ as it is now, so a change a test makes to config_ shows in
  // the next call and not in lists taken before.
  std::vector<Object> Desired() { return Desired(config_); }

  // Applies the whole desired set and expects success.
  void Install() {
    CapturedLog log;
    // Just the error is checked, not `detected`: AConflictStopsTheBatch installs over a foreign
    // namespace and needs this to pass.
    ApplyResult r = batchCreateOrUpdate(client(), log.log, Desired());
    ASSERT_TRUE(r.err.ok()) << r.err.message();
  }

  // Reads from the simulator, not through the client under test. When the object is missing the
  // failure is recorded and a null value returned, so the checks that follow in the caller still
  // run.
  Json Live(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto got = sim().Get(gvr, ns, name);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : Json();
  }
  // Turns a failed read of whatever kind into false; Live is the one to use when absence should
  // fail the test.
  bool Exists(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return sim().Get(gvr, ns, name).ok();
  }
  // Reads, changes and writes back one stored object.
  void Edit(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
            const std::function<void(Json&)>& change) {
    Json obj = Live(gvr, ns, name);
    change(obj);
    auto r = sim().Update(gvr, obj);
    // A failed assertion here leaves this helper but not the test that called it; the test goes on
    // with the object unedited and is reported as failed.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::string version_;
  kube::Scheme scheme_ = TestScheme();
  // Kept across Start calls, so a value set for one case of a table still holds in the next unless
  // that case sets it again.
  dynamicconfig::Config config_ = dynamicconfig::DefaultConfig("registry.example/gatekeeper");
  kube::OwnerReference owner_;
  std::unique_ptr<SimCluster> cluster_;
};

// "status" of each record by object name (kind/name).
std::vector<std::string> Statuses(const CapturedLog& log) {
  // Gives lines such as "Deployment/gatekeeper-audit successful createOrUpdate created". A record
  // without a status, as for a detected object, ends in a blank after the message, so it can never
  // equal a line built by Want.
  std::vector<std::string> out;
  for (const Json& r : log.Records()) {
    out.push_back(r.value("kind", "") + "/" + r.value("name", "") + " " + r.value("msg", "") + " " +
                  r.value("status", ""));
  }
  return out;
}

std::vector<std::string> Want(const std::vector<Object>& objs, const std::function<std::string(const Object&)>& status) {
  // Builds the lines Statuses is compared with, in the order of `objs`. Equality therefore also
  // proves one record per object and that the batch kept its order. kindNameForLog is used because
  // the log holds that form, for example "v1beta1.PodSecurityPolicy" instead of the plain kind.
  std::vector<std::string> out;
  for (const Object& o : objs) {
    out.push_back(kindNameForLog(o) + "/" + o.GetName() + " successful createOrUpdate " + status(o));
  }
  return out;
}

kube::Quantity Q(std::string_view text) { return kube::Quantity::Parse(text).value(); }

// Every tuning value away from its default, in forms the server rewrites
// ("1.5" CPUs, "0.5Gi"), a replica count of zero, and webhook rules of
// every field.
dynamicconfig::Config TunedConfig() {
  dynamicconfig::Config c = dynamicconfig::DefaultConfig("registry.example/gatekeeper");
  // In canonical form 1.5 CPUs read "1500m", 0.5Gi "512Mi", 2048Ki "2Mi" and 0.1 CPUs "100m". A
  // mutator comparing the texts instead of the amounts would see a change on every pass, which the
  // steady-state test would show as "updated".
  c.ManagerCPULimit = Q("1.5");
  c.ManagerMemLimit = Q("0.5Gi");
  c.ManagerCPUReq = Q("250m");
  c.ManagerMemReq = Q("2048Ki");
  c.ManagerReplica = 5;
  c.AuditCPULimit = Q("2");
  c.AuditMemLimit = Q("1Gi");
  c.AuditCPUReq = Q("0.1");
  c.AuditMemReq = Q("100Mi");
  // Zero is a real replica count and not an unset one; it has to survive the round trip without
  // being taken for a missing field.
  c.AuditReplica = 0;
  c.WebhookFailurePolicy = dynamicconfig::kFailurePolicyFail;
  c.WebhookTimeout = 30;
  // The first rule names a scope and the second leaves it out. The API server fills in an absent
  // scope, so the second rule is stored with a field the desired object lacks, and that must not
  // count as a difference.
  c.WebhookRules = {{{"CREATE", "UPDATE"}, {""}, {"v1"}, {"pods", "services"}, "Namespaced"},
                    {{"*"}, {"apps"}, {"*"}, {"deployments"}, std::nullopt}};
  c.Image = "registry.example/gatekeeper:v3.19.1";
  return c;
}

// The desired set as an installation pass writes it: the validating webhook
// configuration tuned by the configuration too.
std::vector<Object> Tuned(std::vector<Object> objs, const dynamicconfig::Config& config) {
  // The list was taken by value, so the patching happens in this function's own copy. Objects of
  // other kinds pass through as they are, in the same order.
  for (Object& o : objs) {
    if (o.GetKind() == "ValidatingWebhookConfiguration") {
      EXPECT_FALSE(patchWebhook(o, {}, &config));
    }
  }
  return objs;
}

// Whatever the configuration, what the server stores of each object reads
// back as unchanged on the next pass: only the generic kinds are written.
TEST_F(HelperKubesimTest, EmptyClusterThenSteadyState) {
  struct Case {
    const char* version;
    bool tuned;
    size_t objects;
    int64_t generic_updates;
  };
  // v1.24.17 has one object more because PodSecurityPolicy was removed in Kubernetes v1.25. It is
  // also a generic kind, hence three rewrites per pass there (ResourceQuota, PodDisruptionBudget,
  // PodSecurityPolicy) and two on v1.27.3. The default cases must stay ahead of the tuned ones:
  // config_ is never set back, so a default case placed after a tuned one would run tuned.
  const Case cases[] = {
      {"v1.27.3", false, 29, 2}, {"v1.24.17", false, 30, 3}, {"v1.27.3", true, 29, 2}, {"v1.24.17", true, 30, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.tuned ? " tuned" : " default"));
    Start(c.version);
    if (c.tuned) config_ = TunedConfig();
    auto desired = Tuned(Desired(), config_);
    ASSERT_EQ(desired.size(), c.objects);

    // First pass: everything is created.
    control().ResetRequestCounts();
    CapturedLog first;
    ApplyResult r = batchCreateOrUpdate(client(), first.log, desired);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_FALSE(r.detected);
    EXPECT_EQ(Statuses(first), Want(desired, [](const Object&) { return "created"; }));
    // One read per object, the two roles included: after creating a role without rules,
    // createOrUpdateHelper goes on with the object of its own create and does not read again. On
    // v1.27.3 the pass comes to 29 reads, 29 creates and 2 updates.
    EXPECT_EQ(control().RequestCount("get", ""), static_cast<int64_t>(c.objects));
    EXPECT_EQ(control().RequestCount("create", ""), static_cast<int64_t>(c.objects));
    // Gatekeeper's two roles are created without rules, which an update
    // then writes.
    EXPECT_EQ(control().RequestCount("update", ""), 2);
    for (const Object& o : desired) {
      auto live = client().Get(ctx, o.GetGroupVersionKind(), o.GetNamespace(), o.GetName());
      ASSERT_TRUE(live.ok()) << o.GetName() << ": " << live.error().message();
      // Without the managed marker on what was stored, the next pass would take our own objects
      // for a prior installation and report them as detected.
      EXPECT_TRUE(kvtManaged(&*live)) << o.GetName();
      if (rulesFollowCreate(o)) {
        // The create sent an empty rule list, so this shows that the update after it really
        // delivered the rules; the "created" status alone would not tell.
        EXPECT_EQ(live->json()["rules"], o.json()["rules"]) << o.GetKind();
      }
    }

    // Later passes: only the generic kinds are written back.
    for (int pass = 2; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      // Built again and not reused, as a new reconcile would do it. A build whose outcome varied
      // between calls, say in the hash, would show here as "updated".
      desired = Tuned(Desired(), config_);
      control().ResetRequestCounts();
      CapturedLog log;
      r = batchCreateOrUpdate(client(), log.log, desired);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_FALSE(r.detected);
      EXPECT_EQ(Statuses(log), Want(desired, [](const Object& o) {
                  return kGenericKinds.count(o.GetKind()) ? "updated" : "unchanged";
                }));
      EXPECT_EQ(control().RequestCount("get", ""), static_cast<int64_t>(c.objects));
      // The roles no longer add to this count: they exist with their rules, so the two-step create
      // is not taken and their mutator finds nothing to change.
      EXPECT_EQ(control().RequestCount("update", ""), c.generic_updates);
      EXPECT_EQ(control().RequestCount("create", ""), 0);
      std::map<std::string, int64_t> counts = control().RequestCounts();
      std::string all;
      for (const auto& [k, v] : counts) all += k + "=" + std::to_string(v) + " ";
      // Puts the request counts of the pass into the test report. A property recorded again under
      // the same key replaces the earlier value, so what stays for a version is the third pass of
      // its tuned case.
      RecordProperty(std::string("steady_state_requests_") + c.version, all);
    }
  }
}

// The namespace is stored beforehand without the managed annotation, which makes it somebody
// else's. Unlike an error, meeting it does not end the batch: it is reported and the remaining
// objects are still created.
TEST_F(HelperKubesimTest, ForeignNamespaceIsDetectedAndLeftAlone) {
  Start("v1.27.3");
  ASSERT_TRUE(sim().Create(kNamespaces, Json::parse(R"({"apiVersion":"v1","kind":"Namespace",)"
                                                    R"("metadata":{"name":"gatekeeper-system","labels":{"a":"b"}}})"))
                  .ok());
  // The whole stored object is kept as text, so the comparison at the end covers its metadata as
  // well as its labels.
  const std::string before = Live(kNamespaces, "", "gatekeeper-system").dump();
  CapturedLog log;
  auto desired = Desired();
  ApplyResult r = batchCreateOrUpdate(client(), log.log, desired);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_TRUE(r.detected);
  auto records = log.Records();
  // A detected object gets its record too, so the counts match. The namespace is the first of the
  // desired set, which is why its record is looked for at index 0.
  ASSERT_EQ(records.size(), desired.size());
  EXPECT_EQ(records[0].dump(),
            Json::parse(R"({"level":"info","msg":"skipped createOrUpdate","reason":"resource already exists from )"
                        R"(prior installation of gatekeeper","name":"gatekeeper-system","kind":"Namespace",)"
                        R"("namespace":""})")
                .dump());
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i]["status"], "created") << records[i].dump();
  EXPECT_EQ(Live(kNamespaces, "", "gatekeeper-system").dump(), before);
}

// The update of a Deployment hangs on the hash annotation and not on a comparison of the specs.
// The live count is edited to 7; with 3 managers configured the hash is the one installed, so 7
// stays. With 4 the hash differs and the update overwrites 7 with 4. The third step repeats 4,
// finds equal hashes and writes nothing.
TEST_F(HelperKubesimTest, HandEditsOfADeploymentLastUntilTheHashChanges) {
  Start("v1.27.3");
  Install();
  Edit(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager",
       [](Json& d) { d["spec"]["replicas"] = 7; });
  struct Step {
    const char* name;
    int32_t manager_replicas;
    const char* want_status;
    int want_live_replicas;
  };
  const Step steps[] = {
      {"same configuration", 3, "unchanged", 7},
      {"another replica count changes the hash", 4, "updated", 4},
      {"and stays", 4, "unchanged", 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    config_.ManagerReplica = s.manager_replicas;
    auto desired = Desired();
    // Points into `desired`, which is built anew in each round, so the pointer is good for this
    // round alone.
    const Object* d = nullptr;
    for (const Object& o : desired) {
      if (o.GetKind() == "Deployment" && o.GetName() == "gatekeeper-controller-manager") d = &o;
    }
    ASSERT_NE(d, nullptr);
    CapturedLog log;
    ApplyResult r = createOrUpdate(client(), log.log, d);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0]["status"], s.want_status);
    Json live = Live(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
    EXPECT_EQ(live["spec"]["replicas"], s.want_live_replicas);
    // Holds in the first step as well, where the live replica count differs from the desired one:
    // the edit changed the spec but left the annotation alone, which is exactly why it goes
    // unnoticed.
    EXPECT_EQ(live["metadata"]["annotations"][kHashAnnotation], d->GetAnnotation(kHashAnnotation).value());
  }
}

// An update sends the whole object, so the mutator has to carry live certificate bundles over;
// otherwise a change of the rules would wipe them and the API server could no longer verify the
// webhook's certificate.
TEST_F(HelperKubesimTest, LiveWebhookCertificateBundlesSurviveUpdates) {
  Start("v1.27.3");
  auto desired = Desired();
  const Object* vwc = assets::ByGVK(desired, "admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration");
  ASSERT_NE(vwc, nullptr);
  CapturedLog log;
  ASSERT_TRUE(createOrUpdate(client(), log.log, vwc).err.ok());
  // Gatekeeper's certificate rotation fills the bundles in.
  Edit(kVWCs, "", kValidatingWebhookConfiguration, [](Json& w) {
    for (Json& hook : w["webhooks"]) hook["clientConfig"]["caBundle"] = "Q0VSVA==";
  });
  // Changed in a copy, because `vwc` points into `desired` and is still needed unchanged for the
  // first step.
  Object more_rules = *vwc;
  more_rules.json()["webhooks"][0]["rules"].push_back(
      Json::parse(R"({"apiGroups":["apps"],"apiVersions":["*"],"operations":["CREATE"],"resources":["deployments"]})"));
  struct Step {
    const char* name;
    const Object* desired;
    const char* want_status;
  };
  // The first step shows that bundles filled in later do not count as a difference. The second
  // forces a real write, where they could be lost, and checks that the new rule arrives while both
  // bundles stay.
  const Step steps[] = {{"same webhooks", vwc, "unchanged"}, {"one more rule", &more_rules, "updated"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    CapturedLog l;
    ApplyResult r = createOrUpdate(client(), l.log, s.desired);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(l.Records().at(0)["status"], s.want_status);
    Json live = Live(kVWCs, "", kValidatingWebhookConfiguration);
    ASSERT_EQ(live["webhooks"].size(), 2u);
    for (const Json& hook : live["webhooks"]) EXPECT_EQ(hook["clientConfig"]["caBundle"], "Q0VSVA==");
    EXPECT_EQ(live["webhooks"][0]["rules"].size(), s.desired->json()["webhooks"][0]["rules"].size());
  }
}

// An update conflict is handed back without a retry and ends the batch. The namespace is stored
// first, without the managed annotation, so that the batch also meets a detected object before it
// fails.
TEST_F(HelperKubesimTest, AConflictStopsTheBatch) {
  Start("v1.27.3");
  ASSERT_TRUE(sim().Create(kNamespaces, Json::parse(R"({"apiVersion":"v1","kind":"Namespace",)"
                                                    R"("metadata":{"name":"gatekeeper-system"}})"))
                  .ok());
  Install();
  auto desired = Desired();
  auto find = [&](const char* kind) {
    // Returns a copy of the first object of that kind; the kind has to be in the desired set.
    return *std::find_if(desired.begin(), desired.end(), [&](const Object& o) { return o.GetKind() == kind; });
  };
  // The service account (unchanged), the foreign namespace (detected), the
  // resource quota (an update, refused), then the rest.
  std::vector<Object> batch = {find("ServiceAccount"), find("Namespace"), find("ResourceQuota"),
                               find("CustomResourceDefinition"), find("Deployment")};
  // The quota is chosen because genericFn has it written back on every pass. An update is
  // therefore sent even though nothing differs from what Install stored, and there is a request
  // for the conflict to hit.
  control().InjectConflict({"update", "resourcequotas", "", ""});
  control().ResetRequestCounts();
  CapturedLog log;
  ApplyResult r = batchCreateOrUpdate(client(), log.log, batch);
  EXPECT_TRUE(kube::IsConflict(r.err)) << r.err.message();
  // The foreign namespace was met before the failure, yet the answer says not detected:
  // batchCreateOrUpdate drops that finding when it returns an error.
  EXPECT_FALSE(r.detected);
  EXPECT_THAT(log.Messages(), ::testing::ElementsAre("successful createOrUpdate", "skipped createOrUpdate",
                                                     "failed to createOrUpdate"));
  EXPECT_EQ(log.Records()[2]["error"], r.err.message());
  // The counts were reset after Install, so zero here means the batch did not even read the
  // objects behind the failed one.
  EXPECT_EQ(control().RequestCount("get", "customresourcedefinitions"), 0);
  EXPECT_EQ(control().RequestCount("get", "deployments"), 0);
}

TEST_F(HelperKubesimTest, OtherFailuresStopTheBatchToo) {
  struct Case {
    const char* name;
    kubesim::RequestMatcher fail;
    int code;
    std::vector<std::string> want_messages;
  };
  // The quota is the second object of the set, after the namespace, so two messages mean that the
  // batch stopped right there. The 500 fails the read, which passes since it is not "not found";
  // the 403 comes after a proper "not found" and is not "already exists", so it is not followed by
  // a second read.
  const Case cases[] = {
      {"read", {"get", "resourcequotas", "", ""}, 500, {"successful createOrUpdate", "failed to createOrUpdate"}},
      {"create", {"create", "resourcequotas", "", ""}, 403, {"successful createOrUpdate", "failed to createOrUpdate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("v1.27.3");
    control().FailNext(c.fail, 1, c.code);
    CapturedLog log;
    ApplyResult r = batchCreateOrUpdate(client(), log.log, Desired());
    EXPECT_EQ(kube::CodeForError(r.err), c.code) << r.err.message();
    EXPECT_EQ(log.Messages(), c.want_messages);
    // Neither failure wrote anything, so the failed object is logged as "unchanged"; "created"
    // beside an error is kept for a role whose rules did not follow.
    EXPECT_EQ(log.Records().back()["status"], "unchanged");
    EXPECT_FALSE(Exists(kCRDs, "", "assign.mutations.gatekeeper.sh"));
  }
}

TEST_F(HelperKubesimTest, AbsentObjectIsANoOp) {
  Start("v1.27.3");
  CapturedLog log;
  ApplyResult r = createOrUpdate(client(), log.log, nullptr);
  EXPECT_FALSE(r.detected);
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(log.Records().empty());
  // The null check comes before the mutator is used, so genericFn is not called here.
  ApplyResult h = createOrUpdateHelper(client(), nullptr, genericFn);
  EXPECT_EQ(h.result, OperationResult::kUnchanged);
  EXPECT_FALSE(h.detected);
  EXPECT_TRUE(h.err.ok());
}

// ---- Removal ----

std::vector<std::string> Deleted(const CapturedLog& log) {
  // Keeps log order, which is the order of deletion, and gives names without kinds: a Deployment
  // and a PodDisruptionBudget of the same name look alike in the result.
  std::vector<std::string> out;
  for (const Json& r : log.Records()) {
    if (r["msg"] == "object deleted") out.push_back(r["name"].get<std::string>());
  }
  return out;
}

// A namespace that does not exist answers as terminating, since in both cases there is nothing
// left to delete inside it. Removal must succeed on such a cluster whichever flag it gets, and
// without sending a single delete.
TEST_F(HelperKubesimTest, NothingInstalledNothingDeleted) {
  Start("v1.27.3");
  auto terminating = isNamespaceTerminating(ctx, client(), "", kGatekeeperNamespace);
  ASSERT_TRUE(terminating.ok());
  EXPECT_TRUE(*terminating);
  control().ResetRequestCounts();
  CapturedLog log;
  // With the flag as computed (namespaced objects skipped) and without it.
  for (bool flag : {true, false}) {
    kube::Error err = batchDelete(ctx, client(), log.log, flag, buildResourcesForDelete(version_));
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(control().RequestCount("delete", ""), 0);
  // An object that was not found must not be logged as deleted or as foreign.
  for (const std::string& m : log.Messages()) EXPECT_EQ(m, "skipped deletion on terminating or terminated namespace");
}

TEST_F(HelperKubesimTest, RemovalDeletesInRankOrder) {
  struct Case {
    const char* version;
    size_t objects;
  };
  const Case cases[] = {{"v1.24.17", 30}, {"v1.27.3", 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Start(c.version);
    Install();
    auto terminating = isNamespaceTerminating(ctx, client(), "", kGatekeeperNamespace);
    ASSERT_TRUE(terminating.ok());
    EXPECT_FALSE(*terminating);
    auto list = buildResourcesForDelete(version_);
    CapturedLog log;
    kube::Error err = batchDelete(ctx, client(), log.log, *terminating, list);
    ASSERT_TRUE(err.ok()) << err.message();
    auto deleted = Deleted(log);
    ASSERT_EQ(deleted.size(), c.objects);
    EXPECT_EQ(deleted.front(), kValidatingWebhookConfiguration);
    EXPECT_EQ(deleted.back(), kGatekeeperNamespace);
    std::vector<int> ranks;
    for (const Object& o : list) ranks.push_back(deleteOrderByKind(o.GetKind()));
    // Kinds may share a rank, so equal neighbours are fine and just a step down would fail.
    // Together with the records this ties the deletions to the ranks: webhook configuration first,
    // so that it stops intercepting requests before its backend goes, and the namespace last.
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
    for (const Json& r : log.Records()) {
      EXPECT_EQ(r["msg"], "object deleted");
      EXPECT_TRUE(r.contains("namespace"));
    }
    for (const Object& o : list) {
      // The deleted namespace stays readable as Terminating for the simulator's ten minutes, so a
      // "not found" cannot be expected of it.
      if (o.GetKind() == "Namespace") continue;
      EXPECT_TRUE(kube::IsNotFound(client().Get(ctx, o.GetGroupVersionKind(), o.GetNamespace(), o.GetName()).error()))
          << o.GetName();
    }
    // A second pass meets everything as gone (the namespace still terminating).
    CapturedLog again;
    ASSERT_TRUE(batchDelete(ctx, client(), again.log, true, list).ok());
    // The namespace is still there, managed, and is not covered by the flag, so a delete is sent
    // and logged for it again. The other objects are gone and give no "object deleted" record.
    EXPECT_EQ(Deleted(again), std::vector<std::string>{kGatekeeperNamespace});
  }
}

TEST_F(HelperKubesimTest, RemovalSkipsTheNamespacedObjectsOfAGoneOrTerminatingNamespace) {
  Start("v1.27.3");
  Install();
  ASSERT_TRUE(sim().Delete(kNamespaces, "", kGatekeeperNamespace).ok());
  auto terminating = isNamespaceTerminating(ctx, client(), "", kGatekeeperNamespace);
  ASSERT_TRUE(terminating.ok());
  ASSERT_TRUE(*terminating);
  CapturedLog log;
  control().ResetRequestCounts();
  ASSERT_TRUE(batchDelete(ctx, client(), log.log, *terminating, buildResourcesForDelete(version_)).ok());
  // A multiset, because "gatekeeper-controller-manager" is the name of two skipped objects of
  // different kinds; a plain set would hide the loss of one of them.
  std::multiset<std::string> skipped;
  for (const Json& r : log.Records()) {
    if (r["msg"] == "skipped deletion on terminating or terminated namespace") {
      EXPECT_EQ(r["namespace"], kGatekeeperNamespace);
      skipped.insert(r["name"].get<std::string>());
    }
  }
  EXPECT_EQ(skipped, (std::multiset<std::string>{
                         "gatekeeper-audit", "gatekeeper-controller-manager", "gatekeeper-webhook-service",
                         "gatekeeper-webhook-server-cert", "kvt-imagepull-secret", "gatekeeper-manager-rolebinding",
                         "gatekeeper-admin", "gatekeeper-manager-role", "gatekeeper-controller-manager",
                         "gatekeeper-critical-pods"}));
  auto deleted = Deleted(log);
  // With the ten skipped above this accounts for the 29 objects of v1.27.3.
  EXPECT_EQ(deleted.size(), 19u);  // the configurations, bindings, roles, 14 definitions, the namespace
  EXPECT_EQ(deleted.back(), kGatekeeperNamespace);
  // Skipping is decided from the flag before the object is looked at, so not even a read goes out.
  EXPECT_EQ(control().RequestCount("get", "deployments"), 0);
  EXPECT_EQ(control().RequestCount("delete", "services"), 0);
}

TEST_F(HelperKubesimTest, RemovalLeavesForeignObjects) {
  Start("v1.27.3");
  Install();
  // Takes the managed annotation away and leaves the label, which turns an installed object into a
  // foreign one for the removal.
  Edit(kVWCs, "", kValidatingWebhookConfiguration, [](Json& w) { w["metadata"].erase("annotations"); });
  CapturedLog log;
  // A foreign object is logged and passed over; it neither fails the removal nor stops it.
  ASSERT_TRUE(batchDelete(ctx, client(), log.log, false, buildResourcesForDelete(version_)).ok());
  auto records = log.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].dump(), Json::parse(R"({"level":"info","msg":"object not managed by ZARN",)"
                                           R"("name":"gatekeeper-validating-webhook-configuration","namespace":""})")
                                   .dump());
  EXPECT_EQ(records[1]["msg"], "object deleted");
  EXPECT_THAT(records[1]["name"].get<std::string>(),
              ::testing::AnyOf("gatekeeper-audit", "gatekeeper-controller-manager"));  // the deployments
  EXPECT_TRUE(Exists(kVWCs, "", kValidatingWebhookConfiguration));
}

TEST_F(HelperKubesimTest, ARefusedDeleteStopsTheRemoval) {
  Start("v1.27.3");
  Install();
  // Services rank after the webhook configuration and the deployments, so exactly those three are
  // gone when the delete is refused. The secret and the namespace come later and must still exist,
  // along with the service itself.
  control().FailNext({"delete", "services", "", ""}, 1, 403);
  CapturedLog log;
  kube::Error err = batchDelete(ctx, client(), log.log, false, buildResourcesForDelete(version_));
  EXPECT_TRUE(kube::IsForbidden(err)) << err.message();
  // The two deployments share a rank, so either may go first.
  EXPECT_THAT(Deleted(log), ::testing::AnyOf(::testing::ElementsAre(kValidatingWebhookConfiguration, "gatekeeper-audit",
                                                                    "gatekeeper-controller-manager"),
                                             ::testing::ElementsAre(kValidatingWebhookConfiguration,
                                                                    "gatekeeper-controller-manager", "gatekeeper-audit")));
  EXPECT_TRUE(Exists({"", "v1", "services"}, kGatekeeperNamespace, kGatekeeperWebhookService));
  EXPECT_TRUE(Exists({"", "v1", "secrets"}, kGatekeeperNamespace, "kvt-imagepull-secret"));
  EXPECT_TRUE(Exists(kNamespaces, "", kGatekeeperNamespace));
}

TEST_F(HelperKubesimTest, NamespaceTerminatingAnswers) {
  Start("v1.27.3");
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool want;
    std::string want_err;
  };
  // The cases share one cluster and build on each other, so their order matters: "absent" needs
  // the namespace not yet created, "active" creates it, the read error hits it while it exists,
  // and "terminating" deletes it.
  const Case cases[] = {
      {"absent", [] {}, true, ""},
      {"active", [&] { sim().Create(kNamespaces, Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"gatekeeper-system"}})")).value(); },
       false, ""},
      {"read error", [&] { control().FailNext({"get", "namespaces", "", ""}, 1, 500); }, false,
       "fetching namespace '/gatekeeper-system': Internal error occurred: injected failure"},
      {"terminating", [&] { ASSERT_TRUE(sim().Delete(kNamespaces, "", kGatekeeperNamespace).ok()); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = isNamespaceTerminating(ctx, client(), "", kGatekeeperNamespace);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_err);
      // The message gained a prefix with the namespace, but the error must keep its class, so that
      // callers can still tell an internal error from others.
      EXPECT_TRUE(kube::IsInternalError(got.error()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// ---- Owner resolution ----

const char* const kExtensionCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "extensions.clusters.zarn.halden.io"},
  "spec": {"group": "clusters.zarn.halden.io", "scope": "Namespaced",
           "names": {"kind": "Extension", "listKind": "ExtensionList", "plural": "extensions", "singular": "extension"},
           "versions": [{"name": "v1alpha1", "served": true, "storage": true,
                         "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

TEST_F(HelperKubesimTest, ResolveExtensionOwner) {
  Start("v1.27.3");
  ASSERT_TRUE(sim().Create(kCRDs, Json::parse(kExtensionCRD)).ok());
  ASSERT_TRUE(sim().Create(kNamespaces, Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"halden-system-zarn"}})")).ok());
  const std::string one = R"({"apiVersion":"clusters.zarn.halden.io/v1alpha1","kind":"Cluster","name":"c1",)"
                          R"("uid":"u1","controller":true})";
  const std::string two = R"({"apiVersion":"clusters.zarn.halden.io/v1alpha1","kind":"Cluster","name":"c2",)"
                          R"("uid":"u2","blockOwnerDeletion":false})";
  struct Case {
    const char* name;
    std::string owners;  // "" for no extension object
    kube::OwnerReference want;
    std::string want_err;
  };
  // An owner is taken over only when there is exactly one. With none or with two the answer is an
  // empty reference and no error; a missing extension object is an error.
  const Case cases[] = {
      {"no extension object", "", {},
       "resolving gatekeeperExtension: halden-system-zarn/policy-warden: "
       "extensions.clusters.zarn.halden.io \"policy-warden\" not found"},
      {"one owner: taken whole, absent flags stay absent", "[" + one + "]",
       {"clusters.zarn.halden.io/v1alpha1", "Cluster", "c1", "u1", true, std::nullopt}, ""},
      {"no owner", "[]", {}, ""},
      {"two owners", "[" + one + "," + two + "]", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sim().Delete(kExtensions, kPlatformNamespace, kOperatorName);
    if (!c.owners.empty()) {
      Json ext = Json::parse(R"({"apiVersion":"clusters.zarn.halden.io/v1alpha1","kind":"Extension",)"
                             R"("metadata":{"name":"policy-warden","namespace":"halden-system-zarn"}})");
      ext["metadata"]["ownerReferences"] = Json::parse(c.owners);
      auto created = sim().Create(kExtensions, ext);
      ASSERT_TRUE(created.ok()) << created.error().message();
    }
    // Filled with stale values on purpose: the cases that want an empty reference, the failing one
    // included, pass only if resolveExtensionOwner clears what the caller handed in.
    kube::OwnerReference got{"stale/v1", "Stale", "s", "s", false, false};
    kube::Error err = resolveExtensionOwner(ctx, client(), got);
    EXPECT_EQ(err.message(), c.want_err);
    if (err) {
      // The error is wrapped with the extension's namespace and name, and must still be recognised
      // as "not found".
      EXPECT_TRUE(kube::IsNotFound(err));
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- Detach ----

TEST_F(HelperKubesimTest, UnsetOwnerReferences) {
  struct Case {
    const char* version;
    int64_t psp_reads;
  };
  // On v1.27.3 the PodSecurityPolicy kind is no longer served, so it must be left out before any
  // request is made; on v1.24.17 it is read once like the others.
  const Case cases[] = {{"v1.27.3", 0}, {"v1.24.17", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Start(c.version);
    Install();
    // A second owner on the namespace, and a cluster role taken over by somebody else.
    auto other = sim().Create(kNamespaces, Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"other-owner"}})"));
    ASSERT_TRUE(other.ok());
    // The second owner shows that the whole list of references is emptied and not just the entry
    // the operator wrote: the check at the end wants none left on the namespace.
    Edit(kNamespaces, "", kGatekeeperNamespace, [&](Json& ns) {
      ns["metadata"]["ownerReferences"].push_back(
          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"name", "other-owner"}, {"uid", (*other)["metadata"]["uid"]}});
    });
    Edit(kClusterRoles, "", "gatekeeper-manager-role", [](Json& r) { r["metadata"].erase("annotations"); });

    control().ResetRequestCounts();
    CapturedLog log;
    kube::Error err = unsetOwnerReferences(ctx, client(), log.log, version_, scheme_);
    ASSERT_TRUE(err.ok()) << err.message();

    const bool older = isOlderThanK8s125(c.version);
    // The cluster role lost its annotation above and is no longer managed, so one object is taken
    // off: 29 - 1 = 28 updates on v1.27.3 and 30 - 1 = 29 on v1.24.17.
    const int64_t managed_present = (older ? 30 : 29) - 1;
    EXPECT_EQ(control().RequestCount("update", ""), managed_present);
    EXPECT_EQ(control().RequestCount("get", "podsecuritypolicies"), c.psp_reads);
    auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "ownerReferences removed"), managed_present);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "ignore PodSecurityPolicy manifest since it is removed with the release of K8s v1.25"),
              older ? 0 : 1);
    for (const Json& r : log.Records()) {
      if (r["msg"] == "object not managed by ZARN") {
        EXPECT_EQ(r.dump(), R"({"level":"info","msg":"object not managed by ZARN","name":"gatekeeper-manager-role"})");
      }
    }
    for (const Object& o : getManifests(scheme_)) {
      // getManifests is not given a version and so lists the PodSecurityPolicy in both cases,
      // although v1.27.3 never had it installed.
      if (!older && o.GetKind() == "PodSecurityPolicy") continue;
      auto live = client().Get(ctx, o.GetGroupVersionKind(), o.GetNamespace(), o.GetName());
      ASSERT_TRUE(live.ok()) << o.GetName();
      const bool foreign = o.GetKind() == "ClusterRole";
      // The foreign cluster role keeps the one reference Install gave it; the managed objects have
      // none left.
      EXPECT_EQ(live->GetOwnerReferences().size(), foreign ? 1u : 0u) << o.GetKind() << "/" << o.GetName();
    }
  }
}

TEST_F(HelperKubesimTest, UnsetOwnerReferencesSkipsATerminatingNamespaceAndStopsAtAnError) {
  Start("v1.27.3");
  Install();
  control().FailNext({"update", "clusterroles", "", ""}, 1, 500);
  CapturedLog log;
  kube::Error err = unsetOwnerReferences(ctx, client(), log.log, version_, scheme_);
  // The update error comes back unwrapped and is not logged, which is why the last message below
  // still belongs to the object handled before it.
  EXPECT_EQ(err.message(), "Internal error occurred: injected failure");
  EXPECT_EQ(log.Messages().back(), "ownerReferences removed");  // the role just before
  EXPECT_EQ(Live(kClusterRoles, "", "gatekeeper-manager-role")["metadata"]["ownerReferences"].size(), 1u);
  // The binding comes after the role, so it must be untouched: the first error ends the walk.
  EXPECT_EQ(Live({"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}, "", "gatekeeper-manager-rolebinding")
                ["metadata"]["ownerReferences"]
                    .size(),
            1u);

  ASSERT_TRUE(sim().Delete(kNamespaces, "", kGatekeeperNamespace).ok());
  CapturedLog again;
  // This second run also finishes what the failed one left undone among the cluster-scoped
  // objects; references already removed are no obstacle.
  ASSERT_TRUE(unsetOwnerReferences(ctx, client(), again.log, version_, scheme_).ok());
  size_t skipped = 0;
  for (const Json& r : again.Records()) {
    if (r["msg"] == "skipped deletion on terminating or terminated namespace") {
      ++skipped;
      EXPECT_EQ(r.size(), 3u) << r.dump();  // level, msg, name
    }
  }
  // The same number of namespaced objects that batchDelete skips for a terminating namespace.
  EXPECT_EQ(skipped, 10u);

  // When the state of the namespace cannot be read, the call gives up with that error instead of
  // guessing whether to skip.
  control().FailNext({"get", "namespaces", "", ""}, 1, 500);
  EXPECT_EQ(unsetOwnerReferences(ctx, client(), again.log, version_, scheme_).message(),
            "fetching namespace '/gatekeeper-system': Internal error occurred: injected failure");
}

}  // namespace
}  // namespace warden::controllers
