// The install and removal flow and the exempt namespaces against kubesim,
// through the direct client: every read and write is an HTTP round trip.
// Readiness is set by the tests themselves (the Gatekeeper stand-in is off,
// or on with a readiness delay no test reaches), so no test waits on time.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/yaml.h"
#include "kube/discovery/discovery_client.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/controllers/admission_errors.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/decouple.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/gatekeeper_install.h"
#include "warden/controllers/helper.h"
#include "warden/controllers/test_support.h"
#include "warden/controllers/webhook.h"

namespace warden::controllers {
namespace {

using kube::GroupVersionResource;
using kube::Json;
using namespace testsupport;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// With null labels the object carries no "labels" key at all, rather than an explicit null one.
kube::Json Namespace(const std::string& name, const Json& labels = nullptr) {
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  if (!labels.is_null()) ns["metadata"]["labels"] = labels;
  return ns;
}

// The policy text goes into Spec.Policy as it is, with no check that it parses, so a test can also
// hand the reconciler text it cannot read.
intents::OpaPolicy NamedPolicy(const std::string& name, const std::string& text) {
  intents::OpaPolicy p;
  p.SetGroupVersionKind(intents::OpaPolicyGVK());
  p.ObjectMeta["name"] = name;
  p.Spec.Policy = text;
  return p;
}

// One target, the core group's Pod. On its own it makes the webhook's rule list exactly one entry:
// apiGroups [""], apiVersions ["*"], resources ["pods"], operations CREATE and UPDATE.
const char* kPodPolicy = R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}})";

// The records of a run with the given message.
const char* kPriorInstallationSkipped =
    "Gatekeeper installation was skipped because a prior installation of Gatekeeper was detected. View the logs "
    "above to find the exact conflicting resources.";

