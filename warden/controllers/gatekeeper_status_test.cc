// The status step against an in-memory client: the readiness tests on every
// shape of object a cache may hold, the seven rows of the readiness
// decision, the condition manager calls, when the ExtensionIntegration is
// written and what, and the settings report. The same behaviour on the wire
// is in gatekeeper_status_kubesim_test.cc.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kube/client/testing/fake_client.h"
#include "kube/core/error.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/gatekeeper_readiness.h"
#include "warden/controllers/gatekeeper_status.h"
#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using kube::Json;
using testsupport::CapturedLog;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// Spelled out a second time because the constant in gatekeeper_status.cc is private to that file.
// A change of the published text then shows up as a failing test.
constexpr const char* kPriorMessage =
    "A previous Gatekeeper installation was detected. External Gatekeeper installations might interfere with "
    "ZARN policies. To manage this cluster with KVT policies, you must first uninstall the previous Gatekeeper "
    "installation.";

using kube::testing::FakeClient;
using Verb = FakeClient::Verb;

// A client over memory whose creates and deletes succeed without touching
// what it holds: they stand for writes that reached the API server but not
// yet the cache this client plays. `writeFailure` answers them instead.
std::shared_ptr<FakeClient> CacheClient(kube::Error writeFailure = {}) {
  auto c = std::make_shared<FakeClient>();
  // An empty kind makes the answer hold for whichever kind is created or deleted. Updates get no
  // answer here, so they do change the memory, and the tests can read back the published status.
  c->Answer(Verb::kCreate, "", writeFailure);
  c->Answer(Verb::kDelete, "", writeFailure);
  return c;
}

// A copy of the stored object, null when there is none.
Json Stored(const FakeClient& c, const std::string& kind, const std::string& ns, const std::string& name) {
  // The null result is what callers test with is_null or is_object before they look into the
  // object.
  std::optional<kube::Object> o = c.Stored(kind, ns, name);
  return o ? o->json() : Json();
}

// A null argument leaves out "status" altogether. Anything else becomes "conditions" unchecked, so
// tests can pass in a value that is no list or a list with malformed entries.
Json Deployment(Json conditions) {
  Json d = {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"namespace", "gatekeeper-system"}, {"name", "gatekeeper-controller-manager"}}}};
  if (!conditions.is_null()) d["status"] = {{"conditions", std::move(conditions)}};
  return d;
}
Json Available(const char* status) { return {{"type", "Available"}, {"status", status}}; }

// A null argument leaves out "subsets"; other values are stored as they are, malformed ones
// included.
Json Endpoints(Json subsets) {
  Json e = {{"apiVersion", "v1"},
            {"kind", "Endpoints"},
            {"metadata", {{"namespace", "gatekeeper-system"}, {"name", "gatekeeper-webhook-service"}}}};
  if (!subsets.is_null()) e["subsets"] = std::move(subsets);
  return e;
}
// A list of one address. It is put under "addresses" or "notReadyAddresses" as a case needs, and
// the key alone decides whether it counts as ready.
const Json kReadyAddress = Json::array({{{"ip", "10.0.0.7"}}});

// The metadata has no namespace because these kinds are cluster-scoped; decideReadiness looks them
// up with an empty one.
Json WebhookConfiguration(const char* kind, const char* name) {
  return {{"apiVersion", "admissionregistration.k8s.io/v1"}, {"kind", kind}, {"metadata", {{"name", name}}}};
}

// Without an argument the object has no "status" member, which is a different starting point from
// an empty status object. The "spec" is there so that tests can see that publishing leaves it
// alone.
Json ExtensionIntegration(Json status = nullptr) {
  Json e = {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
            {"kind", "ExtensionIntegration"},
            {"metadata", {{"namespace", "halden-system-zarn"}, {"name", "policy-warden"}}},
            {"spec", {{"extensionHealth", 2}, {"extensionState", 3}}}};
  if (!status.is_null()) e["status"] = std::move(status);
  return e;
}

// For calls that take a ctrl::Context; `ctx` above is a kube::Context and goes to the writes made
// directly through the reconciler.
const ctrl::Context kCtx;

// ---- Readiness ----

