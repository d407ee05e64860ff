// The status step against kubesim over HTTP, with the platform's
// ExtensionIntegration definition in both of its forms: without a status
// subresource (an ordinary update carries the status) and with one (an
// ordinary update leaves the status alone). Requests are counted by the
// simulator, so "nothing written" is shown, not assumed.
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/yaml.h"
#include "warden/apis/clusters/v1alpha1/extension_integration_types.h"
#include "warden/controllers/gatekeeper_controller.h"
#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using kube::GroupVersionResource;
using kube::Json;
using namespace testsupport;

const GroupVersionResource& kEIs = kExtensionIntegrations;

const ctrl::Context kCtx;

// Has a "spec" but no "status", so the first pass after its creation finds something to write.
// ExpectPublished compares the stored "spec" with a fresh copy of this one, so both come from the
// same place.
Json EmptyExtensionIntegration() {
  return {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
          {"kind", "ExtensionIntegration"},
          {"metadata", {{"namespace", "halden-system-zarn"}, {"name", "policy-warden"}}},
          {"spec", {{"extensionHealth", 1}, {"extensionState", 2}}}};
}

// Sets just the number of items, each default-constructed, as the tests vary the count alone: 0
// leads to "gatekeeper disabled", 1 sends the step on to the deployment and the checks after it.
intents::OpaPolicyList Policies(int n) {
  intents::OpaPolicyList list;
  list.Items.resize(n);
  return list;
}

// The parameter: whether ExtensionIntegration has a status subresource.
class StatusKubesimTest : public ::testing::TestWithParam<bool> {
 protected:
  // The order matters: the namespaces come before the objects in them, and the definition before
  // the ExtensionIntegration, which the server has no resource for until then. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    kubesim::Options options;
    options.threads = 8;
    cluster_ = std::make_unique<SimCluster>(options);
    ASSERT_NE(cluster_->client, nullptr);
    for (const char* ns : {"gatekeeper-system", "halden-system-zarn"}) {
      ASSERT_TRUE(sim().Create(kNamespaces, NamespaceJSON(ns)).ok());
    }
    auto crd = sim().Create(kCRDs, LoadCRD(GetParam() ? "variants/clusters.zarn.halden.io_extensionintegrations_status.yaml"
                                                      : "clusters.zarn.halden.io_extensionintegrations.yaml"));
    ASSERT_TRUE(crd.ok()) << crd.error().message();
    ASSERT_TRUE(sim().Create(kEIs, EmptyExtensionIntegration()).ok());

    r_.Client = cluster_->client;
    r_.Log = log_.log;
    // ConditionManager and AppStatus have to come from the same call: the step sets conditions
    // through the manager, and ExpectPublished reads them from AppStatus to compare them with the
    // stored ones.
    auto cm = InitializeConditionManager();
    ASSERT_TRUE(cm.ok()) << cm.error().message();
    r_.ConditionManager = cm->ConditionManager;
    r_.AppStatus = cm->AppStatus;
  }

  kubesim::Simulator& sim() { return *cluster_->sim; }
  kubesim::Control& control() { return sim().control(); }

  Json StoredEI() {
    auto got = sim().Get(kEIs, "halden-system-zarn", "policy-warden");
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : Json();
  }
  // The stored "Gatekeeper Readiness" condition.
  Json StoredReadiness() {
    Json ei = StoredEI();
    for (const Json& c : ei["status"].value("applicationConditions", Json::array())) {
      if (c.value("type", "") == "Gatekeeper Readiness") return c;
    }
    return nullptr;
  }
  // Whether the stored status is exactly what memory holds, and the object's
  // "spec" field still the platform's.
  // Times compare as instants.
  void ExpectPublished() {
    Json ei = StoredEI();
    // Decoding first makes this a comparison of typed conditions, so a stored time with another
    // offset still equals the one in memory.
    auto status = clusters::ExtensionIntegrationStatus::FromJSON(ei["status"]);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->ApplicationVersion, "v3.19.1");
    EXPECT_EQ(status->ApplicationConditions, r_.AppStatus->GetApplicationConditions());
    EXPECT_EQ(ei["status"].size(), 2u) << ei["status"].dump();
    EXPECT_EQ(ei["spec"], EmptyExtensionIntegration()["spec"]);
  }
  // Ordinary updates and status updates of ExtensionIntegration objects
  // since the last reset.
  std::pair<int64_t, int64_t> Writes() {
    // The simulator counts the status path as a resource of its own, so the pair is (ordinary,
    // status). A write gives {1, 0} without the subresource and {1, 1} with it; a pass with
    // nothing to write gives {0, 0}.
    return {control().RequestCount("update", "extensionintegrations"),
            control().RequestCount("update", "extensionintegrations/status")};
  }
  // What a write costs in each form: the ordinary update, plus the status
  // update where the subresource keeps the status from it.
  std::pair<int64_t, int64_t> OneWrite() { return {1, GetParam() ? 1 : 0}; }

  // Members are destroyed in reverse order, so the reconciler goes first, then the log, and last
  // the cluster whose client the reconciler was given. Keep `r_` below the other two.
  std::unique_ptr<SimCluster> cluster_;
  CapturedLog log_;
  GatekeeperReconciler r_;
};

