// The operator's main job end to end: warden::Run in-process with the real
// runtime (manager, multi-namespace cache, work queue) against kubesim with
// its Gatekeeper stand-in, which makes the controller-manager deployment
// available and the webhook service's endpoints ready a moment after they
// appear, and refuses the exemption label the way Gatekeeper's
// namespace-label webhook does.
//
// Tests wait for outcomes with deadlines; the order of what happened is read
// from the operator's own records.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/log.h"
#include "kube/core/base64.h"
#include "kube/core/yaml.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/test_support.h"
#include "warden/startup.h"

namespace warden {
namespace {

using kube::GroupVersionResource;
using kube::Json;

using namespace controllers::testsupport;

const GroupVersionResource kServices{"", "v1", "services"};

const char* kVWCName = "gatekeeper-validating-webhook-configuration";
const char* kPriorMessage =
    "A previous Gatekeeper installation was detected. External Gatekeeper installations might interfere with ZARN "
    "policies. To manage this cluster with KVT policies, you must first uninstall the previous Gatekeeper "
    "installation.";

std::string Targets(const std::string& groups, const std::string& kinds) {
  return R"({"spec":{"match":{"kinds":[{"apiGroups":)" + groups + R"(,"kinds":)" + kinds + "}]}}}";
}

Json OpaPolicy(const std::string& name, const std::string& policy) {
  return {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
          {"kind", "OpaPolicy"},
          {"metadata", {{"name", name}}},
          {"spec", {{"policy", policy}}}};
}

class GatekeeperFlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // On failure, the operator's last records explain what it was doing.
    if (HasFailure()) {
      std::vector<std::string> lines = sink_->Lines();
      size_t from = lines.size() > 80000 ? lines.size() - 80000 : 0;
      for (size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
    Stop();
  }

  // A cluster with the platform's namespace, CRDs, Extension and
  // ExtensionIntegration, and the Gatekeeper stand-in.
  void StartCluster(std::chrono::milliseconds readiness_delay = std::chrono::milliseconds(1000),
                    const std::string& version = "") {
    kubesim::Options o;
    if (!version.empty()) o.version = version;
    o.gatekeeper = true;
    o.gatekeeper_delay = readiness_delay;
    o.namespace_termination = std::chrono::milliseconds(0);
    o.request_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(line);
    };
    sim_ = std::make_unique<kubesim::Simulator>(o);
    ASSERT_FALSE(sim_->Start());
    ASSERT_NO_FATAL_FAILURE(CreatePlatform(*sim_));
    kubeconfig_ = ::testing::TempDir() + "/pw-flow-kubeconfig-" + std::to_string(getpid());
    ASSERT_FALSE(sim_->WriteKubeconfigTo(kubeconfig_, ""));
  }

  // Runs the operator on a thread until Stop.
  void StartOperator() {
    auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
    cancel_ = cancel;
    Seams seams;
    seams.sink = sink_;
    seams.stopContext = [ctx = ctx] { return ctx; };
    Options options;
    options.kubeconfig = kubeconfig_;
    options.gatekeeperImage = "registry.example/gatekeeper";
    options.logLevel = kube::log::Level::kDebug;
    run_ = std::thread([this, options, seams] { status_ = warden::Run(options, seams); });
    ASSERT_TRUE(Eventually([&] { return Count("starting manager") > 0; }));
    // The first reconcile finds no policy and has nothing to remove.
    ASSERT_TRUE(Eventually([&] { return Count("update gatekeeper state") >= 2; }));
  }