TEST(ReadinessTest, DeploymentAndEndpoints) {
  // Each row stores at most one object and asks one of the two functions. With "Available" entries
  // False then True the answer is false, since the first one settles it. With an empty subset, a
  // not-ready one and a ready one the answer is true, since the search goes on. "true" in lower
  // case fails because the comparison is exact.
  struct Case {
    const char* name;
    bool deployment;  // else the Endpoints object
    Json object;      // null: not stored
    kube::Error getFailure;
    bool ready;
  } cases[] = {
      {"deployment not found", true, nullptr, {}, false},
      {"deployment without status", true, Deployment(nullptr), {}, false},
      {"deployment available", true, Deployment({Available("True")}), {}, true},
      {"deployment not available", true, Deployment({Available("False")}), {}, false},
      {"deployment available status in lower case", true, Deployment({Available("true")}), {}, false},
      {"deployment only progressing", true,
       Deployment({{{"type", "Progressing"}, {"status", "True"}}}), {}, false},
      {"first Available entry false, second true", true, Deployment({Available("False"), Available("True")}), {},
       false},
      {"first Available entry true, second false", true,
       Deployment({{{"type", "Progressing"}, {"status", "False"}}, Available("True"), Available("False")}), {}, true},
      {"conditions not a list", true, Deployment(Json{{"type", "Available"}}), {}, false},
      {"malformed entries skipped", true, Deployment({7, nullptr, {{"type", 1}}, Available("True")}), {}, true},
      {"Available entry without status", true, Deployment({{{"type", "Available"}}}), {}, false},
      {"endpoints not found", false, nullptr, {}, false},
      {"endpoints without subsets", false, Endpoints(nullptr), {}, false},
      {"endpoints with a ready address", false, Endpoints({{{"addresses", kReadyAddress}}}), {}, true},
      {"endpoints with only not-ready addresses", false, Endpoints({{{"notReadyAddresses", kReadyAddress}}}), {},
       false},
      {"endpoints with an empty subset then a ready one", false,
       Endpoints({{{"addresses", Json::array()}}, {{"notReadyAddresses", kReadyAddress}}, {{"addresses", kReadyAddress}}}),
       {}, true},
      {"endpoints with malformed subsets", false, Endpoints({1, {{"addresses", "10.0.0.7"}}}), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row keeps an object stored by one row from answering the read of
    // another.
    const std::shared_ptr<FakeClient> held = CacheClient();
    FakeClient& client = *held;
    // With nothing stored, the read answers not found, which has to come out as false.
    if (!c.object.is_null()) client.Put(kube::Object(c.object));
    kube::Result<bool> ready =
        c.deployment ? isDeploymentReady(kCtx, client, "gatekeeper-system", "gatekeeper-controller-manager")
                     : isEndpointReady(kCtx, client, "gatekeeper-system", "gatekeeper-webhook-service");
    // Not found and malformed objects must give a value too, so an error fails the row even where
    // `ready` is false.
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    EXPECT_EQ(*ready, c.ready);
  }
}

// Sets the failing read apart from the missing object: a missing one gives false, this one has to
// give the error.
TEST(ReadinessTest, ReadFailureIsTheError) {
  for (bool deployment : {true, false}) {
    SCOPED_TRACE(deployment ? "deployment" : "endpoints");
    const std::shared_ptr<FakeClient> held = CacheClient();
    FakeClient& client = *held;
    // Both objects are stored in a ready state, so only the failing read can keep the answer from
    // being true.
    client.Put(kube::Object(Deployment({Available("True")})));
    client.Put(kube::Object(Endpoints({{{"addresses", kReadyAddress}}})));
    // Only reads of the kind under test fail. The error is of another sort than not found, so it
    // must not be turned into false.
    client.Answer(Verb::kGet, deployment ? "Deployment" : "Endpoints", kube::NewServiceUnavailable("try later"));
    kube::Result<bool> ready =
        deployment ? isDeploymentReady(kCtx, client, "gatekeeper-system", "gatekeeper-controller-manager")
                   : isEndpointReady(kCtx, client, "gatekeeper-system", "gatekeeper-webhook-service");
    ASSERT_FALSE(ready.ok());
    EXPECT_TRUE(kube::IsServiceUnavailable(ready.error())) << ready.error().message();
  }
}

// ---- The reconciler's status step ----

class StatusTest : public ::testing::Test {
 protected:
  // Puts a new client, log, condition manager and status into `r_`. Table tests call it again for
  // each row, so that stored objects, recorded writes, log records and held conditions do not
  // carry over. `r_` itself is not rebuilt: state it keeps outside the four fields set here stays
  // from row to row.
  void SetUp() override {
    client_ = CacheClient();
    log_ = CapturedLog();
    r_.Client = client_;
    r_.Log = log_.log;
    auto cm = InitializeConditionManager();
    ASSERT_TRUE(cm.ok()) << cm.error().message();
    // The manager and the status must come from the same call. The manager writes into that
    // status, and the tests compare it with what was published.
    r_.ConditionManager = cm->ConditionManager;
    r_.AppStatus = cm->AppStatus;
  }

  // The entries are default-made, which is enough because the decision only asks whether the list
  // is empty.
  static intents::OpaPolicyList Policies(int n) {
    intents::OpaPolicyList list;
    list.Items.resize(n);
    return list;
  }

  // The stored ExtensionIntegration's condition of `type`, as JSON.
  Json StoredCondition(const std::string& type) {
    // Looks at the published object, not at the conditions in memory. The result is null when the
    // object is not stored or its list has no entry of that type.
    Json ei = Stored(*client_, "ExtensionIntegration", "halden-system-zarn", "policy-warden");
    if (ei.is_null()) return nullptr;
    for (const Json& c : ei["status"].value("applicationConditions", Json::array())) {
      if (c.value("type", "") == type) return c;
    }
    return nullptr;
  }

  std::shared_ptr<FakeClient> client_;
  CapturedLog log_;
  GatekeeperReconciler r_;
};

// Runs the whole step for each outcome and reads back what was published. The rows follow the
// order of the decision, and some have several reasons at once to show which one wins: with no
// policies and a prior installation the result is "gatekeeper disabled".
TEST_F(StatusTest, TheFirstRowThatAppliesDecides) {
  struct Objects {
    // All true by default, so a row with {} describes a cluster where everything is in place, and
    // a row that turns one flag off tests that object alone.
    bool deploymentReady = true, endpointsReady = true, validating = true, mutating = true;
  };
  struct Case {
    const char* name;
    int policies;
    bool prior;
    Objects objects;
    // In these rows the objects are stored and ready, so the "False" result can come only from the
    // read that fails.
    std::vector<std::string> failingKinds;  // reads of these kinds fail
    // Status, reason and message expected of "Gatekeeper Readiness". The reason follows the
    // status: "True" gives "Healthy", "False" gives "Unhealthy" and "Unknown" gives "Skipped".
    const char* status;
    const char* reason;
    const char* message;
  } cases[] = {
      {"no policies", 0, false, {false, false, false, false}, {}, "True", "Healthy", "gatekeeper disabled"},
      {"no policies beats a prior installation", 0, true, {}, {}, "True", "Healthy", "gatekeeper disabled"},
      {"prior installation, whatever the deployment", 2, true, {false, false, false, false}, {}, "Unknown",
       "Skipped", kPriorMessage},
      {"deployment not ready", 1, false, {false, true, true, true}, {}, "False", "Unhealthy",
       "gatekeeper deployment is not ready"},
      {"deployment unreadable", 1, false, {}, {"Deployment"}, "False", "Unhealthy",
       "gatekeeper deployment is not ready"},
      {"endpoints not ready", 1, false, {true, false, true, true}, {}, "False", "Unhealthy",
       "gatekeeper service endpoints are not ready"},
      {"endpoints unreadable", 1, false, {}, {"Endpoints"}, "False", "Unhealthy",
       "gatekeeper service endpoints are not ready"},
      {"no validating webhook configuration", 1, false, {true, true, false, true}, {}, "False", "Unhealthy",
       "gatekeeper validating webhook is not installed"},
      {"validating webhook configuration unreadable", 1, false, {}, {"ValidatingWebhookConfiguration"}, "False",
       "Unhealthy", "gatekeeper validating webhook is not installed"},
      {"no mutating webhook configuration", 1, false, {true, true, true, false}, {}, "False", "Unhealthy",
       "gatekeeper mutating webhook is not installed"},
      {"mutating webhook configuration unreadable", 1, false, {}, {"MutatingWebhookConfiguration"}, "False",
       "Unhealthy", "gatekeeper mutating webhook is not installed"},
      {"ready", 1, false, {}, {}, "True", "Healthy", "gatekeeper is ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already been set up once for the test; this call gives the row its own
    // client, log and conditions.
    SetUp();
    client_->Put(kube::Object(ExtensionIntegration()));
    // The deployment is stored in each row and only its condition changes, so this covers "not
    // ready" as distinct from "not found".
    client_->Put(kube::Object(Deployment({Available(c.objects.deploymentReady ? "True" : "False")})));
    // The flag moves the same address between the two lists, so the Endpoints object exists either
    // way.
    client_->Put(kube::Object(Endpoints({{{c.objects.endpointsReady ? "addresses" : "notReadyAddresses", kReadyAddress}}})));
    // The webhook configurations have no readiness of their own. Only their presence counts, so a
    // false flag leaves the object out.
    if (c.objects.validating) {
      client_->Put(kube::Object(WebhookConfiguration("ValidatingWebhookConfiguration", "gatekeeper-validating-webhook-configuration")));
    }
    if (c.objects.mutating) {
      client_->Put(kube::Object(WebhookConfiguration("MutatingWebhookConfiguration", "gatekeeper-mutating-webhook-configuration")));
    }
    for (const std::string& kind : c.failingKinds) {
      // The stored object stays in memory, but reading this kind now fails.
      client_->Answer(Verb::kGet, kind, kube::NewInternalError("boom"));
    }

    // Failing reads have only picked a row by now, so the step as a whole still has to succeed.
    kube::Error err = r_.calculateAndUpdateStatus(kCtx, Policies(c.policies), c.prior);
    ASSERT_TRUE(err.ok()) << err.message();

    // The decided condition and its copies in Ready and Healthy, in the
    // manager's order, with the version.
    Json ei = Stored(*client_, "ExtensionIntegration", "halden-system-zarn", "policy-warden");
    ASSERT_TRUE(ei.is_object());
    // The version is published in all rows, also when Gatekeeper is disabled or a prior
    // installation was found.
    EXPECT_EQ(ei["status"].value("applicationVersion", ""), "v3.19.1");
    std::vector<std::string> types;
    for (const Json& cond : ei["status"]["applicationConditions"]) types.push_back(cond.value("type", ""));
    EXPECT_EQ(types, (std::vector<std::string>{"Gatekeeper Readiness", "Healthy", "Ready"}));
    for (const char* type : {"Gatekeeper Readiness", "Healthy", "Ready"}) {
      SCOPED_TRACE(type);
      Json cond = StoredCondition(type);
      ASSERT_TRUE(cond.is_object());
      EXPECT_EQ(cond.value("status", ""), c.status);
      // A true derivative leaves Ready and Healthy true without a reason or
      // message; otherwise they carry the derivative's.
      bool copied = std::string(type) == "Gatekeeper Readiness" || std::string(c.status) != "True";
      // In the "ready" row, "Gatekeeper Readiness" has reason "Healthy" and its message, while
      // Ready and Healthy have neither. In the "deployment not ready" row all three have reason
      // "Unhealthy" and the same message.
      EXPECT_EQ(cond.value("reason", ""), copied ? c.reason : "");
      EXPECT_EQ(cond.value("message", ""), copied ? c.message : "");
      // The key has to be absent, not merely empty.
      EXPECT_FALSE(cond.contains("severity"));
      EXPECT_TRUE(cond["lastTransitionTime"].is_string());
    }
    // The object's "spec" field is the platform's and stays.
    EXPECT_EQ(ei["spec"], (Json{{"extensionHealth", 2}, {"extensionState", 3}}));
    // One update is enough here because its answer already holds both fields. The exact list also
    // shows that the step wrote to no other object.
    EXPECT_EQ(client_->Writes(), (std::vector<std::string>{"update ExtensionIntegration"}));
    // Errors of the checks are no errors of the step.
    for (const Json& rec : log_.Records()) EXPECT_NE(rec.value("level", ""), "error") << rec.dump();
  }
}

// The decision succeeds and only the write fails. Each outcome has its own log text, taken from
// the `failure` field of its row, and the caller still gets the original error.
TEST_F(StatusTest, PublishingFailureIsLoggedWithTheRowAndReturned) {
  // No Deployment is stored in any row, so one policy without a prior installation ends at the
  // deployment row.
  struct Case {
    const char* name;
    int policies;
    bool prior;
    const char* record;
  } cases[] = {
      {"disabled", 0, false, "failed to update gatekeeper status when gatekeeper is disabled"},
      {"prior installation", 1, true, "failed to update gatekeeper status when gatekeeper installation is detected"},
      {"deployment", 1, false, "failed to update gatekeeper status when gatekeeper deployment is not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    client_->Put(kube::Object(ExtensionIntegration()));
    // The update is refused as a conflict, as when somebody else has changed the object since it
    // was read.
    client_->Answer(Verb::kUpdate, "",
                    kube::NewConflict("clusters.zarn.halden.io", "extensionintegrations", "policy-warden",
                                      "the object has been modified"));
    kube::Error err = r_.calculateAndUpdateStatus(kCtx, Policies(c.policies), c.prior);
    EXPECT_TRUE(kube::IsConflict(err)) << err.message();
    std::vector<Json> records = log_.Records();
    ASSERT_FALSE(records.empty());
    // Only the last record is looked at, because the debug record about the update is logged
    // before the write is tried.
    EXPECT_EQ(records.back().value("level", ""), "error");
    EXPECT_EQ(records.back().value("msg", ""), c.record);
    EXPECT_EQ(records.back().value("error", ""), err.message());
  }
}

// The cache may not hold the webhook configuration a reconcile has just
// created (or may still hold one it has just deleted) when the status step
// runs; the pass's own successful writes decide then, and only until the
// next reconcile starts.
TEST_F(StatusTest, WebhookConfigurationsAsThePassLeftThemWhileTheCacheLags) {
  // Delete names its target by kind, namespace and name, whereas Create takes the object itself.
  const kube::GroupVersionKind vwcGVK{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"};
  const char* vwcName = "gatekeeper-validating-webhook-configuration";
  // The rows pair what the cache holds with what the pass wrote. A successful write outweighs the
  // cache, and a delete answered with not found counts as done. A write that failed otherwise is
  // ignored, so after a failed delete the cached configuration still gives "gatekeeper is ready".
  struct Case {
    const char* name;
    bool cached;              // the cache holds the configuration
    const char* write;        // what the pass did: "create", "delete" or ""
    kube::Error writeFailure;
    const char* message;
  } cases[] = {
      {"created, not cached yet", false, "create", {}, "gatekeeper is ready"},
      {"deleted, still cached", true, "delete", {}, "gatekeeper validating webhook is not installed"},
      {"deleted, already gone on the server", true, "delete", kube::NewNotFound("", "x", "y"),
       "gatekeeper validating webhook is not installed"},
      {"creation failed", false, "create", kube::NewInternalError("boom"),
       "gatekeeper validating webhook is not installed"},
      {"deletion failed", true, "delete", kube::NewInternalError("boom"), "gatekeeper is ready"},
      {"no write, the cache decides", true, "", {}, "gatekeeper is ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    client_->Put(kube::Object(ExtensionIntegration()));
    // Everything but the validating configuration is in place, so it alone decides the message.
    client_->Put(kube::Object(Deployment({Available("True")})));
    client_->Put(kube::Object(Endpoints({{{"addresses", kReadyAddress}}})));
    client_->Put(kube::Object(WebhookConfiguration("MutatingWebhookConfiguration", "gatekeeper-mutating-webhook-configuration")));
    if (c.cached) client_->Put(kube::Object(WebhookConfiguration("ValidatingWebhookConfiguration", vwcName)));
    // Replaces the answers set by CacheClient. Both verbs get the row's result although a row uses
    // at most one of them.
    client_->Answer(Verb::kCreate, "", c.writeFailure);
    client_->Answer(Verb::kDelete, "", c.writeFailure);
    // The write goes through `r_` and not `client_`, because the reconciler is what remembers it.
    // Its result is dropped: in some rows it is meant to fail, and what counts is the message
    // afterwards.
    if (std::string(c.write) == "create") {
      kube::Object vwc(WebhookConfiguration("ValidatingWebhookConfiguration", vwcName));
      (void)r_.Create(ctx, vwc);
    } else if (std::string(c.write) == "delete") {
      (void)r_.Delete(ctx, vwcGVK, "", vwcName);
    }

    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the step
    // succeeded.
    ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(1), false));
    EXPECT_EQ(StoredCondition("Gatekeeper Readiness").value("message", ""), c.message);

    // A new reconcile forgets the last one's writes and reads the cache
    // again (its listing fails here, after the record is cleared).
    (void)r_.Reconcile(kCtx, {"", "mock-opa-policy"});
    // Nothing was written since the record was cleared, so the cache decides. The "created, not
    // cached yet" row goes from ready to not installed, and the "deleted, still cached" row from
    // not installed back to ready.
    ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(1), false));
    EXPECT_EQ(StoredCondition("Gatekeeper Readiness").value("message", ""),
              c.cached ? "gatekeeper is ready" : "gatekeeper validating webhook is not installed");
  }
}

TEST_F(StatusTest, ExtensionIntegrationReadFailureIsReturnedWithTheRowLogged) {
  // Only this kind fails to read, so the decision itself runs as usual. With no Deployment stored
  // it ends at the deployment row, whose text is the one logged below.
  client_->Answer(Verb::kGet, "ExtensionIntegration", kube::NewServiceUnavailable("try later"));
  kube::Error err = r_.calculateAndUpdateStatus(kCtx, Policies(1), false);
  EXPECT_TRUE(kube::IsServiceUnavailable(err)) << err.message();
  EXPECT_EQ(log_.Messages().back(), "failed to update gatekeeper status when gatekeeper deployment is not ready");
  // The failure comes before the comparison, so no write may have been tried.
  EXPECT_TRUE(client_->Writes().empty());
}

TEST_F(StatusTest, MissingExtensionIntegrationKeepsTheConditionsInMemory) {
  // The object to publish to does not exist, which the step treats as success and not as an error.
  ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(0), false));
  // The whole log is compared, so a second record of whatever level would fail the test.
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"gatekeeper extension integration resource not found"}));
  EXPECT_EQ(log_.Records()[0].value("level", ""), "info");
  EXPECT_TRUE(client_->Writes().empty());
  // The condition was set in memory before publishing was tried, so the manager has it although
  // nothing was written.
  kube::Result<clusters::Condition> held = r_.ConditionManager->GetApplicationCondition("Gatekeeper Readiness");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->Message, "gatekeeper disabled");

  // Once the object exists, the next pass fills it.
  client_->Put(kube::Object(ExtensionIntegration()));
  // The same call as before now finds the object. Its status is still without conditions and so
  // differs from memory, which leads to the write.
  ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(0), false));
  EXPECT_EQ(StoredCondition("Gatekeeper Readiness").value("message", ""), "gatekeeper disabled");
}

