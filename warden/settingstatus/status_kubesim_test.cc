// The setting status store against kubesim over HTTP: what is written, and
// when nothing is (counted with the simulator's request counters).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kube/client/direct_client.h"
#include "kube/config/kubeconfig.h"
#include "tools/kubesim/simulator.h"
#include "warden/settingstatus/status.h"

namespace warden::settingstatus {
namespace {

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// The empty first field is the core API group, which ConfigMaps and Namespaces belong to.
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};

// Gives each test its own simulator and client. Tests seed and inspect the ConfigMap through
// `sim_`, while the store under test works through `client_`.
class StatusKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<kubesim::Simulator>(kubesim::Options{});
    kube::Error err = sim_->Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use `client_`
    // without checking it.
    ASSERT_FALSE(err) << err.message();
    auto text = sim_->Kubeconfig();
    ASSERT_TRUE(text.ok());
    auto rc = kube::RestConfigFromKubeconfig(*text, "", "");
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    auto c = kube::DirectClient::New(*rc);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    // Made before any test runs, since CreateSettings puts its ConfigMap into this namespace.
    auto ns = sim_->Create(kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                         {"metadata", {{"name", "halden-system-zarn"}}}});
    ASSERT_TRUE(ns.ok()) << ns.error().message();
  }

  void TearDown() override {
    // The client goes first, while the server it talks to still exists.
    client_.reset();
    sim_.reset();
  }

  // Creates the "policy-settings" ConfigMap with `data` (none when null).
  void CreateSettings(const nlohmann::json& data) {
    nlohmann::json cm = {{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}}};
    // With null the "data" member is left out altogether, which is the state the "no data" cases
    // need.
    if (!data.is_null()) cm["data"] = data;
    auto r = sim_->Create(kConfigMaps, cm);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Last step, so that Writes() counts from the seeded state onwards.
    sim_->control().ResetRequestCounts();
  }

  nlohmann::json Data() {
    auto cm = sim_->Get(kConfigMaps, "halden-system-zarn", "policy-settings");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. Null is the fallback result.
    EXPECT_TRUE(cm.ok());
    if (!cm.ok()) return nullptr;
    // Gives null when the ConfigMap has no data, which DeleteRemovesOnlyTheConsumersEntry compares
    // with its own null.
    return cm->value("data", nlohmann::json());
  }
  std::string StatusText() {
    nlohmann::json d = Data();
    // The marker keeps a missing key apart from a key that holds an empty text.
    return d.is_object() && d.contains("status") ? d["status"].get<std::string>() : "<none>";
  }
  // Counts Patch and Delete too, because both write the ConfigMap back with the writer's Update.
  int64_t Writes() { return sim_->control().RequestCount("update", "configmaps"); }

  // Passes the one client as both reader and writer. Each call builds a new store, so nothing can
  // carry over between calls except through the ConfigMap.
  settingStatus Store() { return settingStatus("policy-warden", *client_, *client_, "policy-settings"); }

  std::unique_ptr<kubesim::Simulator> sim_;
  std::shared_ptr<kube::DirectClient> client_;
};

// The default time 1714557600 is 2024-05-01T10:00:00Z, the text the expected documents contain.
ConditionMap ReadyCondition(const char* status, int64_t time = 1714557600) {
  return ConditionMap{{"Ready", Condition{"Ready", status, "", "", "", kube::Time::FromUnix(time)}}};
}

TEST_F(StatusKubesimTest, UpdateCreatesTheDocument) {
  // The "setting" key is needed: with empty data Update would fail before it got as far as writing
  // a status.
  CreateSettings({{"setting", "{}"}});
  ASSERT_FALSE(Store().Update(ctx, "Pending", 3, "Applying policy settings", ReadyCondition("False")));
  EXPECT_EQ(Writes(), 1);
  // Compares the exact text, which fixes the member order and shows that empty severity, reason
  // and message are left out.
  EXPECT_EQ(StatusText(),
            R"({"policy-warden":{"Phase":"Pending","ObservedGeneration":3,"Message":"Applying policy settings",)"
            R"("Conditions":{"Ready":{"type":"Ready","status":"False","lastUpdateTime":"2024-05-01T10:00:00Z"}}}})");
  // The write sends the whole ConfigMap back, so the neighbouring data key has to come through
  // unchanged.
  EXPECT_EQ(Data()["setting"], "{}");
}