// The message must match exactly. A record without "msg" counts as an empty message, so it is
// passed over instead of raising an error. The records come back in the order they were logged.
std::vector<Json> RecordsWith(const CapturedLog& log, const std::string& msg) {
  std::vector<Json> out;
  for (const Json& r : log.Records()) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// The "state" of each "update gatekeeper state" record.
std::vector<std::string> States(const CapturedLog& log) {
  // Because updateGkState logs nothing when the state stays the same, this list holds real
  // transitions in order, and an empty list means that the pass left the state where it was.
  std::vector<std::string> out;
  for (const Json& r : RecordsWith(log, "update gatekeeper state")) out.push_back(r["state"]);
  return out;
}

// The texts that state::String gives for GatekeeperInstalling, WebhookEnabling and WebhookEnabled,
// compared word for word with the log. Changing a text there means changing it here.
const std::string kInstalling = "installing or updating gatekeeper";
const std::string kEnabling = "gatekeeper deployment and service is ready, enabling gatekeeper admission webhook";
const std::string kEnabled = "enabled gatekeeper admission webhook, gatekeeper is ready";

// A simulated cluster with one reconciler wired to it. The reconciler is a member and keeps its
// State from one Pass to the next, which is what the transition checks depend on. Start must run
// first in a test: until then there is no cluster and the reconciler has no client, scheme or
// configuration.
class InstallFlowTest : public ::testing::Test {
 protected:
  void Start(kubesim::Options options = {}) {
    // Set after the caller's options have been taken over, so these three values win over whatever
    // the caller passed in. Other options, such as those of WithStandin, are kept.
    options.threads = 8;
    options.namespace_termination = std::chrono::milliseconds(0);
    // The callback appends while a test may be reading or clearing the list, hence the lock here,
    // in Requests and around the clear in RemovalInOrder.
    options.request_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(line);
    };
    cluster_ = std::make_unique<SimCluster>(options);
    ASSERT_NE(cluster_->client, nullptr);
    ASSERT_NO_FATAL_FAILURE(CreatePlatform(sim(), /*integration=*/false));
    owner_uid_ = (*sim().Get(kNamespaces, "", "platform-owner"))["metadata"]["uid"];

    auto scheme = OperatorScheme();
    kube::RestConfig rc;
    rc.host = sim().url();
    // High limits keep client-side throttling from slowing down the discovery reads that build the
    // REST mapper.
    rc.qps = 10000;
    rc.burst = 10000;
    auto discovery = kube::DiscoveryClient::New(rc);
    ASSERT_TRUE(discovery.ok());
    auto mapper = kube::DiscoveryRESTMapper::New(*discovery);
    ASSERT_TRUE(mapper.ok()) << mapper.error().message();

    r_.Client = cluster_->client;
    r_.ClientScheme = scheme;
    // The mapper turns a policy's kinds into webhook resources, such as Pod into "pods". Without
    // one, install derives no rules from the policies at all.
    r_.RestMapper = *mapper;
    r_.Log = log_.log;
    r_.Config = std::make_shared<dynamicconfig::Config>(dynamicconfig::DefaultConfig("registry.example/gatekeeper"));
    // ServerVersion stays unset here, so the reconciler keeps this version for the whole test and
    // never reads it again. The test that follows a version change sets both fields itself.
    r_.K8sVersion = sim().options().version;
  }

  kubesim::Simulator& sim() { return *cluster_->sim; }
  kubesim::Control& control() { return sim().control(); }

  // One complete reconcile. The list alone picks the direction: an empty one removes Gatekeeper,
  // any other installs or updates it.
  GatekeeperOutcome Pass(const std::vector<intents::OpaPolicy>& policies) {
    intents::OpaPolicyList list;
    list.Items = policies;
    return r_.reconcileGatekeeper(ctx_, list);
  }

  // The controller-manager deployment available, and, when `endpoints`, the
  // webhook service with a ready address.
  void MakeReady(bool endpoints = true) {
    // The deployment must already exist, so a Pass with a policy has to come before this call. The
    // status goes through UpdateStatus, apart from the spec that the reconciler writes.
    auto dep = sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
    ASSERT_TRUE(dep.ok());
    Json d = *dep;
    d["status"] = Json::parse(R"({"conditions":[{"type":"Available","status":"True"}]})");
    ASSERT_TRUE(sim().UpdateStatus(kDeployments, d).ok());
    // Stopping here leaves the deployment ready and the service without an address, which is the
    // state between the two checks of shouldInstallWebhook.
    if (!endpoints) return;
    Json ep = {{"apiVersion", "v1"},
               {"kind", "Endpoints"},
               {"metadata", {{"name", "gatekeeper-webhook-service"}, {"namespace", "gatekeeper-system"}}},
               {"subsets", Json::parse(R"([{"addresses":[{"ip":"10.0.0.1"}],"ports":[{"port":8443}]}])")}};
    ASSERT_TRUE(sim().Create(kEndpoints, ep).ok());
  }

  // The generation is stored as the string "3", since ConfigMap data holds only strings. A pass
  // reports it back as the number 3 in ObservedGeneration.
  void CreateSettings(const std::string& setting) {
    Json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}},
               {"data", {{"setting", setting}, {"generation", "3"}}}};
    ASSERT_TRUE(sim().Create(kConfigMaps, cm).ok());
  }

  // A failed read of any sort gives null, so is_null() is how the tests check that an object is
  // absent.
  Json Live(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto got = sim().Get(gvr, ns, name);
    return got.ok() ? *got : Json();
  }

  std::vector<std::string> Requests(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const std::string& line : requests_) {
      // rfind with start position 0 can match only at the beginning of the line, which makes this
      // a prefix test.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<SimCluster> cluster_;
  std::string owner_uid_;
  CapturedLog log_;
  GatekeeperReconciler r_;
  ctrl::Context ctx_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Takes one reconciler through the whole wait: nothing ready, then only the deployment, then the
// endpoints as well, then a steady state. Each stage builds on the cluster objects and the State
// left by the one before it, so the order of the steps matters.
TEST_F(InstallFlowTest, WaitsForGatekeeperThenInstallsTheWebhook) {
  Start();
  CreateSettings(R"({"gatekeeper":{"validatingWebhook":{"failurePolicy":"Fail","timeoutSeconds":5}}})");

  GatekeeperOutcome first = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_FALSE(first.detected);
  ASSERT_TRUE(first.settings.has_value());
  EXPECT_TRUE(first.settings->SettingsExist);
  // A waiting pass has neither failed nor finished, so recordInstall leaves the phase that Parse
  // set. For the same reason the install condition is "False" with an empty reason, where a
  // failure would give one.
  EXPECT_EQ(first.settings->Phase, "Pending");
  EXPECT_EQ(first.settings->ObservedGeneration, 3);
  EXPECT_EQ(first.settings->Conditions.at("InstallGatekeeper").Status, "False");
  EXPECT_EQ(first.settings->Conditions.at("InstallGatekeeper").Reason, "");
  EXPECT_EQ(first.settings->Conditions.at("Ready").Status, "False");

  // Every desired object but the validating webhook configuration.
  std::vector<kube::Object> desired = getManifests(*r_.ClientScheme);
  // Counts the objects that can be read instead of requiring each one, because the manifest set
  // includes the validating webhook configuration, which must still be missing at this point.
  // Adding or dropping a manifest changes the expected number.
  int present = 0;
  for (const kube::Object& o : desired) {
    auto got = cluster_->client->Get(ctx, o.GetGroupVersionKind(), o.GetNamespace(), o.GetName());
    if (got.ok()) ++present;
  }
  EXPECT_EQ(present, 28);
  EXPECT_TRUE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  // The exemption labels are written before the readiness check, so they are in place even though
  // this pass stops to wait.
  EXPECT_EQ(Live(kNamespaces, "", "halden-system-zarn")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"],
            "system");
  EXPECT_EQ(Live(kNamespaces, "", "kube-system")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"], "system");
  // The pass returns before it reaches "enabling", because shouldInstallWebhook fails at the
  // deployment and never looks at the endpoints.
  EXPECT_EQ(States(log_), std::vector<std::string>{kInstalling});
  EXPECT_EQ(RecordsWith(log_, "deployment not ready").size(), 1u);
  EXPECT_EQ(RecordsWith(log_, "waiting for healthy gatekeeper...").size(), 1u);
  EXPECT_EQ(r_.State, state::GatekeeperInstalling);

  // A second waiting pass changes no state.
  log_.sink->Clear();
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  EXPECT_EQ(States(log_), std::vector<std::string>{});
  EXPECT_EQ(RecordsWith(log_, "waiting for healthy gatekeeper...").size(), 1u);

  // The deployment alone is not enough.
  MakeReady(false);
  log_.sink->Clear();
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  EXPECT_EQ(RecordsWith(log_, "service endpoints not ready").size(), 1u);
  EXPECT_TRUE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());

  // A single address is enough for the service to count as ready; unlike MakeReady, this object
  // names no ports.
  ASSERT_TRUE(sim().Create(kEndpoints, {{"apiVersion", "v1"},
                                        {"kind", "Endpoints"},
                                        {"metadata", {{"name", "gatekeeper-webhook-service"},
                                                      {"namespace", "gatekeeper-system"}}},
                                        {"subsets", Json::parse(R"([{"addresses":[{"ip":"10.0.0.1"}]}])")}})
                  .ok());
  log_.sink->Clear();
  GatekeeperOutcome ready = Pass({NamedPolicy("pods", kPodPolicy), NamedPolicy("services", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Service"]}]}}})")});
  ASSERT_FALSE(ready.err) << ready.err.message();
  // "Installing" is missing from the list because the waiting passes left the reconciler in that
  // state, and setting the same state again logs nothing.
  EXPECT_EQ(States(log_), (std::vector<std::string>{kEnabling, kEnabled}));
  Json vwc = Live(kVWCs, "", "gatekeeper-validating-webhook-configuration");
  ASSERT_FALSE(vwc.is_null());
  for (const Json& w : vwc["webhooks"]) {
    // The configuration holds other webhooks too, such as the one guarding the ignore label. Only
    // this one takes its rules from the policies.
    if (w["name"] != "validation.gatekeeper.sh") continue;
    EXPECT_EQ(w["rules"], Json::parse(R"([
        {"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"],"scope":"*"},
        {"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["services"],"scope":"*"}])"));
    // These two values come from the settings created at the top of the test, while the rules
    // above come from the two policies.
    EXPECT_EQ(w["failurePolicy"], "Fail");
    EXPECT_EQ(w["timeoutSeconds"], 5);
  }
  ASSERT_TRUE(ready.settings.has_value());
  EXPECT_EQ(ready.settings->Phase, "Applied");
  EXPECT_EQ(ready.settings->Message, "Successfully applied policy settings");
  EXPECT_EQ(ready.settings->Conditions.at("Ready").Status, "True");
  EXPECT_EQ(ready.settings->Conditions.at("Ready").Reason, "AppliedPolicySettings");
  EXPECT_EQ(ready.settings->Conditions.at("InstallGatekeeper").Status, "True");
  EXPECT_EQ(ready.settings->Conditions.at("InstallGatekeeper").Reason, "SuccessfullyInstalledGatekeeper");
  EXPECT_EQ(ready.settings->Conditions.at("InstallGatekeeper").Message, "");
  // Parse sets this condition while reading the settings; recordInstall touches only "Ready" and
  // "InstallGatekeeper".
  EXPECT_EQ(ready.settings->Conditions.at("ReadPolicySettings").Status, "True");

  // Every later successful pass logs all three changes, and writes nothing
  // but the kinds that are written back on every pass.
  log_.sink->Clear();
  control().ResetRequestCounts();
  // The same two policies in reverse order. The total of two updates below leaves no room for a
  // webhook write, so the order of the policies must not affect the order of the rules.
  ASSERT_FALSE(Pass({NamedPolicy("services", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Service"]}]}}})"), NamedPolicy("pods", kPodPolicy)}).err);
  // The State was WebhookEnabled after the last pass, so going back to "installing" is a real
  // change, and all three transitions are logged again.
  EXPECT_EQ(States(log_), (std::vector<std::string>{kInstalling, kEnabling, kEnabled}));
  EXPECT_EQ(control().RequestCount("create", ""), 0);
  EXPECT_EQ(control().RequestCount("delete", ""), 0);
  EXPECT_EQ(control().RequestCounts()["update resourcequotas"], 1);
  EXPECT_EQ(control().RequestCounts()["update poddisruptionbudgets"], 1);
  EXPECT_EQ(control().RequestCount("update", ""), 2);
  EXPECT_EQ(r_.State, state::WebhookEnabled);
}

TEST_F(InstallFlowTest, PolicyChangesChangeTheRules) {
  Start();
  // This pass creates the deployment that MakeReady needs and then waits. The next one, after
  // MakeReady, creates the webhook, and other tests use the same pair of passes to reach an
  // installed Gatekeeper.
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  MakeReady();
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  auto rules = [&] {
    const Json vwc = Live(kVWCs, "", "gatekeeper-validating-webhook-configuration");
    for (const Json& w : vwc["webhooks"]) {
      // The server stores no empty rule list: an absent one is none.
      if (w["name"] == "validation.gatekeeper.sh") return w.value("rules", Json::array());
    }
    // Null means that there is no webhook of that name, which differs from the empty array given
    // for a webhook without rules.
    return Json();
  };
  EXPECT_EQ(rules().size(), 1u);
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy),
                     NamedPolicy("apps", R"({"spec":{"match":{"kinds":[{"apiGroups":["apps"],"kinds":["Deployment"]}]}}})")})
                   .err);
  EXPECT_EQ(rules().size(), 2u);
  // The core group's pods rule comes first and the "apps" rule second, so index 1 is the
  // deployments rule.
  EXPECT_EQ(rules()[1]["resources"], Json::array({"deployments"}));
  // A policy with no readable target: the webhook gets an empty rule list.
  ASSERT_FALSE(Pass({NamedPolicy("bad", "kinds: [Pod]")}).err);
  EXPECT_EQ(rules(), Json::array());
  // The count covers the whole test, as the log is never cleared, so the readable policies of the
  // earlier passes must not have logged this either.
  EXPECT_EQ(RecordsWith(log_, "failed to unmarshal policy, ignoring the policy").size(), 1u);
}