  void Stop() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    cancel_ = nullptr;
    EXPECT_EQ(status_, 0);
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo));
    sim_.reset();
  }

  ::testing::AssertionResult Create(const GroupVersionResource& gvr, const Json& obj) {
    auto r = sim_->Create(gvr, obj);
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().message();
  }
  void Edit(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
            const std::function<void(Json&)>& change) {
    // A write of the operator's may come in between: read and write again.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto cur = sim_->Get(gvr, ns, name);
      ASSERT_TRUE(cur.ok()) << cur.error().message();
      Json obj = *cur;
      change(obj);
      auto r = sim_->Update(gvr, obj);
      if (r.ok()) return;
      ASSERT_TRUE(kube::IsConflict(r.error())) << r.error().message();
    }
    FAIL() << "kept conflicting";
  }
  Json Live(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto got = sim_->Get(gvr, ns, name);
    return got.ok() ? *got : Json();
  }

  std::vector<Json> Records() {
    std::vector<Json> out;
    for (const std::string& line : sink_->Lines()) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<Json> RecordsWith(const std::string& msg) {
    std::vector<Json> out;
    for (Json& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }
  size_t Count(const std::string& msg) { return RecordsWith(msg).size(); }
  // The messages of the Gatekeeper controller's own records ("update
  // gatekeeper state" shown with its state).
  std::vector<std::string> ControllerMessages() {
    std::vector<std::string> out;
    for (const Json& r : Records()) {
      if (r.value("logger", "") != "controllers.gatekeeper-controller") continue;
      std::string msg = r.value("msg", "");
      if (msg == "update gatekeeper state") msg += ": " + r.value("state", "");
      if (msg == "successful createOrUpdate") msg += ": " + r.value("kind", "") + " " + r.value("status", "");
      out.push_back(msg);
    }
    return out;
  }

  // The "validation.gatekeeper.sh" entry of the live configuration, or null.
  Json ValidationWebhook() {
    Json vwc = Live(kVWCs, "", kVWCName);
    if (!vwc.is_object() || !vwc.contains("webhooks")) return nullptr;
    for (const Json& w : vwc["webhooks"]) {
      if (w.value("name", "") == "validation.gatekeeper.sh") return w;
    }
    return nullptr;
  }
  // The ExtensionIntegration's conditions by type: "status/reason/message".
  std::map<std::string, std::string> Conditions() {
    std::map<std::string, std::string> out;
    Json ei = Live(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
    if (!ei.is_object() || !ei.contains("status")) return out;
    for (const Json& c : ei["status"].value("applicationConditions", Json::array())) {
      out[c.value("type", "")] = c.value("status", "") + "/" + c.value("reason", "") + "/" + c.value("message", "");
    }
    return out;
  }
  std::string AppVersion() {
    Json ei = Live(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
    if (!ei.is_object() || !ei.contains("status")) return "";
    return ei["status"].value("applicationVersion", "");
  }
  // The operator's entry in the settings status, or null.
  Json SettingsStatus() {
    Json cm = Live(kConfigMaps, "halden-system-zarn", "policy-settings");
    if (!cm.is_object() || !cm.contains("data") || !cm["data"].contains("status")) return nullptr;
    Json doc = Json::parse(cm["data"]["status"].get<std::string>(), nullptr, false);
    if (!doc.is_object() || !doc.contains("policy-warden")) return nullptr;
    return doc["policy-warden"];
  }

  void CreateSettings(const std::string& setting, const std::string& generation) {
    ASSERT_TRUE(Create(kConfigMaps, {{"apiVersion", "v1"},
                                     {"kind", "ConfigMap"},
                                     {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}},
                                     {"data", {{"setting", setting}, {"generation", generation}}}}));
  }

  // The whole road to a ready Gatekeeper for `policies`.
  void InstallAndWaitReady(const std::vector<Json>& policies) {
    for (const Json& p : policies) ASSERT_TRUE(Create(kOpaPolicies, p));
    ASSERT_TRUE(Eventually([&] {
      return Conditions()["Gatekeeper Readiness"] == "True/Healthy/gatekeeper is ready" &&
             !ValidationWebhook().is_null();
    })) << Json(Conditions()).dump();
  }

  // The requests served so far ("GET /api/v1/namespaces 200").
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  std::unique_ptr<kubesim::Simulator> sim_;
  std::string kubeconfig_;
  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
  ctrl::CancelFunc cancel_;
  std::thread run_;
  int status_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(GatekeeperFlowTest, FirstPolicyInAnEmptyCluster) {
  StartCluster();
  CreateSettings(R"({"gatekeeper":{"validatingWebhook":{"failurePolicy":"Fail","timeoutSeconds":5}}})", "4");
  StartOperator();

  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("deployments-and-pods",
                                             Targets(R"(["apps",""])", R"(["Pod","Deployment"])"))));
  ASSERT_TRUE(Eventually([&] { return Count("waiting for healthy gatekeeper...") > 0; }));
  // The first pass found the deployment not yet available; Gatekeeper
  // Readiness says so until the stand-in reports it ready.
  ASSERT_TRUE(Eventually([&] { return !ValidationWebhook().is_null(); }));

  // The first pass: 28 objects created, the validating webhook configuration
  // not among them, the exemption labels, then the wait.
  std::vector<std::string> msgs = ControllerMessages();
  auto start = std::find(msgs.begin(), msgs.end(), "update gatekeeper state: installing or updating gatekeeper");
  auto waiting = std::find(start, msgs.end(), "waiting for healthy gatekeeper...");
  ASSERT_NE(waiting, msgs.end());
  std::vector<std::string> first(start, waiting + 1);
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& m) { return m.ends_with(" created"); }),
            28);
  EXPECT_EQ(std::count(first.begin(), first.end(), "successful createOrUpdate: ValidatingWebhookConfiguration created"),
            0);
  EXPECT_EQ(first.front(), "update gatekeeper state: installing or updating gatekeeper");
  EXPECT_EQ(std::count(first.begin(), first.end(), "deployment not ready"), 1);

  // The webhook: derived rules in a fixed order, with the configured failure
  // policy and time-out.
  Json webhook = ValidationWebhook();
  EXPECT_EQ(webhook["rules"], Json::parse(R"([
      {"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"],"scope":"*"},
      {"apiGroups":["apps"],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["deployments"],"scope":"*"}])"));
  EXPECT_EQ(webhook["failurePolicy"], "Fail");
  EXPECT_EQ(webhook["timeoutSeconds"], 5);
  EXPECT_EQ(Live(kNamespaces, "", "halden-system-zarn")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"],
            "system");
  EXPECT_EQ(Live(kNamespaces, "", "kube-system")["metadata"]["labels"]["admission.gatekeeper.sh/ignore"], "system");

  // The conditions and version, and the settings outcome.
  ASSERT_TRUE(Eventually([&] {
    auto c = Conditions();
    return c["Gatekeeper Readiness"] == "True/Healthy/gatekeeper is ready" && c["Healthy"].starts_with("True/") &&
           c["Ready"].starts_with("True/") && AppVersion() == "v3.19.1";
  })) << Json(Conditions()).dump();
  ASSERT_TRUE(Eventually([&] {
    Json s = SettingsStatus();
    return s.is_object() && s["Phase"] == "Applied";
  })) << SettingsStatus().dump();
  Json settings = SettingsStatus();
  EXPECT_EQ(settings["ObservedGeneration"], 4);
  EXPECT_EQ(settings["Message"], "Successfully applied policy settings");
  EXPECT_EQ(settings["Conditions"]["Ready"]["status"], "True");
  EXPECT_EQ(settings["Conditions"]["Ready"]["reason"], "AppliedPolicySettings");
  EXPECT_EQ(settings["Conditions"]["InstallGatekeeper"]["reason"], "SuccessfullyInstalledGatekeeper");

  // The states of the road, in order, after the removal pass of the start.
  std::vector<std::string> states;
  for (const Json& r : RecordsWith("update gatekeeper state")) states.push_back(r["state"]);
  auto installing = std::find(states.begin(), states.end(), "installing or updating gatekeeper");
  ASSERT_GE(states.end() - installing, 3);
  // Before it, the removal passes of the start (one or more), each moving
  // through both removal states.
  std::vector<std::string> removal(states.begin(), installing);
  ASSERT_FALSE(removal.empty());
  ASSERT_EQ(removal.size() % 2, 0u);
  for (size_t i = 0; i < removal.size(); i += 2) {
    EXPECT_EQ(removal[i], "deleting gatekeeper");
    EXPECT_EQ(removal[i + 1], "deleted gatekeeper");
  }
  EXPECT_EQ(installing[1], "gatekeeper deployment and service is ready, enabling gatekeeper admission webhook");
  EXPECT_EQ(installing[2], "enabled gatekeeper admission webhook, gatekeeper is ready");
}