// The ConfigMap has data here, so the call passes the earlier checks and it is the phase that is
// refused.
TEST_F(StatusKubesimTest, UpdateUnspecifiedWritesNothing) {
  CreateSettings({{"setting", "{}"}});
  kube::Error err = Store().Update(ctx, "Unspecified", 3, "", std::nullopt);
  EXPECT_EQ(err.message(), "phase cannot be set to unspecified: policy-settings");
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(StatusText(), "<none>");
}

// The stored entry is Applied for generation 4. The three cases without a write all report
// generation 4, so EqualStatus answers at its generation check; the last reports 5, gets past it
// and differs in phase.
TEST_F(StatusKubesimTest, WritesOnlyWhatDiffers) {
  const std::string stored =
      R"({"other":{"Phase":"Applied","ObservedGeneration":1,"Message":"","Conditions":null},)"
      R"("policy-warden":{"Phase":"Applied","ObservedGeneration":4,"Message":"done",)"
      R"("Conditions":{"Ready":{"type":"Ready","status":"True","lastUpdateTime":"2024-05-01T10:00:00Z"}}}})";
  struct Case {
    const char* name;
    std::string phase;
    int64_t generation;
    std::string message;
    std::optional<ConditionMap> conditions;
    bool want_write;
  } cases[] = {
      {"applied generation is kept", "Error", 4, "broken", ReadyCondition("False"), false},
      {"only the time differs", "Applied", 4, "done", ReadyCondition("True", 1800000000), false},
      {"other condition type, same count", "Applied", 4, "done",
       ConditionMap{{"InstallGatekeeper", Condition{"InstallGatekeeper", "False", "", "", "", {}}}}, false},
      {"new generation", "Pending", 5, "Applying policy settings", ReadyCondition("False"), true},
  };
  // Each case deletes the ConfigMap of the one before and seeds it anew. The first pass has
  // nothing to delete, so that result is ignored.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)sim_->Delete(kConfigMaps, "halden-system-zarn", "policy-settings");
    CreateSettings({{"status", stored}});
    ASSERT_FALSE(Store().Update(ctx, tc.phase, tc.generation, tc.message, tc.conditions));
    EXPECT_EQ(Writes(), tc.want_write ? 1 : 0);
    if (!tc.want_write) {
      // The exact text shows that the document was not even re-encoded.
      EXPECT_EQ(StatusText(), stored);
      continue;
    }
    auto doc = DecodeConsumerStatuses(StatusText());
    ASSERT_TRUE(doc.ok());
    // This equality covers LastUpdateTime as well, unlike EqualStatus, so it also checks that the
    // time survives encoding and decoding.
    EXPECT_EQ(doc->at("policy-warden"), (ConsumerStatus{tc.phase, tc.generation, tc.message, tc.conditions}));
    EXPECT_EQ(doc->at("other").Phase, "Applied");
  }
}