// Rules in the settings replace those derived from the policies, so the pods policy passed each
// time has no influence on the result. The steps only ever take entries away, which would expose
// an update that merges new lists into the live ones and leaves old entries behind.
TEST_F(InstallFlowTest, ShrinkingConfiguredRulesReachTheWebhook) {
  Start();
  // Both arguments are JSON array texts pasted in unquoted. The closing "}]}}}" ends, in turn, the
  // rule, the rule list, validatingWebhook, gatekeeper and the whole object.
  auto setting = [](const std::string& operations, const std::string& resources) {
    return R"({"gatekeeper":{"validatingWebhook":{"failurePolicy":"Fail","rules":[{"apiGroups":[""],)"
           R"("apiVersions":["v1"],"operations":)" + operations + R"(,"resources":)" + resources + "}]}}}";
  };
  CreateSettings(setting(R"(["CREATE","UPDATE","DELETE"])", R"(["pods","services"])"));
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  MakeReady();
  auto rules = [&] {
    const Json vwc = Live(kVWCs, "", "gatekeeper-validating-webhook-configuration");
    for (const Json& w : vwc.value("webhooks", Json::array())) {
      // The server stores no empty rule list: an absent one is none.
      if (w["name"] == "validation.gatekeeper.sh") return w.value("rules", Json::array());
    }
    return Json();
  };
  // Starts from the live ConfigMap so that the update carries its current resourceVersion. The
  // generation stays "3" throughout, so a pass has to act on the setting text itself and not on a
  // changed generation.
  auto edit = [&](const std::string& text) {
    Json cm = Live(kConfigMaps, "halden-system-zarn", "policy-settings");
    cm["data"]["setting"] = text;
    ASSERT_TRUE(sim().Update(kConfigMaps, cm).ok());
  };
  // No pass runs between MakeReady and the loop, so the first step creates the webhook and the
  // other two update it. Each step drops one entry from the step before: first "services", then
  // "DELETE".
  struct Step {
    const char* name;
    std::string operations, resources;
  } steps[] = {
      {"both lists as configured", R"(["CREATE","UPDATE","DELETE"])", R"(["pods","services"])"},
      {"a resource removed", R"(["CREATE","UPDATE","DELETE"])", R"(["pods"])"},
      {"an operation removed", R"(["CREATE","UPDATE"])", R"(["pods"])"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    edit(setting(step.operations, step.resources));
    GatekeeperOutcome out = Pass({NamedPolicy("pods", kPodPolicy)});
    ASSERT_FALSE(out.err) << out.err.message();
    // The expected rule has "scope":"*", which the settings do not mention. It must be filled in
    // without making the next pass see a difference, as the zero updates at the end confirm.
    Json want = Json::parse(R"([{"apiGroups":[""],"apiVersions":["v1"],"operations":)" + step.operations +
                            R"(,"resources":)" + step.resources + R"(,"scope":"*"}])");
    EXPECT_EQ(rules(), want);
  }
  // Unchanged settings write nothing.
  control().ResetRequestCounts();
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  EXPECT_EQ(control().RequestCount("update", "validatingwebhookconfigurations"), 0);
}

TEST_F(InstallFlowTest, AServerVersionThatChangedIsFollowed) {
  Start();  // the simulator reports v1.27.3 and serves no policy/v1beta1 kinds
  kube::RestConfig rc;
  rc.host = sim().url();
  auto discovery = kube::DiscoveryClient::New(rc);
  ASSERT_TRUE(discovery.ok());
  int reads = 0;
  // As read before the control plane was upgraded.
  r_.K8sVersion = "v1.24.17";
  // The callback captures local variables by reference, so the tracker may be used only while this
  // test body runs. Building it with a starting version does not call the callback, which is why a
  // single read is expected below.
  r_.ServerVersion = std::make_shared<kube::ServerVersionTracker>("v1.24.17", [&]() -> kube::Result<std::string> {
    ++reads;
    auto v = (*discovery)->ServerVersion();
    if (!v.ok()) return v.error();
    return v->git_version;
  });

  GatekeeperOutcome out = Pass({NamedPolicy("pods", kPodPolicy)});
  // The failure of the first attempt is not visible here: reconcileGatekeeper replaces its outcome
  // with that of the second attempt, made within the same call for v1.27.3.
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(r_.K8sVersion, "v1.27.3");
  auto changed = RecordsWith(log_, "Kubernetes server version changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["previous"], "v1.24.17");
  EXPECT_EQ(changed[0]["version"], "v1.27.3");
  // The pass built for the old version stopped at the kind no longer served;
  // the one built for the new version got through.
  auto failed = RecordsWith(log_, "failed to createOrUpdate");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["kind"], "v1beta1.PodSecurityPolicy");
  EXPECT_EQ(RecordsWith(log_, "waiting for healthy gatekeeper...").size(), 1u);
  // Shows that the deployments were built for the new version: their pod templates lack this
  // annotation.
  for (const char* name : {"gatekeeper-controller-manager", "gatekeeper-audit"}) {
    Json annotations = Live(kDeployments, "gatekeeper-system", name)["spec"]["template"]["metadata"]["annotations"];
    EXPECT_FALSE(annotations.contains("container.seccomp.security.alpha.kubernetes.io/manager")) << name;
  }

  // A steady state reads nothing.
  MakeReady();
  // The first of these passes installs the webhook and the other two find nothing to change. None
  // returns an error, and only an error for a kind that is not served leads to another read of the
  // version.
  for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
}

// The detach controller keeps its own version and tracker, so it must get over an outdated version
// by itself, even though the installation was made for the current one.
TEST_F(InstallFlowTest, DecoupleFollowsAServerVersionThatChanged) {
  Start();  // v1.27.3
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  ASSERT_EQ(Live(kNamespaces, "", "gatekeeper-system")["metadata"]["ownerReferences"].size(), 1u);

  kube::RestConfig rc;
  rc.host = sim().url();
  auto discovery = kube::DiscoveryClient::New(rc);
  ASSERT_TRUE(discovery.ok());
  detachconfig::DetachConfigReconciler detach;
  detach.Client = cluster_->client;
  detach.Log = log_.log;
  detach.Scheme = r_.ClientScheme;
  detach.K8sVersion = "v1.24.17";  // as read before the control plane was upgraded
  detach.ServerVersion = kube::ServerVersionTracker::ForDiscovery("v1.24.17", *discovery);

  kube::Error err = Decouple(ctx_, detach);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(detach.K8sVersion, "v1.27.3");
  EXPECT_EQ(RecordsWith(log_, "Kubernetes server version changed").size(), 1u);
  // After decoupling, the owner reference counted above is gone. The default makes an absent list
  // and an empty one compare equal.
  EXPECT_EQ(Live(kNamespaces, "", "gatekeeper-system")["metadata"].value("ownerReferences", Json::array()),
            Json::array());
}

TEST_F(InstallFlowTest, UnreadableSettingValueInstallsWithDefaults) {
  Start();
  // "lots" is not a resource quantity, so Parse records an error in the wrapper. That error does
  // not reach the pass, which installs with default values.
  CreateSettings(R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"lots"}}}})");
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  MakeReady();
  GatekeeperOutcome out = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_TRUE(out.settings.has_value());
  // recordInstall finds the "Error" phase left by Parse and keeps it, along with its message. The
  // two conditions therefore differ: "InstallGatekeeper" is "True" because the objects are in
  // place, while "Ready" stays "False" because the settings were not applied.
  EXPECT_EQ(out.settings->Phase, "Error");
  EXPECT_NE(out.settings->Message, "");
  const settingstatus::Condition& ready = out.settings->Conditions.at("Ready");
  EXPECT_EQ(ready.Status, "False");
  EXPECT_EQ(ready.Reason, "FailedToReadPolicySettings");
  EXPECT_EQ(ready.Message, "Gatekeeper installed with default values");
  EXPECT_EQ(out.settings->Conditions.at("InstallGatekeeper").Status, "True");
  // The webhook is installed all the same.
  EXPECT_FALSE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  EXPECT_EQ(r_.State, state::WebhookEnabled);
}