// Hands conditions straight to the update, past the readiness decision, so that texts the decision
// does not produce can be tried as well.
TEST_F(StatusTest, ConditionWrappersMapToTheManagerCalls) {
  client_->Put(kube::Object(ExtensionIntegration()));
  // "maybe" is neither "True" nor "False" and has to end up as "Unknown". The percent sign in the
  // first message would show if the text were used as a format.
  ASSERT_FALSE(r_.updateGatekeeperStatus(kCtx, {{"Custom", "True", "fine %d"},
                                                {"Other", "False", "broken"},
                                                {"Third", "maybe", "no idea"},
                                                {"Gatekeeper Readiness", "Unknown", "later"}}));
  struct Want {
    const char* type;
    const char* status;
    const char* reason;
    const char* message;
    // "Info" is expected on types the manager was not set up with, and none on "Gatekeeper
    // Readiness" or on Ready. Only "Gatekeeper Readiness" feeds Ready: "Other" is "False", yet
    // Ready is "Unknown" with the message "later".
    const char* severity;
  } wants[] = {
      // The message is an argument of "%s", never a format.
      {"Custom", "True", "Healthy", "fine %d", "Info"},
      {"Other", "False", "Unhealthy", "broken", "Info"},
      {"Third", "Unknown", "Skipped", "no idea", "Info"},
      {"Gatekeeper Readiness", "Unknown", "Skipped", "later", ""},
      {"Ready", "Unknown", "Skipped", "later", ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.type);
    Json cond = StoredCondition(w.type);
    EXPECT_EQ(cond.value("status", ""), w.status);
    EXPECT_EQ(cond.value("reason", ""), w.reason);
    EXPECT_EQ(cond.value("message", ""), w.message);
    // An absent key reads as "" here, so an empty expectation accepts a condition without a
    // severity.
    EXPECT_EQ(cond.value("severity", ""), w.severity);
  }
  // What was written is what memory holds.
  Json ei = Stored(*client_, "ExtensionIntegration", "halden-system-zarn", "policy-warden");
  EXPECT_EQ(ei["status"]["applicationConditions"],
            clusters::ConditionsToJSON(r_.AppStatus->GetApplicationConditions()));
}