// Covers the checks in the order `write` makes them: the ConfigMap, its data, then the document,
// once as bad JSON and once as a value of the wrong type. 1.5 is a floating-point number, so it
// fits neither integer branch of the decoder.
TEST_F(StatusKubesimTest, UpdateErrors) {
  struct Case {
    const char* name;
    nlohmann::json data;  // "absent" for no ConfigMap
    std::string want;
  } cases[] = {
      {"no configmap", "absent", "no config map is present for the setting: policy-settings"},
      {"no data", nullptr, "no data is present in the configmap: policy-settings"},
      {"status not JSON", {{"status", "{oops"}},
       "unable to unmarshal status to consumer statuses: parse error at line 1, column 2: syntax error while parsing "
       "object key - invalid literal; last read: '{o'; expected string literal\n"},
      {"status of the wrong shape", {{"status", R"({"policy-warden":{"ObservedGeneration":1.5}})"}},
       "unable to unmarshal status to consumer statuses: \"policy-warden\".ObservedGeneration: cannot read number as "
       "a 64-bit integer\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)sim_->Delete(kConfigMaps, "halden-system-zarn", "policy-settings");
    if (tc.data != "absent") CreateSettings(tc.data);
    // Needed for the "absent" case, where CreateSettings does not run and so does not reset the
    // counters.
    sim_->control().ResetRequestCounts();
    kube::Error err = Store().Update(ctx, "Pending", 1, "m", ReadyCondition("False"));
    // The whole message is compared, including the newline that ends the decoding errors.
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(Writes(), 0);
  }
}

// Makes the simulator answer the update with a conflict and checks that Update and Patch each
// report their own text.
TEST_F(StatusKubesimTest, FailedWritesDropTheCause) {
  CreateSettings({{"setting", "{}"}});
  sim_->control().InjectConflict({"update", "configmaps", "", ""});
  kube::Error err = Store().Update(ctx, "Pending", 1, "m", std::nullopt);
  EXPECT_EQ(err.message(), "unable to update config map for setting: policy-settings");
  // The conflict can no longer be recognised, since `write` builds a new error from the setting's
  // name alone.
  EXPECT_FALSE(kube::IsConflict(err));

  // Set up again so that the Patch call meets a conflict of its own.
  sim_->control().InjectConflict({"update", "configmaps", "", ""});
  err = Store().Patch(ctx, "Pending", 1, "m", std::nullopt);
  EXPECT_EQ(err.message(), "unable to patch config map for setting: policy-settings");
  // Neither failed call left a document behind.
  EXPECT_EQ(StatusText(), "<none>");
}

TEST_F(StatusKubesimTest, PatchMergesConditions) {
  CreateSettings({{"status",
                   R"({"policy-warden":{"Phase":"Pending","ObservedGeneration":2,"Message":"m","Conditions":{)"
                   R"("Ready":{"type":"Ready","status":"False","lastUpdateTime":null},)"
                   R"("ReadPolicySettings":{"type":"ReadPolicySettings","status":"True","lastUpdateTime":null}}}})"}});
  // Gives Ready only; the stored ReadPolicySettings must survive the merge.
  ConditionMap given{{"Ready", Condition{"Ready", "True", "", "AppliedPolicySettings", "", {}}}};
  ASSERT_FALSE(Store().Patch(ctx, "Applied", 2, "Successfully applied policy settings", given));
  // The generation is 2 on both sides, but the stored phase is Pending, so the Applied rule does
  // not hold and the change of phase leads to a write.
  EXPECT_EQ(Writes(), 1);
  auto doc = DecodeConsumerStatuses(StatusText());
  ASSERT_TRUE(doc.ok());
  const ConsumerStatus& s = doc->at("policy-warden");
  EXPECT_EQ(s.Phase, "Applied");
  ASSERT_TRUE(s.Conditions.has_value());
  EXPECT_EQ(s.Conditions->at("Ready").Reason, "AppliedPolicySettings");
  EXPECT_EQ(s.Conditions->at("ReadPolicySettings").Status, "True");

  // The same report again: the stored entry is Applied for generation 2.
  ASSERT_FALSE(Store().Patch(ctx, "Error", 2, "x", std::nullopt));
  // The count is still 1 from the first Patch: "Error" for generation 2 does not replace "Applied"
  // for generation 2.
  EXPECT_EQ(Writes(), 1);
}

// With no stored entry the merge starts from an empty one without a condition map, so the result
// is just what was given.
TEST_F(StatusKubesimTest, PatchWithoutEntry) {
  CreateSettings({{"setting", "{}"}});
  ASSERT_FALSE(Store().Patch(ctx, "Pending", 1, "m", ReadyCondition("False")));
  auto doc = DecodeConsumerStatuses(StatusText());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->at("policy-warden"), (ConsumerStatus{"Pending", 1, "m", ReadyCondition("False")}));
}

// The consumer's own null entry acts like no entry, so the report is written, and the null records
// of the others come back as zero records.
TEST_F(StatusKubesimTest, NullEntriesKeepOtherConsumers) {
  CreateSettings({{"status", R"({"other":null,"third":{"Phase":"Applied","Conditions":{"X":null}},"policy-warden":null})"}});
  ASSERT_FALSE(Store().Update(ctx, "Pending", 1, "m", std::nullopt));
  EXPECT_EQ(Writes(), 1);
  // The entries change from the stored order other, third, policy-warden to sorted order, because
  // `write` encodes them from a std::map.
  EXPECT_EQ(StatusText(),
            R"({"other":{"Phase":"","ObservedGeneration":0,"Message":"","Conditions":null},)"
            R"("policy-warden":{"Phase":"Pending","ObservedGeneration":1,"Message":"m","Conditions":null},)"
            R"("third":{"Phase":"Applied","ObservedGeneration":0,"Message":"",)"
            R"("Conditions":{"X":{"type":"","status":"","lastUpdateTime":null}}}})");
}