TEST_F(InstallFlowTest, RemovalInOrder) {
  Start();
  CreateSettings("{}");
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  MakeReady();
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  // Somebody's status entry in the settings.
  Json cm = Live(kConfigMaps, "halden-system-zarn", "policy-settings");
  // The entry is stored under the operator's own name, so removal deletes it. No other entry
  // remains, and the check below expects the whole "status" key to be gone.
  cm["data"]["status"] = R"({"policy-warden":{"Phase":"Applied","ObservedGeneration":3,"Message":"","Conditions":null}})";
  ASSERT_TRUE(sim().Update(kConfigMaps, cm).ok());

  log_.sink->Clear();
  {
    // Drops the requests of the installation so that the first and last DELETE seen below belong
    // to the removal.
    std::lock_guard<std::mutex> l(mu_);
    requests_.clear();
  }
  GatekeeperOutcome out = Pass({});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_FALSE(out.settings.has_value());
  EXPECT_FALSE(out.detected);
  EXPECT_EQ(States(log_), (std::vector<std::string>{"deleting gatekeeper", "deleted gatekeeper"}));
  for (const Json& r : RecordsWith(log_, "update gatekeeper state")) EXPECT_EQ(r["reason"], "no opa policies found");
  EXPECT_EQ(r_.State, state::GatekeeperDeleted);
  EXPECT_FALSE(Live(kConfigMaps, "halden-system-zarn", "policy-settings")["data"].contains("status"));

  std::vector<std::string> deletes = Requests("DELETE ");
  ASSERT_FALSE(deletes.empty());
  // The webhook configuration has to go first: as long as it exists, the API server sends
  // admission calls to a Gatekeeper that is being taken down.
  EXPECT_NE(deletes.front().find("validatingwebhookconfigurations/gatekeeper-validating-webhook-configuration"),
            std::string::npos)
      << deletes.front();
  // The space after the name marks the end of the path. Without it, the delete of any object
  // inside the namespace would match too, and the order would not be proven.
  EXPECT_NE(deletes.back().find("/api/v1/namespaces/gatekeeper-system "), std::string::npos) << deletes.back();
  // The namespace goes once its termination has finished.
  EXPECT_TRUE(Eventually([&] { return Live(kNamespaces, "", "gatekeeper-system").is_null(); }));
  EXPECT_TRUE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  EXPECT_TRUE(Live(kCRDs, "", "constrainttemplates.templates.gatekeeper.sh").is_null());
  // The exemption labels are not the operator's to take back.
  EXPECT_EQ(Live(kNamespaces, "", "kube-system")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"], "system");

  // A second removal pass logs the two changes again.
  log_.sink->Clear();
  ASSERT_FALSE(Pass({}).err);
  // The pass starts from "deleted", so going to "deleting" is a change again even though there is
  // nothing left to remove.
  EXPECT_EQ(States(log_), (std::vector<std::string>{"deleting gatekeeper", "deleted gatekeeper"}));
}

TEST_F(InstallFlowTest, RemovalLeavesOtherConsumersStatusAlone) {
  Start();
  // The only entry belongs to a different consumer. Removal must find that it has nothing of its
  // own to delete and skip the write, since writing back the same text on each pass would be
  // needless traffic.
  const std::string others =
      R"({"policy-auditor":{"Phase":"Applied","ObservedGeneration":3,"Message":"","Conditions":null}})";
  Json cm = {{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}},
             {"data", {{"setting", "{}"}, {"status", others}}}};
  auto created = sim().Create(kConfigMaps, cm);
  ASSERT_TRUE(created.ok());
  control().ResetRequestCounts();
  for (int pass = 0; pass < 3; ++pass) {
    GatekeeperOutcome out = Pass({});
    ASSERT_FALSE(out.err) << out.err.message();
  }
  const Json after = Live(kConfigMaps, "halden-system-zarn", "policy-settings");
  EXPECT_EQ(after["data"]["status"], others);
  // An equal resourceVersion shows that the ConfigMap was not written at all during the three
  // passes, which the matching text alone would not prove.
  EXPECT_EQ(after["metadata"]["resourceVersion"], (*created)["metadata"]["resourceVersion"]);
  EXPECT_EQ(control().RequestCount("update", "configmaps"), 0);
  EXPECT_TRUE(RecordsWith(log_, "failed to delete settings status").empty());
}