TEST_F(StatusTest, ConditionManagerFailurePublishesNothing) {
  // The object is stored so that the empty list of writes below is due to the failing manager and
  // not to a missing object.
  client_->Put(kube::Object(ExtensionIntegration()));
  // A manager without an accessor fails every operation.
  r_.ConditionManager = conditionmanager::NewApplicationConditionSet().Manage(nullptr);
  kube::Error err = r_.calculateAndUpdateStatus(kCtx, Policies(0), false);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(client_->Writes().empty());
  // The decision does not need the manager, so the row was already chosen and its text is logged
  // with the failure.
  EXPECT_EQ(log_.Messages().back(), "failed to update gatekeeper status when gatekeeper is disabled");
}

// ---- updateExtensionIntegration ----

clusters::Condition Cond(const char* type, const char* status, int64_t at, const char* message = "m") {
  // `at` is in Unix seconds; 1714557600 is 2024-05-01T10:00:00Z. The severity stays empty, which
  // lets the cases below set one as a difference.
  clusters::Condition c;
  c.Type = type;
  c.Status = status;
  c.LastTransitionTime = kube::Time::FromUnix(at);
  c.Reason = "Healthy";
  c.Message = message;
  return c;
}

// Stores many forms of status against the same conditions in memory. The first four rows differ in
// text at most and must not lead to a write; the others differ in meaning or cannot be read and
// must.
TEST(UpdateExtensionIntegrationTest, WritesOnlyWhenVersionOrConditionsDiffer) {
  // The third time is one second after the others, so the row that sets it to 10:00:02 is off by
  // exactly one second. The row with the offset stays equal, as 12:00:00+02:00 is the 10:00:00Z of
  // the first condition.
  const clusters::Conditions memory = {Cond("Gatekeeper Readiness", "True", 1714557600),
                                       Cond("Healthy", "True", 1714557600), Cond("Ready", "True", 1714557601)};
  const Json memoryJSON = clusters::ConditionsToJSON(memory);
  // Changes a copy, so each row starts from the same conditions and differs from them in one
  // place.
  auto with = [&](std::function<void(Json&)> change) {
    Json conditions = memoryJSON;
    change(conditions);
    return conditions;
  };
  struct Case {
    const char* name;
    // Null and an empty object are separate rows because the first leaves out the member and the
    // second stores it without fields.
    Json status;  // stored; null: no status at all
    bool write;
  } cases[] = {
      {"same version and conditions", {{"applicationVersion", "v3.19.1"}, {"applicationConditions", memoryJSON}},
       false},
      {"same instants written with an offset",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions",
         with([](Json& c) { c[0]["lastTransitionTime"] = "2024-05-01T12:00:00+02:00"; })}},
       false},
      {"fields this operator does not know",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions", with([](Json& c) { c[1]["observedGeneration"] = 4; })}},
       false},
      {"explicit empty severity",
       {{"applicationVersion", "v3.19.1"}, {"applicationConditions", with([](Json& c) { c[2]["severity"] = ""; })}},
       false},
      {"other version", {{"applicationVersion", "v3.18.0"}, {"applicationConditions", memoryJSON}}, true},
      {"no version", {{"applicationConditions", memoryJSON}}, true},
      {"one time a second off",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions", with([](Json& c) { c[2]["lastTransitionTime"] = "2024-05-01T10:00:02Z"; })}},
       true},
      {"one message changed",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions", with([](Json& c) { c[1]["message"] = "other"; })}},
       true},
      {"one status changed",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions", with([](Json& c) { c[0]["status"] = "False"; })}},
       true},
      {"a severity set",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions", with([](Json& c) { c[0]["severity"] = "Info"; })}},
       true},
      {"a condition more", {{"applicationVersion", "v3.19.1"},
                            {"applicationConditions", with([](Json& c) { c.push_back(c[0]); })}},
       true},
      {"other order", {{"applicationVersion", "v3.19.1"},
                       {"applicationConditions", with([](Json& c) { std::swap(c[0], c[2]); })}},
       true},
      {"conditions unreadable", {{"applicationVersion", "v3.19.1"}, {"applicationConditions", "True"}}, true},
      {"a time unreadable",
       {{"applicationVersion", "v3.19.1"},
        {"applicationConditions", with([](Json& c) { c[0]["lastTransitionTime"] = "yesterday"; })}},
       true},
      {"empty status", Json::object(), true},
      {"no status", nullptr, true},
      {"status not an object", "broken", true},
  };
  // Each row runs twice. Without a status subresource one update stores everything; with it the
  // update leaves the status as stored and a second write has to follow.
  for (bool subresource : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (subresource ? ", status subresource" : ""));
      const std::shared_ptr<FakeClient> held = CacheClient();
      FakeClient& client = *held;
      client.SetStatusSubresource(subresource);
      Json stored = ExtensionIntegration(c.status);
      // A status field this code does not set, to show that it survives the write. It can only be
      // added where the row's status is an object.
      if (c.status.is_object()) stored["status"]["extra"] = "kept";
      // Gives the stored object a version to start from. It is taken out of the comparison after a
      // write but must be unchanged when nothing is written.
      stored["metadata"]["resourceVersion"] = "1";
      client.Put(kube::Object(stored));
      CapturedLog log;
      kube::Error err = updateExtensionIntegration(kCtx, client, memory, "v3.19.1", log.log);
      ASSERT_TRUE(err.ok()) << err.message();
      Json ei = Stored(client, "ExtensionIntegration", "halden-system-zarn", "policy-warden");
      ASSERT_TRUE(ei.is_object());
      if (!c.write) {
        EXPECT_TRUE(client.Writes().empty());
        EXPECT_TRUE(log.Records().empty());
        // Compares the whole object, resource version included, so a write of the same content
        // would be noticed too.
        EXPECT_EQ(ei, stored);
        continue;
      }
      std::vector<std::string> wantWrites = {"update ExtensionIntegration"};
      // The order matters: the ordinary update goes first, and its answer shows that the status
      // write is needed.
      if (subresource) wantWrites.push_back("status ExtensionIntegration");
      EXPECT_EQ(client.Writes(), wantWrites);
      // Exactly the two fields changed.
      Json want = stored;
      // The rows with no status or with the text "broken" are expected to end up with a new object
      // that holds just the two fields.
      if (!want["status"].is_object()) want["status"] = Json::object();
      want["status"]["applicationVersion"] = "v3.19.1";
      // The expected list is the one from memory, so a field unknown to this operator would not
      // come back in a rewritten condition.
      want["status"]["applicationConditions"] = memoryJSON;
      Json got = ei;
      got["metadata"].erase("resourceVersion");
      want["metadata"].erase("resourceVersion");
      EXPECT_EQ(got, want);
      // One record even when two writes are made, because it is logged once before the first of
      // them.
      ASSERT_EQ(log.Records().size(), 1u);
      Json rec = log.Records()[0];
      EXPECT_EQ(rec.value("level", ""), "debug");
      EXPECT_EQ(rec.value("msg", ""), "updating gatekeeper extension integration");
      EXPECT_EQ(rec["ApplicationConditions"], memoryJSON);
      EXPECT_EQ(rec["ApplicationVersion"], "v3.19.1");

      // Written once, the same call writes nothing more.
      client.ForgetCalls();
      // The status as just written has to read back as a match. If it did not, each later pass
      // would write the object again.
      ASSERT_FALSE(updateExtensionIntegration(kCtx, client, memory, "v3.19.1", log.log));
      EXPECT_TRUE(client.Writes().empty());
    }
  }
}