// In the first case "zeta" keeps its unknown "Extra" member and its text, which works because
// Delete edits the parsed JSON instead of going through ConsumerStatus. A write is expected only
// where an entry was removed.
TEST_F(StatusKubesimTest, DeleteRemovesOnlyTheConsumersEntry) {
  // Another consumer's entry, with a member these records do not know and
  // its own member order.
  const std::string other = R"({"Phase":"Applied","ObservedGeneration":2,"Message":"","Conditions":null,"Extra":[1]})";
  const std::string ours = R"({"Phase":"Applied","ObservedGeneration":3,"Message":"","Conditions":null})";
  struct Case {
    const char* name;
    nlohmann::json data;  // null: no data
    nlohmann::json want;  // the data afterwards
    int64_t writes;
  } cases[] = {
      {"other consumers stay as stored",
       {{"setting", "{}"}, {"status", R"({"zeta":)" + other + R"(,"policy-warden":)" + ours + "}"}},
       {{"setting", "{}"}, {"status", R"({"zeta":)" + other + "}"}}, 1},
      {"the last entry takes the key with it", {{"setting", "{}"}, {"status", R"({"policy-warden":)" + ours + "}"}},
       {{"setting", "{}"}}, 1},
      {"no entry of ours: nothing written", {{"setting", "{}"}, {"status", R"({"zeta":)" + other + "}"}},
       {{"setting", "{}"}, {"status", R"({"zeta":)" + other + "}"}}, 0},
      {"null document: nothing written", {{"setting", "{}"}, {"status", "null"}},
       {{"setting", "{}"}, {"status", "null"}}, 0},
      {"no status key: nothing written", {{"setting", "{}"}}, {{"setting", "{}"}}, 0},
      {"no data: nothing written", nullptr, nullptr, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)sim_->Delete(kConfigMaps, "halden-system-zarn", "policy-settings");
    CreateSettings(tc.data);
    ASSERT_FALSE(Store().Delete(ctx));
    EXPECT_EQ(Writes(), tc.writes);
    // The data is compared as JSON, but the status inside it is a string, so that part has to
    // match character for character.
    EXPECT_EQ(Data(), tc.want);
  }
}

TEST_F(StatusKubesimTest, DeleteErrors) {
  // No ConfigMap has been created yet at this point, so the read itself fails.
  kube::Error err = Store().Delete(ctx);
  EXPECT_EQ(err.message(), "no config map is present for the setting: policy-settings");

  struct Case {
    const char* name;
    std::string status;
    std::string want;
  } cases[] = {
      {"status not JSON", "{oops",
       "unable to unmarshal status to consumer statuses: parse error at line 1, column 2: syntax error while parsing "
       "object key - invalid literal; last read: '{o'; expected string literal\n"},
      {"status not an object", "[1]",
       "unable to unmarshal status to consumer statuses: status: cannot read array as an object of consumer "
       "statuses\n"},
  };
  // Both texts fail, but at different steps: "{oops" does not parse, while [1] parses and is then
  // refused for not being an object.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)sim_->Delete(kConfigMaps, "halden-system-zarn", "policy-settings");
    CreateSettings({{"status", tc.status}});
    EXPECT_EQ(Store().Delete(ctx).message(), tc.want);
    EXPECT_EQ(Writes(), 0);
    // The unreadable document must be left as it was, not cleared.
    EXPECT_EQ(StatusText(), tc.status);
  }

  (void)sim_->Delete(kConfigMaps, "halden-system-zarn", "policy-settings");
  // The entry has to exist, because without one Delete returns before it reaches the write that is
  // meant to fail.
  CreateSettings({{"status", R"({"policy-warden":{"Phase":"Applied"}})"}});
  sim_->control().InjectConflict({"update", "configmaps", "", ""});
  err = Store().Delete(ctx);
  // Delete passes the writer's error on, so here the conflict is still visible, in contrast to
  // Update and Patch.
  EXPECT_TRUE(kube::IsConflict(err)) << err.message();
}

TEST_F(StatusKubesimTest, GetConfigMap) {
  auto missing = getConfigMap(ctx, *client_, "policy-settings");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "unable to get configmap: policy-settings");
  // Even for a missing ConfigMap the error no longer says not-found, so callers cannot tell that
  // case from other read failures.
  EXPECT_FALSE(kube::IsNotFound(missing.error()));
  CreateSettings({{"setting", "{}"}});
  auto found = getConfigMap(ctx, *client_, "policy-settings");
  ASSERT_TRUE(found.ok());
  // Shows that the lookup uses the platform namespace, which the caller did not pass.
  EXPECT_EQ(found->GetNamespace(), "halden-system-zarn");
}

}  // namespace
}  // namespace warden::settingstatus