// Whether a logged request ("GET /apis/policy/v1 200") reads discovery: a
// group version, or the list of them.
bool IsDiscovery(const std::string& line) {
  std::istringstream in(line);
  std::string method, path;
  in >> method >> path;
  size_t segments = 0;
  std::istringstream parts(path);
  for (std::string seg; std::getline(parts, seg, '/');) segments += seg.empty() ? 0 : 1;
  const bool core = path.starts_with("/api/") || path == "/api";
  return method == "GET" && (path.starts_with("/api") && segments <= (core ? 2u : 3u));
}

TEST_F(GatekeeperFlowTest, FirstInstallationFindsEveryKindItReadsCached) {
  StartCluster();
  CreateSettings("{}", "1");
  StartOperator();
  // Every kind the installation reads has its informer from the start, the
  // kinds no watch of the controller caches included: each was listed.
  for (const char* resource : {"extensions", "resourcequotas", "roles", "rolebindings", "poddisruptionbudgets",
                               "mutatingwebhookconfigurations", "customresourcedefinitions", "deployments"}) {
    EXPECT_GT(sim_->control().RequestCount("list", resource), 0) << resource;
  }

  // So the first installation waits for no list (an informer starting) and
  // no discovery; its requests are its reads of the server and its writes.
  const int64_t lists = sim_->control().RequestCount("list", "");
  const size_t before = Requests().size();
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))));
  ASSERT_TRUE(Eventually([&] { return Count("waiting for healthy gatekeeper...") > 0; }));
  EXPECT_EQ(sim_->control().RequestCount("list", ""), lists);
  std::vector<std::string> during = Requests();
  during.erase(during.begin(), during.begin() + static_cast<std::ptrdiff_t>(before));
  size_t creates = 0;
  for (const std::string& line : during) {
    EXPECT_FALSE(IsDiscovery(line)) << line;
    creates += line.starts_with("POST ") ? 1 : 0;
  }
  EXPECT_EQ(creates, 28u);
}