// Covers the empty list on the side of memory, where the key is removed instead of being stored as
// [].
TEST(UpdateExtensionIntegrationTest, EmptyMemoryAgainstAnEmptyStatus) {
  const std::shared_ptr<FakeClient> held = CacheClient();
  FakeClient& client = *held;
  client.Put(kube::Object(ExtensionIntegration({{"applicationVersion", "v3.19.1"}, {"applicationConditions", Json::array()}})));
  CapturedLog log;
  // The stored empty list equals the empty one in memory and the version is the same, so the
  // object is left as it is, empty list included.
  ASSERT_FALSE(updateExtensionIntegration(kCtx, client, {}, "v3.19.1", log.log));
  EXPECT_TRUE(client.Writes().empty());

  // Conditions stored by somebody else are dropped: an absent list stays
  // absent.
  client.Put(kube::Object(ExtensionIntegration({{"applicationVersion", "v3.19.1"},
                                   {"applicationConditions", {{{"type", "Ready"}, {"status", "True"}}}}})));
  // The stored list now has an entry and memory has none, so they differ. The write removes the
  // key, and only the version is left in the status.
  ASSERT_FALSE(updateExtensionIntegration(kCtx, client, {}, "v3.19.1", log.log));
  EXPECT_EQ(Stored(client, "ExtensionIntegration", "halden-system-zarn", "policy-warden")["status"],
            (Json{{"applicationVersion", "v3.19.1"}}));
}