TEST_P(StatusKubesimTest, WritesOnlyWhatChanged) {
  ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(0), false));
  ExpectPublished();
  EXPECT_EQ(StoredReadiness().value("message", ""), "gatekeeper disabled");

  // The steps share one cluster and one reconciler, and each starts from what the one before left,
  // so their order is part of the test. `write` says whether the pass has to send an update.
  struct Step {
    const char* name;
    std::function<void()> change;  // done to the cluster first
    int policies;
    bool write;
    const char* message;
  } steps[] = {
      {"unchanged", [] {}, 0, false, "gatekeeper disabled"},
      {"readiness changes", [] {}, 1, true, "gatekeeper deployment is not ready"},
      {"unchanged again", [] {}, 1, false, "gatekeeper deployment is not ready"},
      {"one stored time moved by a second",
       [this] {
         // Index 1 is one of the copied conditions, not the readiness condition itself. Its time
         // goes back by one second: a stored T-1 against T in memory is a difference, so the pass
         // writes T back.
         Json ei = StoredEI();
         Json& t = ei["status"]["applicationConditions"][1]["lastTransitionTime"];
         auto parsed = kube::Time::Parse(t.get<std::string>());
         ASSERT_TRUE(parsed.ok());
         t = kube::Time::FromUnix(parsed->Unix() - 1).String();
         ASSERT_TRUE(sim().UpdateStatus(kEIs, ei).ok());
       },
       1, true, "gatekeeper deployment is not ready"},
      {"the same instant written with an offset",
       [this] {
         Json ei = StoredEI();
         Json& t = ei["status"]["applicationConditions"][0]["lastTransitionTime"];
         auto parsed = kube::Time::Parse(t.get<std::string>());
         ASSERT_TRUE(parsed.ok());
         // The same instant as local time two hours east of UTC.
         std::string east = kube::Time::FromUnix(parsed->Unix() + 7200).String();
         // Cuts the final "Z" and puts the offset in its place: 10:00:00Z plus 7200 seconds prints
         // as 12:00:00Z and becomes 12:00:00+02:00, the same instant in other text. Comparing
         // strings would cause a write here.
         t = east.substr(0, east.size() - 1) + "+02:00";
         ASSERT_TRUE(sim().UpdateStatus(kEIs, ei).ok());
       },
       1, false, "gatekeeper deployment is not ready"},
      {"version changed by somebody else",
       [this] {
         Json ei = StoredEI();
         ei["status"]["applicationVersion"] = "v3.18.0";
         ASSERT_TRUE(sim().UpdateStatus(kEIs, ei).ok());
       },
       1, true, "gatekeeper deployment is not ready"},
      {"recreated empty",
       [this] {
         // Memory has not changed since the last pass, but the new object has no status. The write
         // expected here shows that the step compares with the stored object and not with what it
         // last sent.
         ASSERT_FALSE(sim().Delete(kEIs, "halden-system-zarn", "policy-warden"));
         ASSERT_TRUE(sim().Create(kEIs, EmptyExtensionIntegration()).ok());
       },
       1, true, "gatekeeper deployment is not ready"},
      {"back to disabled", [] {}, 0, true, "gatekeeper disabled"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An ASSERT that fails inside `change` returns from the lambda alone, and the step carries on
    // with the cluster as it is.
    step.change();
    // Comes after `change`, so that nothing done there can count towards this pass.
    control().ResetRequestCounts();
    kube::Error err = r_.calculateAndUpdateStatus(kCtx, Policies(step.policies), false);
    ASSERT_TRUE(err.ok()) << err.message();
    const std::pair<int64_t, int64_t> none{0, 0};
    EXPECT_EQ(Writes(), step.write ? OneWrite() : none);
    // One read serves the whole pass, written or not: with the subresource the status update
    // follows the ordinary one without fetching the object again.
    EXPECT_EQ(control().RequestCount("get", "extensionintegrations"), 1);
    ExpectPublished();
    EXPECT_EQ(StoredReadiness().value("message", ""), step.message);
  }
}

TEST_P(StatusKubesimTest, MissingExtensionIntegrationIsFilledOnceCreated) {
  ASSERT_FALSE(sim().Delete(kEIs, "halden-system-zarn", "policy-warden"));
  // A missing object is no error to the step: it logs one message and returns success, and a later
  // pass fills the object once it exists.
  ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(0), false));
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"gatekeeper extension integration resource not found"}));

  ASSERT_TRUE(sim().Create(kEIs, EmptyExtensionIntegration()).ok());
  control().ResetRequestCounts();
  ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(0), false));
  EXPECT_EQ(Writes(), OneWrite());
  ExpectPublished();
}