TEST_F(InstallFlowTest, RemovalWithoutSettingsLogsAndGoesOn) {
  Start();
  GatekeeperOutcome out = Pass({});
  EXPECT_FALSE(out.err) << out.err.message();
  // There is no settings ConfigMap, so deleting the status entry fails. By then the Gatekeeper
  // objects have been dealt with, so remove only logs the error and still moves to "deleted".
  auto failed = RecordsWith(log_, "failed to delete settings status");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "no config map is present for the setting: policy-settings");
  EXPECT_EQ(r_.State, state::GatekeeperDeleted);
}

TEST_F(InstallFlowTest, EarlyFailures) {
  Start();
  // Removal fails: no wrapper, the error, state stays "deleting".
  control().FailNext({"get", "namespaces", "", "gatekeeper-system"}, 1, 500);
  // The namespace read comes before the first delete, so this failure stops the removal with
  // nothing deleted. The state was set to "deleting" beforehand and stays there for the next pass
  // to continue.
  GatekeeperOutcome removal = Pass({});
  EXPECT_EQ(removal.err.message(), R"(fetching namespace '/gatekeeper-system': Internal error occurred: injected failure)");
  EXPECT_FALSE(removal.settings.has_value());
  EXPECT_EQ(r_.State, state::GatekeeperDeleting);

  // No Extension: the install stops before anything is prepared.
  ASSERT_FALSE(sim().Delete(kExtensions, "halden-system-zarn", "policy-warden"));
  // The owner is resolved before the settings wrapper is created, so the outcome has no settings
  // to report, although the state has already moved to "installing". The wrapped error still
  // counts as "not found" through its cause.
  GatekeeperOutcome install = Pass({NamedPolicy("pods", kPodPolicy)});
  EXPECT_EQ(install.err.message(),
            R"(resolving gatekeeperExtension: halden-system-zarn/policy-warden: extensions.clusters.zarn.halden.io "policy-warden" not found)");
  EXPECT_TRUE(kube::IsNotFound(install.err));
  EXPECT_FALSE(install.settings.has_value());
  EXPECT_EQ(r_.State, state::GatekeeperInstalling);
}