TEST_F(GatekeeperFlowTest, SettingsAndFeatureFlagsApplyWithoutRestart) {
  StartCluster(std::chrono::milliseconds(0));
  CreateSettings("{}", "1");
  StartOperator();
  InstallAndWaitReady({OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))});
  EXPECT_EQ(ValidationWebhook()["failurePolicy"], "Ignore");
  EXPECT_EQ(ValidationWebhook()["timeoutSeconds"], 10);

  Edit(kConfigMaps, "halden-system-zarn", "policy-settings", [](Json& cm) {
    cm["data"]["setting"] =
        R"({"gatekeeper":{"controllerManager":{"replicas":2},"validatingWebhook":{"timeoutSeconds":7}}})";
    cm["data"]["generation"] = "2";
  });
  ASSERT_TRUE(Eventually([&] {
    return Live(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager")["spec"]["replicas"] == 2 &&
           ValidationWebhook()["timeoutSeconds"] == 7;
  }));
  ASSERT_TRUE(Eventually([&] {
    Json s = SettingsStatus();
    return s.is_object() && s["Phase"] == "Applied" && s["ObservedGeneration"] == 2;
  }));

  // Feature flags fill in what the settings leave open.
  ASSERT_TRUE(Create(kConfigMaps,
                     {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "kvt-feature-flags"}, {"namespace", "halden-system-zarn"}}},
                      {"binaryData",
                       {{"kvt.extension-flag.policy-warden.deployment.audit.limits.cpu", kube::Base64Encode("700m")},
                        {"kvt.extension-flag.policy-warden.webhook.validation.failure-policy",
                         kube::Base64Encode("Fail")},
                        {"kvt.extension-flag.policy-warden.webhook.validation.timeout-seconds",
                         kube::Base64Encode("3")}}}}));
  ASSERT_TRUE(Eventually([&] {
    Json audit = Live(kDeployments, "gatekeeper-system", "gatekeeper-audit");
    for (const Json& c : audit["spec"]["template"]["spec"]["containers"]) {
      if (c["name"] == "manager") return c["resources"]["limits"]["cpu"] == "700m" && ValidationWebhook()["failurePolicy"] == "Fail";
    }
    return false;
  }));
  // The settings' time-out still wins over the flag's.
  EXPECT_EQ(ValidationWebhook()["timeoutSeconds"], 7);

  // Rules configured in the settings replace the derived ones.
  Edit(kConfigMaps, "halden-system-zarn", "policy-settings", [](Json& cm) {
    cm["data"]["setting"] =
        R"({"gatekeeper":{"validatingWebhook":{"rules":[{"apiGroups":["batch"],"apiVersions":["v1"],"operations":["CREATE"],"resources":["jobs"]}]}}})";
    cm["data"]["generation"] = "3";
  });
  ASSERT_TRUE(Eventually([&] {
    return ValidationWebhook()["rules"] ==
           Json::parse(R"([{"apiGroups":["batch"],"apiVersions":["v1"],"operations":["CREATE"],"resources":["jobs"],"scope":"*"}])");
  })) << ValidationWebhook().dump();
}