TEST_P(StatusKubesimTest, WriteFailuresAreReturned) {
  // `conflict` picks both the fault and the error that has to come back, a conflict or a 503. The
  // third case fails the second of two updates, after the ordinary one has gone through, so it
  // needs the subresource.
  struct Case {
    const char* name;
    kubesim::RequestMatcher matcher;
    bool conflict;
    bool onlyWithSubresource;
  } cases[] = {
      {"update conflicts", {"update", "extensionintegrations", "", ""}, true, false},
      {"update unavailable", {"update", "extensionintegrations", "", ""}, false, false},
      {"status update conflicts", {"update", "extensionintegrations/status", "", ""}, true, true},
  };
  int policies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onlyWithSubresource && !GetParam()) continue;
    control().ClearFaults();
    if (c.conflict) {
      control().InjectConflict(c.matcher);
    } else {
      control().FailNext(c.matcher, 1, 503);
    }
    // Runs 1, 0, 1 over the cases. With a constant count the retry of one case would already have
    // published the next one's status, no update would be sent, and the injected fault would stay
    // unused.
    policies = 1 - policies;  // a change each time, so that a write is due
    kube::Error err = r_.calculateAndUpdateStatus(kCtx, Policies(policies), false);
    EXPECT_EQ(kube::IsConflict(err), c.conflict) << err.message();
    EXPECT_EQ(kube::IsServiceUnavailable(err), !c.conflict) << err.message();
    // The retry publishes.
    ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(policies), false));
    // No ClearFaults comes before the retry, so its success also shows that the fault was used up
    // by the one failed request.
    ExpectPublished();
  }
}

// The edge cases of the readiness decision, with the objects as the API
// server holds them.
TEST_P(StatusKubesimTest, ReadinessRowsOnTheWire) {
  auto create = [this](const GroupVersionResource& gvr, Json obj) {
    auto created = sim().Create(gvr, std::move(obj));
    ASSERT_TRUE(created.ok()) << created.error().message();
  };
  create(kDeployments,
         {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"namespace", "gatekeeper-system"}, {"name", "gatekeeper-controller-manager"}}},
          {"spec",
           {{"replicas", 1},
            {"selector", {{"matchLabels", {{"app", "gk"}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", "gk"}}}}},
              {"spec", {{"containers", {{{"name", "manager"}, {"image", "gatekeeper:v3.19.1"}}}}}}}}}}});
  // A Deployment has a status subresource, so its conditions go in through a status update after
  // creation. The object is read back first to carry the resourceVersion the server gave it.
  // "Progressing" stands before "Available", so the check has to search by type.
  auto deployment = sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
  ASSERT_TRUE(deployment.ok());
  (*deployment)["status"] = {{"conditions",
                              {{{"type", "Progressing"}, {"status", "True"}},
                               {{"type", "Available"}, {"status", "True"}}}}};
  ASSERT_TRUE(sim().UpdateStatus(kDeployments, *deployment).ok());
  // The first subset has just a not-ready address and the second a ready one, so a check that
  // stopped at the first would report the endpoints as not ready.
  create(kEndpoints, {{"apiVersion", "v1"},
                      {"kind", "Endpoints"},
                      {"metadata", {{"namespace", "gatekeeper-system"}, {"name", "gatekeeper-webhook-service"}}},
                      {"subsets",
                       {{{"notReadyAddresses", {{{"ip", "10.0.0.8"}}}}, {"ports", {{{"port", 8443}}}}},
                        {{"addresses", {{{"ip", "10.0.0.7"}}}}, {"ports", {{{"port", 8443}}}}}}}});

  // Cluster changes add up from step to step: each configuration installed moves the message on to
  // the next check. The last step breaks the deployment with both webhooks in place, which shows
  // that the deployment is looked at before them.
  struct Step {
    const char* name;
    std::function<void()> change;
    int policies;
    bool prior;
    const char* status;
    const char* reason;
    const char* message;
  } steps[] = {
      {"no policies", [] {}, 0, false, "True", "Healthy", "gatekeeper disabled"},
      {"prior installation", [] {}, 3, true, "Unknown", "Skipped",
       "A previous Gatekeeper installation was detected. External Gatekeeper installations might interfere with "
       "ZARN policies. To manage this cluster with KVT policies, you must first uninstall the previous Gatekeeper "
       "installation."},
      {"deployment and endpoints ready, no validating webhook configuration", [] {}, 1, false, "False", "Unhealthy",
       "gatekeeper validating webhook is not installed"},
      {"validating webhook configuration installed",
       [&] {
         create(kVWCs, {{"apiVersion", "admissionregistration.k8s.io/v1"},
                        {"kind", "ValidatingWebhookConfiguration"},
                        {"metadata", {{"name", "gatekeeper-validating-webhook-configuration"}}}});
       },
       1, false, "False", "Unhealthy", "gatekeeper mutating webhook is not installed"},
      {"mutating webhook configuration installed",
       [&] {
         create(kMWCs, {{"apiVersion", "admissionregistration.k8s.io/v1"},
                        {"kind", "MutatingWebhookConfiguration"},
                        {"metadata", {{"name", "gatekeeper-mutating-webhook-configuration"}}}});
       },
       1, false, "True", "Healthy", "gatekeeper is ready"},
      {"deployment's first Available entry false",
       [this] {
         // Read again for the current resourceVersion. The new list has Available twice, "False"
         // then "True"; the first entry decides, so the deployment counts as not ready.
         auto d = sim().Get(kDeployments, "gatekeeper-system", "gatekeeper-controller-manager");
         ASSERT_TRUE(d.ok());
         (*d)["status"]["conditions"] = {{{"type", "Available"}, {"status", "False"}},
                                         {{"type", "Available"}, {"status", "True"}}};
         ASSERT_TRUE(sim().UpdateStatus(kDeployments, *d).ok());
       },
       1, false, "False", "Unhealthy", "gatekeeper deployment is not ready"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ASSERT_FALSE(r_.calculateAndUpdateStatus(kCtx, Policies(step.policies), step.prior));
    ExpectPublished();
    Json ei = StoredEI();
    for (const char* type : {"Gatekeeper Readiness", "Healthy", "Ready"}) {
      SCOPED_TRACE(type);
      Json found;
      for (const Json& c : ei["status"]["applicationConditions"]) {
        if (c.value("type", "") == type) found = c;
      }
      ASSERT_TRUE(found.is_object());
      EXPECT_EQ(found.value("status", ""), step.status);
      // Ready and Healthy copy the reason and message of a derivative that is
      // not true.
      bool copied = std::string(type) == "Gatekeeper Readiness" || std::string(step.status) != "True";
      // In the "no policies" step the reason "Healthy" is expected on Gatekeeper Readiness and an
      // empty one on the other two; in "prior installation" all three carry "Skipped".
      EXPECT_EQ(found.value("reason", ""), copied ? step.reason : "");
      EXPECT_EQ(found.value("message", ""), copied ? step.message : "");
    }
  }
}