TEST_F(InstallFlowTest, InstallFailuresAreReportedInTheSettings) {
  Start();
  CreateSettings("{}");
  // The empty namespace and name match any deployment. The fault fires once, so the next pass
  // succeeds without further preparation.
  control().FailNext({"create", "deployments", "", ""}, 1, 500);
  GatekeeperOutcome out = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_TRUE(out.err);
  ASSERT_TRUE(out.settings.has_value());
  // The prefix goes only into the settings' message and condition. The returned error stays as it
  // was, so callers can still tell what kind of error it is.
  const std::string text = "Failed to install Gatekeeper: " + out.err.message();
  EXPECT_EQ(out.settings->Phase, "Error");
  EXPECT_EQ(out.settings->Message, text);
  const settingstatus::Condition& install = out.settings->Conditions.at("InstallGatekeeper");
  EXPECT_EQ(install.Status, "False");
  EXPECT_EQ(install.Reason, "FailedToInstallGatekeeper");
  EXPECT_EQ(install.Message, text);
  EXPECT_EQ(r_.State, state::GatekeeperInstalling);

  // The webhook step fails: the state stays at "enabling".
  ASSERT_FALSE(Pass({NamedPolicy("pods", kPodPolicy)}).err);
  MakeReady();
  control().FailNext({"create", "validatingwebhookconfigurations", "", ""}, 1, 500);
  out = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.settings->Message, "Failed to install Gatekeeper webhook: " + out.err.message());
  EXPECT_EQ(out.settings->Conditions.at("InstallGatekeeper").Reason, "FailedToInstallGatekeeper");
  // install switches to "enabling" once readiness is confirmed and before it touches the webhook,
  // so a failure of the webhook write leaves the state there.
  EXPECT_EQ(r_.State, state::WebhookEnabling);

  // Building fails without a configuration.
  r_.Config = nullptr;
  out = Pass({NamedPolicy("pods", kPodPolicy)});
  // The returned error names the cause, while the settings carry only the general text for
  // internal errors. A missing configuration must also get through Parse, which runs before the
  // build.
  EXPECT_EQ(out.err.message(), "nil config");
  EXPECT_EQ(out.settings->Message, "Internal error, failed to build Gatekeeper resources");
}

TEST_F(InstallFlowTest, PriorInstallationIsLeftAlone) {
  Start();
  ASSERT_TRUE(sim().Create(kNamespaces, Namespace("gatekeeper-system")).ok());
  // A deployment with the name of one from the manifest set but without the managed marker, so the
  // operator must treat it as somebody else's.
  Json foreign = {{"apiVersion", "apps/v1"},
                  {"kind", "Deployment"},
                  {"metadata", {{"name", "gatekeeper-audit"}, {"namespace", "gatekeeper-system"}}},
                  {"spec",
                   {{"replicas", 1},
                    {"selector", {{"matchLabels", {{"app", "audit"}}}}},
                    {"template",
                     {{"metadata", {{"labels", {{"app", "audit"}}}}},
                      {"spec", {{"containers", {{{"name", "manager"}, {"image", "someone/gatekeeper:v3.1"}}}}}}}}}}};
  auto created = sim().Create(kDeployments, foreign);
  ASSERT_TRUE(created.ok());
  const Json before = *created;

  GatekeeperOutcome out = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(out.detected);
  MakeReady();
  out = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(out.detected);
  // Both passes detect the foreign deployment, but the message is logged only when a pass reaches
  // the installed stage, and the first pass was still waiting.
  EXPECT_EQ(RecordsWith(log_, kPriorInstallationSkipped).size(), 1u);
  // Compares the whole object, including its resourceVersion, so even a write that changed nothing
  // would be noticed.
  EXPECT_EQ(Live(kDeployments, "gatekeeper-system", "gatekeeper-audit"), before);
}