TEST_F(GatekeeperFlowTest, PriorInstallationIsReportedAndLeftAlone) {
  StartCluster(std::chrono::milliseconds(0));
  ASSERT_TRUE(Create(kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                   {"metadata", {{"name", "gatekeeper-system"}}}}));
  Json foreign = {{"apiVersion", "v1"},
                  {"kind", "Service"},
                  {"metadata", {{"name", "gatekeeper-webhook-service"}, {"namespace", "gatekeeper-system"}}},
                  {"spec", {{"ports", {{{"port", 443}, {"targetPort", 9443}}}}, {"selector", {{"app", "someone"}}}}}};
  ASSERT_TRUE(Create(kServices, foreign));
  const Json before = Live(kServices, "gatekeeper-system", "gatekeeper-webhook-service");
  StartOperator();
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))));

  ASSERT_TRUE(Eventually([&] {
    return Conditions()["Gatekeeper Readiness"] == std::string("Unknown/Skipped/") + kPriorMessage;
  })) << Json(Conditions()).dump();
  ASSERT_TRUE(Eventually([&] { return Count("skipped createOrUpdate") > 0; }));
  std::set<std::string> skipped;
  for (const Json& r : RecordsWith("skipped createOrUpdate")) {
    EXPECT_EQ(r["reason"], "resource already exists from prior installation of gatekeeper");
    skipped.insert(r.value("kind", "") + "/" + r.value("name", ""));
  }
  EXPECT_EQ(skipped, (std::set<std::string>{"Namespace/gatekeeper-system", "Service/gatekeeper-webhook-service"}));
  Json after = Live(kServices, "gatekeeper-system", "gatekeeper-webhook-service");
  EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
  EXPECT_EQ(after["spec"], before["spec"]);
}