TEST_P(StatusKubesimTest, SettingStatus) {
  ASSERT_TRUE(sim().Create(kConfigMaps, {{"apiVersion", "v1"},
                                         {"kind", "ConfigMap"},
                                         {"metadata", {{"namespace", "halden-system-zarn"}, {"name", "policy-settings"}}},
                                         {"data", {{"setting", "{}"}, {"generation", "5"}}}})
                  .ok());
  // One wrapper serves all the steps, which change its phase and message. SettingsExist has to be
  // true for a status to be written at all.
  dynamicconfig::SettingStateWrapper ss;
  ss.SettingsExist = true;
  ss.ObservedGeneration = 5;
  struct Step {
    const char* name;
    const char* phase;
    const char* message;
    bool write;
  } steps[] = {
      {"unspecified", settingstatus::kSettingStateUnspecified, "", false},
      {"pending", settingstatus::kSettingStatePending, "Applying policy settings", true},
      {"pending again", settingstatus::kSettingStatePending, "Applying policy settings", false},
      {"applied", settingstatus::kSettingStateApplied, "Successfully applied policy settings", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ss.Phase = step.phase;
    ss.Message = step.message;
    control().ResetRequestCounts();
    ASSERT_FALSE(r_.updateSettingStatus(kCtx, &ss));
    EXPECT_EQ(control().RequestCount("update", "configmaps"), step.write ? 1 : 0);
    auto cm = sim().Get(kConfigMaps, "halden-system-zarn", "policy-settings");
    ASSERT_TRUE(cm.ok());
    if (std::string(step.phase) == settingstatus::kSettingStateUnspecified) {
      EXPECT_FALSE((*cm)["data"].contains("status"));
      continue;
    }
    // ConfigMap values are strings, so the report is JSON text inside the "status" value. It is
    // parsed on its own and then looked up under this operator's name.
    Json entry = Json::parse((*cm)["data"].value("status", "{}"))["policy-warden"];
    EXPECT_EQ(entry.value("Phase", ""), step.phase);
    EXPECT_EQ(entry.value("Message", ""), step.message);
    EXPECT_EQ(entry.value("ObservedGeneration", 0), 5);
  }
}

INSTANTIATE_TEST_SUITE_P(ExtensionIntegrationForms, StatusKubesimTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StatusSubresource" : "NoSubresource";
                         });

}  // namespace
}  // namespace warden::controllers