// ---- Exempt namespaces ----

TEST_F(InstallFlowTest, ExemptNamespacesAsFound) {
  Start();
  ASSERT_FALSE(sim().Delete(kNamespaces, "", "halden-system-zarn"));
  ASSERT_TRUE(Eventually([&] { return Live(kNamespaces, "", "halden-system-zarn").is_null(); }));
  Json ks = Live(kNamespaces, "", "kube-system");
  ks["metadata"]["labels"]["admission.gatekeeper.sh/ignore"] = "false";
  ASSERT_TRUE(sim().Update(kNamespaces, ks).ok());
  control().ResetRequestCounts();
  EXPECT_FALSE(patchExemptNamespaces(ctx_, *cluster_->client, log_.log));
  EXPECT_EQ(Live(kNamespaces, "", "kube-system")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"], "false");
  EXPECT_EQ(control().RequestCount("update", ""), 0);
  // One read for each exempt namespace, the missing one included. The reads made through Live are
  // not part of this count.
  EXPECT_EQ(control().RequestCount("get", "namespaces"), 2);
}

TEST_F(InstallFlowTest, ExemptNamespaceRetries) {
  Start();
  const std::string zarn = "halden-system-zarn";
  // "updates" is the number of update attempts on the first namespace alone. Only conflicts are
  // tried again: one conflict gives 2 attempts, five conflicts use up the limit of 5, a server
  // error gives 1, and a failed read never gets as far as an update.
  struct Case {
    const char* name;
    std::function<void(kubesim::Control&)> fault;
    int updates;
    const char* error;  // "" for success
  } cases[] = {
      {"conflict retried", [&](kubesim::Control& c) { c.InjectConflict({"update", "namespaces", "", zarn}); }, 2, ""},
      {"server error not retried", [&](kubesim::Control& c) { c.FailNext({"update", "namespaces", "", zarn}, 1, 500); },
       1, "updating exempt namespace 'halden-system-zarn': Internal error occurred: injected failure"},
      {"read error not retried", [&](kubesim::Control& c) { c.FailNext({"get", "namespaces", "", zarn}, 1, 500); }, 0,
       "updating exempt namespace 'halden-system-zarn': fetching exempt namespace 'halden-system-zarn': Internal "
       "error occurred: injected failure"},
      {"five conflicts", [&](kubesim::Control& c) { for (int i = 0; i < 5; ++i) c.InjectConflict({"update", "namespaces", "", zarn}); },
       5, "updating exempt namespace 'halden-system-zarn': Operation cannot be fulfilled on namespaces \"halden-system-zarn\": the object has been modified; please apply your changes to the latest version and try again"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const std::string& name : {zarn, std::string("kube-system")}) {
      // The label is taken off both namespaces, since an earlier case may have set it, and a
      // namespace that already has it would not be updated.
      Json ns = Live(kNamespaces, "", name);
      ns["metadata"]["labels"].erase("admission.gatekeeper.sh/ignore");
      ASSERT_TRUE(sim().Update(kNamespaces, ns).ok());
    }
    // Faults left over from the previous case are cleared before the new one is set up. In the
    // opposite order this call would remove the fault under test.
    control().ClearFaults();
    control().ResetRequestCounts();
    tc.fault(control());
    kube::Error err = patchExemptNamespaces(ctx_, *cluster_->client, log_.log);
    EXPECT_EQ(err.message(), tc.error);
    // On success kube-system is labelled too, with one update of its own.
    EXPECT_EQ(control().RequestCount("update", "namespaces"), tc.updates + (*tc.error == '\0' ? 1 : 0));
    const bool labelled = Live(kNamespaces, "", zarn)["metadata"].value("labels", Json::object()).contains(
        "admission.gatekeeper.sh/ignore");
    EXPECT_EQ(labelled, *tc.error == '\0');
    // A failure leaves the later namespace alone.
    if (*tc.error != '\0') {
      Json ks = Live(kNamespaces, "", "kube-system");
      EXPECT_FALSE(ks["metadata"].value("labels", Json::object()).contains("admission.gatekeeper.sh/ignore"));
    }
  }
}

// The stand-in answers for Gatekeeper's namespace-label webhook; it never
// becomes ready here.
kubesim::Options WithStandin() {
  kubesim::Options o;
  o.gatekeeper = true;
  o.gatekeeper_delay = std::chrono::hours(1);
  return o;
}

// Gatekeeper's validating webhook configuration from the manifest, with or
// without the managed marker.
Json ManifestVWC(bool managed) {
  kube::Scheme scheme = testsupport::TestScheme();
  std::vector<kube::Object> objs = getManifests(scheme);
  // The pointer refers to an element of objs, so the JSON is copied out before the vector goes
  // away at the end of the function.
  const kube::Object* vwc = assets::ByGVK(objs, "admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration");
  Json j = vwc->json();
  // The managed marker is among the annotations, so removing them all turns the same configuration
  // into a foreign one.
  if (!managed) j["metadata"].erase("annotations");
  return j;
}

TEST_F(InstallFlowTest, LabelRefusedByGatekeeperSwitchesItsWebhookOff) {
  Start(WithStandin());
  // With this configuration in the cluster the label update is refused. Because it carries the
  // managed marker, disableGatekeeper may delete it, and the repeated update then goes through.
  ASSERT_TRUE(sim().Create(kVWCs, ManifestVWC(true)).ok());
  control().ResetRequestCounts();
  ASSERT_FALSE(patchExemptNamespaces(ctx_, *cluster_->client, log_.log));
  EXPECT_TRUE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  EXPECT_EQ(RecordsWith(log_, "gatekeeper enforcement disabled").size(), 1u);
  EXPECT_EQ(Live(kNamespaces, "", "halden-system-zarn")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"],
            "system");
  EXPECT_EQ(Live(kNamespaces, "", "kube-system")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"], "system");
  EXPECT_EQ(control().RequestCount("update", "namespaces"), 3);  // refused, then both labelled
  EXPECT_EQ(control().RequestCount("delete", "validatingwebhookconfigurations"), 1);
}

// The same refusal, but the configuration is not the operator's to delete. disableGatekeeper
// reports success without removing anything, so each attempt is refused again until the limit of
// five is reached.
TEST_F(InstallFlowTest, LabelRefusedByAForeignGatekeeper) {
  Start(WithStandin());
  ASSERT_TRUE(sim().Create(kVWCs, ManifestVWC(false)).ok());
  control().ResetRequestCounts();
  kube::Error err = patchExemptNamespaces(ctx_, *cluster_->client, log_.log);
  EXPECT_EQ(err.message(),
            "updating exempt namespace 'halden-system-zarn': admission webhook \"check-ignore-label.gatekeeper.sh\" "
            "denied the request: Only exempt namespace can have the admission.gatekeeper.sh/ignore label");
  // The error still shows both sides after wrapping: it is recognised as an admission failure, and
  // its original "forbidden" kind can be found through the causes.
  EXPECT_TRUE(isAdmissionError(err));
  EXPECT_TRUE(kube::IsForbidden(err));
  EXPECT_EQ(control().RequestCount("update", "namespaces"), 5);
  EXPECT_EQ(control().RequestCount("delete", ""), 0);
  auto skipped = RecordsWith(log_, "ValidatingWebHookConfiguration not owned by ZARN, skipping disable");
  ASSERT_EQ(skipped.size(), 5u);
  EXPECT_EQ(skipped[0]["name"], "gatekeeper-validating-webhook-configuration");
  EXPECT_FALSE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  // The second namespace is never tried, because the first one failed.
  EXPECT_FALSE(Live(kNamespaces, "", "kube-system")["metadata"]["labels"].contains("admission.gatekeeper.sh/ignore"));
}

TEST_F(InstallFlowTest, DisablingFailsWithoutRetry) {
  Start(WithStandin());
  ASSERT_TRUE(sim().Create(kVWCs, ManifestVWC(true)).ok());
  control().FailNext({"delete", "validatingwebhookconfigurations", "", ""}, 1, 500);
  control().ResetRequestCounts();
  kube::Error err = patchExemptNamespaces(ctx_, *cluster_->client, log_.log);
  // The inner prefix comes from disableGatekeeper and the outer ones from the patching code. A
  // failed delete ends the attempts at once, so there is one label update and not five.
  EXPECT_EQ(err.message(),
            "updating exempt namespace 'halden-system-zarn': disabling gatekeeper: disabling webhookconfiguration: "
            "Internal error occurred: injected failure");
  EXPECT_EQ(control().RequestCount("update", "namespaces"), 1);
}

TEST_F(InstallFlowTest, DisableGatekeeper) {
  Start();
  kube::Client& c = *cluster_->client;
  EXPECT_FALSE(disableGatekeeper(ctx_, c, log_.log));  // absent
  // An absent configuration is a success without a log line, so the two messages checked further
  // down belong to the foreign and the managed case.
  EXPECT_TRUE(log_.Records().empty());
  ASSERT_TRUE(sim().Create(kVWCs, ManifestVWC(false)).ok());
  EXPECT_FALSE(disableGatekeeper(ctx_, c, log_.log));
  EXPECT_FALSE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  ASSERT_FALSE(sim().Delete(kVWCs, "", "gatekeeper-validating-webhook-configuration"));
  ASSERT_TRUE(sim().Create(kVWCs, ManifestVWC(true)).ok());
  EXPECT_FALSE(disableGatekeeper(ctx_, c, log_.log));
  EXPECT_TRUE(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration").is_null());
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "ValidatingWebHookConfiguration not owned by ZARN, skipping disable",
                                 "gatekeeper enforcement disabled"}));
  control().FailNext({"get", "validatingwebhookconfigurations", "", ""}, 1, 500);
  // A failed read is returned without a prefix, whereas a failed delete gets "disabling
  // webhookconfiguration:" in front.
  EXPECT_EQ(disableGatekeeper(ctx_, c, log_.log).message(), "Internal error occurred: injected failure");
}