TEST(UpdateExtensionIntegrationTest, Failures) {
  const clusters::Conditions memory = {Cond("Ready", "True", 1714557600)};
  {
    SCOPED_TRACE("read fails");
    const std::shared_ptr<FakeClient> held = CacheClient();
    FakeClient& client = *held;
    // Forbidden is an error to return, unlike not found, which the function takes as nothing to
    // do.
    client.Answer(Verb::kGet, "ExtensionIntegration",
                  kube::NewForbidden("clusters.zarn.halden.io", "extensionintegrations", "policy-warden", "no"));
    CapturedLog log;
    kube::Error err = updateExtensionIntegration(kCtx, client, memory, "v3.19.1", log.log);
    EXPECT_TRUE(kube::IsForbidden(err)) << err.message();
    EXPECT_TRUE(client.Writes().empty());
  }
  for (bool subresource : {false, true}) {
    SCOPED_TRACE(subresource ? "update fails, status subresource" : "update fails");
    const std::shared_ptr<FakeClient> held = CacheClient();
    FakeClient& client = *held;
    // With a subresource a second write would normally follow, so that run shows that the failed
    // update ends the call.
    client.SetStatusSubresource(subresource);
    client.Put(kube::Object(ExtensionIntegration()));
    client.Answer(Verb::kUpdate, "",
                  kube::NewConflict("clusters.zarn.halden.io", "extensionintegrations", "policy-warden",
                                    "the object has been modified"));
    CapturedLog log;
    kube::Error err = updateExtensionIntegration(kCtx, client, memory, "v3.19.1", log.log);
    EXPECT_TRUE(kube::IsConflict(err)) << err.message();
    // No status write after a failed update.
    EXPECT_EQ(client.Writes(), (std::vector<std::string>{"update ExtensionIntegration"}));
  }
}