TEST_F(GatekeeperFlowTest, ForeignValidatingWebhookIsReportedAsPriorInstallation) {
  StartCluster(std::chrono::milliseconds(0));
  // Somebody's validating webhook configuration of the same name, without
  // the managed marker, seeing config maps only.
  Json foreign = Json::parse(R"({
      "apiVersion": "admissionregistration.k8s.io/v1", "kind": "ValidatingWebhookConfiguration",
      "metadata": {"name": "gatekeeper-validating-webhook-configuration"},
      "webhooks": [{"name": "validation.gatekeeper.sh", "sideEffects": "None", "admissionReviewVersions": ["v1"],
                    "clientConfig": {"service": {"name": "gatekeeper-webhook-service",
                                                 "namespace": "gatekeeper-system", "path": "/v1/admit"}},
                    "rules": [{"apiGroups": [""], "apiVersions": ["v1"], "operations": ["CREATE"],
                               "resources": ["configmaps"]}]}]})");
  ASSERT_TRUE(Create(kVWCs, foreign));
  const Json before = Live(kVWCs, "", kVWCName);
  StartOperator();
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))));

  // The pass that reaches the webhook step meets the foreign configuration.
  ASSERT_TRUE(Eventually([&] {
    return Count("Gatekeeper installation was skipped because a prior installation of Gatekeeper was detected. View "
                 "the logs above to find the exact conflicting resources.") > 0;
  }));
  ASSERT_TRUE(Eventually([&] {
    return Conditions()["Gatekeeper Readiness"] == std::string("Unknown/Skipped/") + kPriorMessage;
  })) << Json(Conditions()).dump();
  Json after = Live(kVWCs, "", kVWCName);
  EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
  EXPECT_EQ(after["webhooks"], before["webhooks"]);
}

TEST_F(GatekeeperFlowTest, ExemptionLabelRefusedByGatekeeper) {
  StartCluster(std::chrono::milliseconds(0));
  StartOperator();
  InstallAndWaitReady({OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))});

  // Somebody takes the label off; Gatekeeper's own namespace-label webhook
  // now refuses to let it back on.
  Edit(kNamespaces, "", "halden-system-zarn", [](Json& ns) {
    ns["metadata"]["labels"].erase("admission.gatekeeper.sh/ignore");
  });
  auto relabel = sim_->Get(kNamespaces, "", "halden-system-zarn");
  ASSERT_TRUE(relabel.ok());
  Json attempt = *relabel;
  attempt["metadata"]["labels"]["admission.gatekeeper.sh/ignore"] = "system";
  auto refused = sim_->Update(kNamespaces, attempt);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("admission webhook \"check-ignore-label.gatekeeper.sh\" denied the request"),
            std::string::npos);

  // A reconcile that has seen the label gone switches the webhook off,
  // labels the namespace and installs the webhook again. Nothing the
  // operator watches tells it about the label, and its cache may not have
  // the change yet when the first policy event comes in: touch the policy
  // until a reconcile acts.
  int touches = 0;
  ASSERT_TRUE(Eventually([&] {
    ++touches;
    Edit(kOpaPolicies, "", "pods", [&](Json& p) { p["metadata"]["labels"]["touched"] = std::to_string(touches); });
    return Eventually([&] { return Count("gatekeeper enforcement disabled") > 0; }, std::chrono::seconds(2));
  }));
  ASSERT_TRUE(Eventually([&] {
    return Live(kNamespaces, "", "halden-system-zarn")["metadata"]["labels"].value(
               "admission.gatekeeper.sh/ignore", "") == "system" &&
           !ValidationWebhook().is_null();
  }));
  for (const Json& r : Records()) EXPECT_FALSE(r.value("msg", "").starts_with("error while patching")) << r.dump();
  std::vector<std::string> deletes;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& line : requests_) {
      if (line.starts_with("DELETE ")) deletes.push_back(line);
    }
  }
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0].find(kVWCName), std::string::npos);
}