TEST_F(InstallFlowTest, ForeignValidatingWebhookIsAPriorInstallation) {
  Start();
  auto foreign = sim().Create(kVWCs, ManifestVWC(false));
  ASSERT_TRUE(foreign.ok()) << foreign.error().message();

  // The foreign webhook configuration is kept out of the first batch, and this pass stops at the
  // readiness check, so nothing has compared it with the operator's own yet.
  GatekeeperOutcome waiting = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_FALSE(waiting.err) << waiting.err.message();
  EXPECT_FALSE(waiting.detected) << "the webhook step is not reached yet";
  MakeReady();
  GatekeeperOutcome out = Pass({NamedPolicy("pods", kPodPolicy)});
  ASSERT_FALSE(out.err) << out.err.message();
  // installWebhook skips the foreign configuration and reports it as detected without an error.
  // install then passes this on as a prior installation, just as it does for a foreign object in
  // the batch.
  EXPECT_TRUE(out.detected);
  EXPECT_EQ(RecordsWith(log_, kPriorInstallationSkipped).size(), 1u);
  auto skipped = RecordsWith(log_, "skipped createOrUpdate");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["kind"], "ValidatingWebhookConfiguration");
  // The foreign configuration is left exactly as it was.
  EXPECT_EQ(Live(kVWCs, "", "gatekeeper-validating-webhook-configuration")["metadata"]["resourceVersion"],
            (*foreign)["metadata"]["resourceVersion"]);
}

}  // namespace
}  // namespace warden::controllers