// ---- updateSettingStatus ----

Json PolicySettings() {
  // "data" starts without a "status" key, so its presence afterwards tells whether the outcome was
  // written.
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"namespace", "halden-system-zarn"}, {"name", "policy-settings"}}},
          {"data", {{"setting", "{}"}, {"generation", "3"}}}};
}

// Each of the two skipped wrappers lacks one requirement only: `absent` has a phase but no
// settings, and `unspecified` has settings but no phase. Either one alone must be enough to
// prevent the write.
TEST_F(StatusTest, SettingStatusIsWrittenOnlyForAnOutcome) {
  dynamicconfig::SettingStateWrapper absent;  // SettingsExist false
  absent.Phase = settingstatus::kSettingStateApplied;
  dynamicconfig::SettingStateWrapper unspecified;
  unspecified.SettingsExist = true;
  dynamicconfig::SettingStateWrapper pending;
  pending.SettingsExist = true;
  pending.Phase = settingstatus::kSettingStatePending;
  pending.ObservedGeneration = 3;
  pending.Message = "Applying policy settings";
  // The two empty strings have no counterpart in the JSON expected below, so empty fields of a
  // condition are left out there.
  pending.Conditions["ReadPolicySettings"] = {"ReadPolicySettings", "True", "", "ReadPolicySettings", "",
                                              kube::Time::FromUnix(1714557600)};
  struct Case {
    const char* name;
    const dynamicconfig::SettingStateWrapper* ss;
    bool write;
  } cases[] = {
      {"no wrapper", nullptr, false},
      {"settings absent", &absent, false},
      {"phase unspecified", &unspecified, false},
      {"pending", &pending, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    client_->Put(kube::Object(PolicySettings()));
    // The wrapper is passed by pointer, and null is a valid argument that means there is nothing
    // to report.
    kube::Error err = r_.updateSettingStatus(kCtx, c.ss);
    ASSERT_TRUE(err.ok()) << err.message();
    Json cm = Stored(*client_, "ConfigMap", "halden-system-zarn", "policy-settings");
    if (!c.write) {
      EXPECT_TRUE(client_->Writes().empty());
      // Checks the stored data as well as the list of writes, so the ConfigMap must not have
      // gained the key by any path.
      EXPECT_FALSE(cm["data"].contains("status"));
      continue;
    }
    EXPECT_EQ(client_->Writes(), (std::vector<std::string>{"update ConfigMap"}));
    // ConfigMap values are strings, so the status is JSON text inside the object. Parsing it first
    // keeps the comparison independent of key order and spacing.
    Json status = Json::parse(cm["data"].value("status", ""));
    EXPECT_EQ(status, (Json{{"policy-warden",
                             {{"Phase", "Pending"},
                              {"ObservedGeneration", 3},
                              {"Message", "Applying policy settings"},
                              {"Conditions",
                               {{"ReadPolicySettings",
                                 {{"type", "ReadPolicySettings"},
                                  {"status", "True"},
                                  {"reason", "ReadPolicySettings"},
                                  {"lastUpdateTime", "2024-05-01T10:00:00Z"}}}}}}}}));
    EXPECT_TRUE(log_.Records().empty());
  }
}

// The settings exist and have a phase, so the write is due, but no ConfigMap is stored to take it.
TEST_F(StatusTest, SettingStatusFailureIsLoggedAndReturned) {
  dynamicconfig::SettingStateWrapper ss;
  ss.SettingsExist = true;
  ss.Phase = settingstatus::kSettingStateApplied;
  kube::Error err = r_.updateSettingStatus(kCtx, &ss);  // no ConfigMap
  EXPECT_EQ(err.message(), "no config map is present for the setting: policy-settings");
  std::vector<Json> records = log_.Records();
  // Exactly one record: the failure is logged once and then returned with the same text.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("level", ""), "error");
  EXPECT_EQ(records[0].value("msg", ""), "failed to update policy settings status");
  EXPECT_EQ(records[0].value("error", ""), err.message());
}

}  // namespace
}  // namespace warden::controllers