TEST_F(GatekeeperFlowTest, LastPolicyDeletedRemovesGatekeeper) {
  StartCluster(std::chrono::milliseconds(0));
  CreateSettings("{}", "1");
  StartOperator();
  InstallAndWaitReady({OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])")),
                       OpaPolicy("services", Targets(R"([""])", R"(["Service"])"))});
  ASSERT_TRUE(Eventually([&] { return SettingsStatus().is_object(); }));

  // One policy goes: the webhook loses its rule, Gatekeeper stays.
  ASSERT_FALSE(sim_->Delete(kOpaPolicies, "", "services"));
  ASSERT_TRUE(Eventually([&] { return ValidationWebhook()["rules"].size() == 1; }));
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.clear();
  }
  sink_->Clear();

  ASSERT_FALSE(sim_->Delete(kOpaPolicies, "", "pods"));
  ASSERT_TRUE(Eventually([&] { return Live(kNamespaces, "", "gatekeeper-system").is_null(); }));
  ASSERT_TRUE(Eventually([&] { return Conditions()["Gatekeeper Readiness"] == "True/Healthy/gatekeeper disabled"; }))
      << Json(Conditions()).dump();
  EXPECT_TRUE(Live(kVWCs, "", kVWCName).is_null());
  EXPECT_TRUE(Live(kMWCs, "", "gatekeeper-mutating-webhook-configuration").is_null());
  EXPECT_TRUE(Live(kCRDs, "", "constrainttemplates.templates.gatekeeper.sh").is_null());
  Json cm = Live(kConfigMaps, "halden-system-zarn", "policy-settings");
  EXPECT_FALSE(cm["data"].contains("status")) << cm.dump();

  std::vector<std::string> states;
  for (const Json& r : RecordsWith("update gatekeeper state")) states.push_back(r["state"]);
  auto deleting = std::find(states.begin(), states.end(), "deleting gatekeeper");
  ASSERT_GE(states.end() - deleting, 2);
  EXPECT_EQ(deleting[1], "deleted gatekeeper");

  std::vector<std::string> deletes;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& line : requests_) {
      if (line.starts_with("DELETE ")) deletes.push_back(line);
    }
  }
  ASSERT_GE(deletes.size(), 2u);
  EXPECT_NE(deletes.front().find("validatingwebhookconfigurations/" + std::string(kVWCName)), std::string::npos)
      << deletes.front();
  EXPECT_NE(deletes.back().find("/api/v1/namespaces/gatekeeper-system "), std::string::npos) << deletes.back();
}

TEST_F(GatekeeperFlowTest, ControlPlaneUpgradeAcrossV125IsFollowed) {
  const GroupVersionResource psps{"policy", "v1beta1", "podsecuritypolicies"};
  auto versionReads = [&] {
    std::lock_guard<std::mutex> l(mu_);
    return std::count_if(requests_.begin(), requests_.end(),
                         [](const std::string& line) { return line.starts_with("GET /version "); });
  };
  auto seccomp = [&] {
    Json dep = Live(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
    return dep["spec"]["template"]["metadata"].value("annotations", Json::object()).contains(
        "container.seccomp.security.alpha.kubernetes.io/manager");
  };
  // A reconcile for the current policies that ends with the webhook enabled.
  auto reconcileOnce = [&](const std::string& touch) {
    const size_t before = Count("update gatekeeper state");
    Edit(kOpaPolicies, "", "pods", [&](Json& p) { p["metadata"]["labels"]["touched"] = touch; });
    return Eventually([&] {
      auto states = RecordsWith("update gatekeeper state");
      return states.size() > before && states.back()["state"] == "enabled gatekeeper admission webhook, gatekeeper is ready";
    });
  };

  StartCluster(std::chrono::milliseconds(0), "v1.24.17");
  StartOperator();
  InstallAndWaitReady({OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))});
  EXPECT_FALSE(Live(psps, "", "gatekeeper-admin").is_null());
  EXPECT_TRUE(seccomp());
  // The version is read once at start; reconciles read it no more.
  const auto startReads = versionReads();
  ASSERT_TRUE(reconcileOnce("1"));
  EXPECT_EQ(versionReads(), startReads);

  sim_->UpgradeTo("v1.25.0");
  Edit(kOpaPolicies, "", "pods", [&](Json& p) { p["metadata"]["labels"]["touched"] = "upgraded"; });
  ASSERT_TRUE(Eventually([&] { return Count("Kubernetes server version changed") > 0; })) << "no reconcile noticed";
  Json changed = RecordsWith("Kubernetes server version changed")[0];
  EXPECT_EQ(changed["previous"], "v1.24.17");
  EXPECT_EQ(changed["version"], "v1.25.0");
  // The objects are built for v1.25 from then on: the deployments lose the
  // seccomp annotation of older clusters, and Gatekeeper stays ready.
  ASSERT_TRUE(Eventually([&] { return !seccomp(); }));
  ASSERT_TRUE(Eventually([&] {
    return Conditions()["Gatekeeper Readiness"] == "True/Healthy/gatekeeper is ready";
  })) << Json(Conditions()).dump();
  ASSERT_TRUE(reconcileOnce("2"));
  // One read noticed the change.
  const auto upgradedReads = versionReads();
  EXPECT_EQ(upgradedReads, startReads + 1);
  ASSERT_TRUE(reconcileOnce("3"));
  EXPECT_EQ(versionReads(), upgradedReads);
  EXPECT_EQ(Count("Kubernetes server version changed"), 1u);
}

TEST_F(GatekeeperFlowTest, UnreadablePoliciesAndUnmappableKindsAreIgnored) {
  StartCluster(std::chrono::milliseconds(0));
  StartOperator();
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("yaml", "spec:\n  match:\n    kinds: []\n")));
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("kinds-as-text", R"({"spec":{"match":{"kinds":"Pod"}}})")));
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("widgets", Targets(R"(["example.com","*"])", R"(["Widget"])"))));
  ASSERT_TRUE(Create(kOpaPolicies, OpaPolicy("constraints", Targets(R"(["templates.gatekeeper.sh"])", R"(["ConstraintTemplate"])"))));
  InstallAndWaitReady({OpaPolicy("pods", Targets(R"([""])", R"(["Pod"])"))});
  // Gatekeeper can turn ready while a reconcile that saw only the first four
  // policies enables the webhook (no rules yet); the one that sees "pods"
  // follows. All records below are from reconciles up to that one.
  const Json want_rules =
      Json::parse(R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"],"scope":"*"}])");
  ASSERT_TRUE(Eventually([&] { return ValidationWebhook()["rules"] == want_rules; }));
  EXPECT_EQ(ValidationWebhook()["rules"], want_rules);

  std::set<std::string> unreadable;
  for (const Json& r : RecordsWith("failed to unmarshal policy, ignoring the policy")) {
    EXPECT_EQ(r["level"], "info");
    unreadable.insert(r["policy name"].get<std::string>());
  }
  EXPECT_EQ(unreadable, (std::set<std::string>{"yaml", "kinds-as-text"}));
  std::set<std::string> unmapped;
  for (const Json& r : RecordsWith("failed to find REST mapping, ignoring the resource")) {
    unmapped.insert(r["group:"].get<std::string>() + "/" + r["kind"].get<std::string>());
  }
  EXPECT_EQ(unmapped, (std::set<std::string>{"example.com/Widget", "*/Widget"}));
  auto restricted = RecordsWith("restricted apiGroup, ignoring the policy");
  ASSERT_FALSE(restricted.empty());
  EXPECT_EQ(restricted[0]["apiGroup"], "templates.gatekeeper.sh");
  EXPECT_EQ(restricted[0]["resource"], "constrainttemplates");
}

}  // namespace
}  // namespace warden
