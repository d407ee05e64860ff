// The configuration sources and Parse against kubesim over HTTP.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/client/direct_client.h"
#include "kube/core/base64.h"
#include "kube/config/kubeconfig.h"
#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/dynamicconfig/featureflag.h"
#include "warden/controllers/dynamicconfig/image.h"

namespace warden::dynamicconfig {
namespace {

using Json = nlohmann::json;
using Flags = std::map<std::string, std::string>;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// The empty group is Kubernetes' core API group. The helpers below address the simulator's
// ConfigMaps through this one resource.
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
// The source readers take no namespace from these tests, so a document is found only if this is
// the namespace they look in themselves. If the two part, the cases that expect a value fail with
// "not found".
constexpr const char* kNS = "halden-system-zarn";

// Gives each test its own simulator, client and log sink, as gtest builds a new fixture object per
// test. Tests write ConfigMaps straight into the simulator through the Put helpers, while the code
// under test reads them through client_. State therefore carries over between the cases of one
// test, but not between tests.
class DynamicConfigKubesimTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the kubeconfig comes from the started simulator, and the
  // client is built from that kubeconfig. A failed ASSERT ends SetUp early; gtest then skips the
  // test body but still runs TearDown.
  void SetUp() override {
    sim_ = std::make_unique<kubesim::Simulator>(kubesim::Options{});
    kube::Error err = sim_->Start();
    ASSERT_FALSE(err) << err.message();
    auto text = sim_->Kubeconfig();
    ASSERT_TRUE(text.ok());
    auto rc = kube::RestConfigFromKubeconfig(*text, "", "");
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    auto c = kube::DirectClient::New(*rc);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    // A real API server refuses namespaced objects whose namespace does not exist, so this comes
    // before any ConfigMap is put.
    auto ns = sim_->Create({"", "v1", "namespaces"},
                           {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNS}}}});
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    // The debug level is needed because the value readers log at verbosity 1. At the info level
    // those records would be dropped and the comparisons against Records() would find nothing.
    logger_ = kube::log::NewJSONLogger(kube::log::Level::kDebug, sink_);
  }

  void TearDown() override {
    // The client goes first, while the server it talks to still exists.
    client_.reset();
    sim_.reset();
  }

  // Replaces ConfigMap `name` with one holding `data` and `binary` (each left
  // out when null).
  void PutConfigMap(const std::string& name, const Json& data, const Json& binary = nullptr) {
    (void)sim_->Delete(kConfigMaps, kNS, name);
    // The delete's result is dropped because the first case of a test has nothing to delete.
    // Deleting and creating, rather than updating, makes sure that no key of the preceding case
    // stays behind.
    Json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", kNS}}}};
    // Only null leaves the field out. An empty object is not null and is written as {}, which is
    // how a case can ask for a present but empty binaryData.
    if (!data.is_null()) cm["data"] = data;
    if (!binary.is_null()) cm["binaryData"] = binary;
    auto r = sim_->Create(kConfigMaps, cm);
    // An ASSERT in a helper returns from the helper only; the calling test records the failure and
    // runs on.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void PutFlags(const Flags& flags) {
    // Starting from an object rather than a null Json means that empty flags still produce a
    // ConfigMap, with an empty binaryData. Calling PutFlags({}) thus differs from removing the
    // ConfigMap.
    Json binary = Json::object();
    // Values under binaryData travel as base64, so the flag text "3" is stored as "Mw==".
    for (const auto& [k, v] : flags) binary[k] = kube::Base64Encode(v);
    // The data field is left out on purpose: the flag reader looks at binaryData alone, as the
    // case "flag under data only" shows.
    PutConfigMap(kFeatureFlagsConfigMap, nullptr, binary);
  }
  // The generation is passed as text because ConfigMap data holds strings only. This also lets a
  // caller leave the key out, which is read as generation 0.
  void PutSettings(const std::string& setting, std::optional<std::string> generation = std::nullopt) {
    Json data = {{"setting", setting}};
    if (generation) data["generation"] = *generation;
    PutConfigMap(kPolicySettingsConfigMap, data);
  }
  // The result is ignored, so removing a ConfigMap that was not put is allowed. The table tests
  // rely on this when a case without a source comes first.
  void Remove(const std::string& name) { (void)sim_->Delete(kConfigMaps, kNS, name); }

  // A wrapper as the install flow creates it.
  static SettingStateWrapper FreshState() {
    // The one condition put in here is not Parse's own. Tests use it to see that Parse leaves
    // foreign conditions alone, and that a null config adds none.
    SettingStateWrapper s;
    s.Conditions["Ready"] = settingstatus::Condition{"Ready", "False", "", "", "", kube::Time::Now()};
    return s;
  }

  // The captured records as (level, msg, fields without ts/logger/stacktrace).
  std::vector<Json> Records() {
    std::vector<Json> out;
    for (const std::string& line : sink_->Lines()) {
      Json j = Json::parse(line);
      // The time stamp differs from run to run and would defeat an exact comparison. Erasing a key
      // that a record lacks does nothing, so the same two erasures fit records of all levels.
      j.erase("ts");
      j.erase("stacktrace");
      out.push_back(j);
    }
    return out;
  }
  // Compares whole records, so an additional or missing field counts as no match. Other records
  // may stand before or after the wanted one; tests that care about order or number compare
  // Records() itself.
  bool Logged(const Json& want) {
    for (const Json& r : Records()) {
      if (r == want) return true;
    }
    return false;
  }

  std::unique_ptr<kubesim::Simulator> sim_;
  std::shared_ptr<kube::DirectClient> client_;
  // Shared by the logger, which writes to it, and the tests, which read and clear it. It is
  // initialised here so that it exists before SetUp hands it to the logger.
  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
  kube::log::Logger logger_;
};

// Covers how one flag is looked up: a missing ConfigMap, no flags at all, a missing flag, and the
// trimming of the value.
TEST_F(DynamicConfigKubesimTest, ReadFeatureFlagValue) {
  auto missing = ReadFeatureFlagValue(ctx, *client_, "k");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), R"(getting feature flag config: configmaps "kvt-feature-flags" not found)");
  // The message gains a prefix, but the error must still be recognisable as "not found" by its
  // kind, so callers need not look at the text.
  EXPECT_TRUE(kube::IsNotFound(missing.error()));

  // An empty err marks a case that must succeed. An empty want cannot serve as that mark, because
  // a flag of white space only is read successfully as "".
  struct Case {
    const char* name;
    Json data, binary;
    std::string want, err;
  } cases[] = {
      {"flag under data only", {{"k", "3"}}, nullptr, "", "no feature flags are present in feature flag configmap"},
      {"flag under data, other flags binary", {{"k", "3"}}, {{"other", kube::Base64Encode("1")}}, "",
       "requested feature flag is not present in feature flag configmap"},
      {"empty binaryData", nullptr, Json::object(), "", "no feature flags are present in feature flag configmap"},
      {"surrounding white space dropped", nullptr, {{"k", kube::Base64Encode(" \t3 Gi\r\n")}}, "3 Gi", ""},
      {"white space only", nullptr, {{"k", kube::Base64Encode(" \n")}}, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The ConfigMap is replaced for each case, so a flag of one row cannot satisfy the next.
    PutConfigMap(kFeatureFlagsConfigMap, tc.data, tc.binary);
    auto r = ReadFeatureFlagValue(ctx, *client_, "k");
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

// Covers the image reader by itself. A document without the "gatekeeper" key is a success with an
// empty string here; it is Parse that turns this into a logged error and keeps the old image.
TEST_F(DynamicConfigKubesimTest, ReadDependentImages) {
  auto missing = readDependentImages(ctx, *client_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            R"(getting dependent images configmap: configmaps "policy-warden-dependent-images" not found)");
  EXPECT_TRUE(kube::IsNotFound(missing.error()));

  // As above, an empty err means success, and the row "no gatekeeper key" has both want and err
  // empty.
  struct Case {
    const char* name;
    Json data;
    std::string want, err;
  } cases[] = {
      {"no data", nullptr, "", "no data is present in the dependent images configmap"},
      {"no key", {{"other.yaml", "gatekeeper: x"}}, "", "dependent-images.yaml key is not present in the configmap"},
      {"no gatekeeper key", {{"dependent-images.yaml", "other: x\n"}}, "", ""},
      {"image", {{"dependent-images.yaml", "gatekeeper: mirror.example/gk@sha256:0a\n"}}, "mirror.example/gk@sha256:0a",
       ""},
      {"not a mapping", {{"dependent-images.yaml", "just text"}}, "",
       "unmarshalling dependent images yaml into struct: dependent images: the document is not a mapping"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PutConfigMap(kDependentImagesConfigMap, tc.data);
    auto r = readDependentImages(ctx, *client_);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

// Shows that the two keys of the settings document are treated differently: an undecodable
// "setting" is an error, whereas an unreadable "generation" is silently taken as 0.
TEST_F(DynamicConfigKubesimTest, ReadPolicySettings) {
  PolicySettings missing = readPolicySettings(ctx, *client_);
  EXPECT_EQ(missing.err.message(), R"(getting policy settings configmap: configmaps "policy-settings" not found)");
  EXPECT_TRUE(kube::IsNotFound(missing.err));
  EXPECT_FALSE(missing.setting.has_value());

  // In the last rows 9223372036854775808 is 2^63, one more than the largest int64_t, and gives 0
  // like the word "seven". A sign is accepted, so "-7" gives -7.
  struct Case {
    const char* name;
    Json data;
    int64_t generation;
    std::string err;
  } cases[] = {
      {"no data", nullptr, 0, "no data is present in the policy settings configmap"},
      {"no setting key", {{"generation", "3"}}, 0, "setting key is not present in the policy settings configmap"},
      {"fractional replicas", {{"setting", R"({"gatekeeper":{"audit":{"replicas":1.5}}})"}, {"generation", "3"}}, 0,
       "unmarshalling gatekeeper config into struct: gatekeeper.audit.replicas: cannot read number 1.5 as an integer"},
      {"generation 7", {{"setting", "{}"}, {"generation", "7"}}, 7, ""},
      {"generation signed", {{"setting", "{}"}, {"generation", "-7"}}, -7, ""},
      {"generation not a number", {{"setting", "{}"}, {"generation", "seven"}}, 0, ""},
      {"generation beyond int64", {{"setting", "{}"}, {"generation", "9223372036854775808"}}, 0, ""},
      {"no generation", {{"setting", "{}"}}, 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PutConfigMap(kPolicySettingsConfigMap, tc.data);
    PolicySettings r = readPolicySettings(ctx, *client_);
    EXPECT_EQ(r.err.message(), tc.err);
    // In "fractional replicas" the document carries generation 3, yet 0 is expected: when the
    // setting cannot be decoded, its generation is not reported either.
    EXPECT_EQ(r.generation, tc.generation);
    // The setting is present exactly when there is no error, which lets Parse take its absence as
    // "unreadable".
    EXPECT_EQ(r.setting.has_value(), tc.err.empty());
    EXPECT_TRUE(r.settings.empty());  // every document here gives no value
  }
}

// What one Parse is expected to leave behind, part from the Config and part from the state. The
// table fills it by position, so a new or moved field means changing each row. The CPU limit is
// canonical text, in which the default 1000m reads "1".
struct Outcome {
  std::string manager_cpu_limit;
  int32_t manager_replica;
  int32_t audit_replica;
  std::string failure_policy;
  int32_t timeout;
  std::string phase;
  std::string message;
};

// Runs Parse through the order settings, flag, default. For example, a time-out of 60 in the
// settings is outside 1 to 30, the flag's 31 is too, and so the default 10 results. The state then
// tells only of the 60, because a refused flag is logged but not reported there.
TEST_F(DynamicConfigKubesimTest, ParsePrecedence) {
  const std::string cpu_grammar =
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  // Two rows probe the 32-bit edge: 4294967296 is 2^32, which a careless narrowing would turn into
  // 0, and 2147483648 is one above the int32_t maximum. Both stand in one document, and since the
  // audit replicas are read after the manager's, only their message remains in the state.
  struct Case {
    const char* name;
    // This is distinct from "{}", which is a readable document without values: that one ends in
    // Phase "Pending", a missing ConfigMap in "Error".
    std::optional<std::string> setting;  // nullopt: no policy-settings ConfigMap
    std::optional<Flags> flags;          // nullopt: no feature-flag ConfigMap
    Outcome want;
  } cases[] = {
      {"defaults", "{}", std::nullopt, {"1", 3, 1, "Ignore", 10, "Pending", "Applying policy settings"}},
      {"settings win over flags", R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"2"}}}})",
       Flags{{kManagerCPULimitKey, "3"}}, {"2", 3, 1, "Ignore", 10, "Pending", "Applying policy settings"}},
      {"invalid setting falls back to the flag", R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"abc"}}}})",
       Flags{{kManagerCPULimitKey, "3"}},
       {"3", 3, 1, "Ignore", 10, "Error", "Failed to read Gatekeeper controller manager CPU limit: " + cpu_grammar}},
      {"invalid setting, invalid flag: default", R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"abc"}}}})",
       Flags{{kManagerCPULimitKey, "x"}},
       {"1", 3, 1, "Ignore", 10, "Error", "Failed to read Gatekeeper controller manager CPU limit: " + cpu_grammar}},
      {"zero replicas in settings are not given", R"({"gatekeeper":{"controllerManager":{"replicas":0}}})",
       std::nullopt, {"1", 3, 1, "Ignore", 10, "Pending", "Applying policy settings"}},
      {"zero replicas from a flag; negative ones are refused", R"({"gatekeeper":{"controllerManager":{"replicas":0}}})",
       Flags{{kManagerReplicaKey, "0"}, {kAuditReplicaKey, "-2"}},
       {"1", 0, 1, "Ignore", 10, "Pending", "Applying policy settings"}},
      {"timeout flags outside 1..30 are refused", "{}", Flags{{kWebhookTimeoutKey, "0"}},
       {"1", 3, 1, "Ignore", 10, "Pending", "Applying policy settings"}},
      {"timeout setting beyond 30 falls back to the flag",
       R"({"gatekeeper":{"validatingWebhook":{"timeoutSeconds":60}}})", Flags{{kWebhookTimeoutKey, "31"}},
       {"1", 3, 1, "Ignore", 10, "Error",
        R"(Failed to read Gatekeeper validating webhook timeout: parsing "60": value out of range [1, 30])"}},
      {"timeout setting within range", R"({"gatekeeper":{"validatingWebhook":{"timeoutSeconds":30}}})",
       std::nullopt, {"1", 3, 1, "Ignore", 30, "Pending", "Applying policy settings"}},
      {"failure policy flag is case-sensitive", "{}", Flags{{kWebhookFailurePolicyKey, "ignore"}},
       {"1", 3, 1, "Ignore", 10, "Pending", "Applying policy settings"}},
      {"failure policy flag", "{}", Flags{{kWebhookFailurePolicyKey, "Fail"}, {kWebhookTimeoutKey, "30"}},
       {"1", 3, 1, "Fail", 30, "Pending", "Applying policy settings"}},
      {"failure policy setting is case-sensitive", R"({"gatekeeper":{"validatingWebhook":{"failurePolicy":"fail"}}})",
       Flags{{kWebhookFailurePolicyKey, "Fail"}},
       {"1", 3, 1, "Fail", 10, "Error", "Failed to read Gatekeeper validating webhook failure policy: invalid FailurePolicyType"}},
      {"replicas beyond 32 bits: the last failure stays",
       R"({"gatekeeper":{"controllerManager":{"replicas":4294967296},"audit":{"replicas":2147483648}}})",
       Flags{{kManagerReplicaKey, "5"}},
       {"1", 5, 1, "Ignore", 10, "Error",
        R"(Failed to read Gatekeeper audit replicas: parsing "2147483648": value out of range)"}},
      {"timeout beyond 32 bits", R"({"gatekeeper":{"validatingWebhook":{"timeoutSeconds":99999999999}}})", std::nullopt,
       {"1", 3, 1, "Ignore", 10, "Error",
        R"(Failed to read Gatekeeper validating webhook timeout: parsing "99999999999": value out of range)"}},
      {"no policy settings", std::nullopt, Flags{{kManagerReplicaKey, "4"}},
       {"1", 4, 1, "Ignore", 10, "Error", "Failed to read Gatekeeper validating webhook rules: nil setting"}},
      {"undecodable policy settings", R"({"gatekeeper":{"audit":{"replicas":1.5}}})", std::nullopt,
       {"1", 3, 1, "Ignore", 10, "Error", "Failed to read Gatekeeper validating webhook rules: nil setting"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.setting) {
      // Generation 6 is neither 0 nor a default, so ObservedGeneration shows whether it was really
      // taken from the document.
      PutSettings(*tc.setting, "6");
    } else {
      // All cases share one simulator, so the document of the preceding case has to be taken away
      // explicitly.
      Remove(kPolicySettingsConfigMap);
    }
    if (tc.flags) {
      PutFlags(*tc.flags);
    } else {
      Remove(kFeatureFlagsConfigMap);
    }
    // A config changed by an earlier Parse: every tuning value is reset.
    Config config = DefaultConfig("");
    // The three values differ from the defaults 3, "Ignore" and 10. Were one not reset, the rows
    // that expect a default would see the old value.
    config.ManagerReplica = 9;
    config.WebhookFailurePolicy = "Fail";
    config.WebhookTimeout = 1;
    // A new state per case keeps an "Error" of one row from showing up in the next.
    SettingStateWrapper state = FreshState();
    // No dependent-images ConfigMap exists in this test, so the image read fails in each case.
    // That "Pending" is still expected in many rows shows that such a failure does not reach the
    // state.
    Parse(ctx, &config, *client_, logger_, &state);

    EXPECT_EQ(config.ManagerCPULimit.String(), tc.want.manager_cpu_limit);
    EXPECT_EQ(config.ManagerReplica, tc.want.manager_replica);
    EXPECT_EQ(config.AuditReplica, tc.want.audit_replica);
    EXPECT_EQ(config.WebhookFailurePolicy, tc.want.failure_policy);
    EXPECT_EQ(config.WebhookTimeout, tc.want.timeout);
    // No row sets a memory limit, so the default must come out whatever else went wrong.
    EXPECT_EQ(config.ManagerMemLimit.String(), "512Mi");
    EXPECT_EQ(state.Phase, tc.want.phase);
    EXPECT_EQ(state.Message, tc.want.message);

    // Unreadable settings have no flag of their own in the table; they are recognised by the
    // failure they cause. With no settings map there is no value to refuse, so the rules' "nil
    // setting" is the only failure and hence the last.
    const bool readable = tc.want.message != "Failed to read Gatekeeper validating webhook rules: nil setting";
    EXPECT_EQ(state.SettingsExist, readable);
    // The undecodable document does carry generation 6, but 0 is expected for it.
    EXPECT_EQ(state.ObservedGeneration, readable ? 6 : 0);
    // Checked before the subscript below, which would insert an empty condition if Parse had
    // stored none.
    ASSERT_EQ(state.Conditions.count("ReadPolicySettings"), 1u);
    const settingstatus::Condition& c = state.Conditions["ReadPolicySettings"];
    EXPECT_EQ(c.Type, "ReadPolicySettings");
    EXPECT_FALSE(c.LastUpdateTime.IsZero());
    // Still the value from FreshState: Parse writes its own condition and leaves the others.
    EXPECT_EQ(state.Conditions["Ready"].Status, "False");
    if (tc.want.phase == "Error") {
      EXPECT_EQ(c.Status, "False");
      EXPECT_EQ(c.Reason, "FailedToReadPolicySettings");
      EXPECT_EQ(c.Message, tc.want.message);
    } else {
      EXPECT_EQ(c.Status, "True");
      EXPECT_EQ(c.Reason, "SuccessfullyReadPolicySettings");
      EXPECT_EQ(c.Message, "");
    }
  }
}

// Follows quantities that are well formed but unacceptable: negative ones, and requests above
// their limit. A request can be judged only once its limit is settled from all sources. With limit
// 1Gi in the settings, a request of 2Gi there is refused, and the flag's 768Mi is taken because it
// fits under 1Gi.
TEST_F(DynamicConfigKubesimTest, ParseRefusesQuantitiesTheServerWouldRefuse) {
  using Quantities = std::map<std::string, std::string>;  // field -> canonical text
  // The defaults as Quantity::String() prints them; 1000m becomes "1".
  const Quantities defaults{{"ManagerCPULimit", "1"},  {"ManagerMemLimit", "512Mi"}, {"ManagerCPUReq", "100m"},
                            {"ManagerMemReq", "256Mi"}, {"AuditCPULimit", "1"},      {"AuditMemLimit", "512Mi"},
                            {"AuditCPUReq", "100m"},    {"AuditMemReq", "256Mi"}};
  // A limit below the default request is not a failure, so its row has no message: with an audit
  // memory limit of 128Mi the default request of 256Mi is lowered to 128Mi. By contrast, the flag
  // pair 300m and 400m loses its request, and the default 100m fits as it stands.
  struct Case {
    const char* name;
    std::string setting;
    Flags flags;
    Quantities want;  // the fields that differ from the defaults
    std::string message;  // "" when every settings value was read
  } cases[] = {
      {"negative limit in the settings: the flag", R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"-1"}}}})",
       Flags{{kManagerCPULimitKey, "2"}}, {{"ManagerCPULimit", "2"}},
       R"(Failed to read Gatekeeper controller manager CPU limit: parsing "-1": must be greater than or equal to 0)"},
      {"negative flag: the default", "{}", Flags{{kAuditMemReqKey, "-5Mi"}, {kAuditCPUReqKey, "-0.1"}}, {}, ""},
      {"request in the settings above the default limit: the default",
       R"({"gatekeeper":{"controllerManager":{"requests":{"cpu":"2"}}}})", Flags{}, {},
       R"(Failed to read Gatekeeper controller manager CPU request: parsing "2": must be less than or equal to cpu limit of 1)"},
      {"request above the limit the settings give: the flag",
       R"({"gatekeeper":{"audit":{"limits":{"memory":"1Gi"},"requests":{"memory":"2Gi"}}}})",
       Flags{{kAuditMemReqKey, "768Mi"}}, {{"AuditMemLimit", "1Gi"}, {"AuditMemReq", "768Mi"}},
       R"(Failed to read Gatekeeper audit memory request: parsing "2Gi": must be less than or equal to memory limit of 1Gi)"},
      {"flag request above the limit the flags give: the default", "{}",
       Flags{{kManagerCPULimitKey, "300m"}, {kManagerCPUReqKey, "400m"}}, {{"ManagerCPULimit", "300m"}}, ""},
      {"limit below the default request: the request is the limit",
       R"({"gatekeeper":{"audit":{"limits":{"memory":"128Mi","cpu":"0"}}}})", Flags{},
       {{"AuditMemLimit", "128Mi"}, {"AuditMemReq", "128Mi"}, {"AuditCPULimit", "0"}, {"AuditCPUReq", "0"}}, ""},
      {"request equal to the limit",
       R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"500m"},"requests":{"cpu":"0.5"}}}})", Flags{},
       {{"ManagerCPULimit", "500m"}, {"ManagerCPUReq", "500m"}}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PutSettings(tc.setting, "2");
    // Rows without flags still get a flag ConfigMap, with empty binaryData, so no flag of an
    // earlier row is left.
    PutFlags(tc.flags);
    Config config = DefaultConfig("");
    SettingStateWrapper state = FreshState();
    Parse(ctx, &config, *client_, logger_, &state);

    // Starts from the defaults and overlays the row's differences, so all eight quantities are
    // compared in each case, including those that a change of one limit must leave alone.
    Quantities want = defaults;
    for (const auto& [field, value] : tc.want) want[field] = value;
    const Quantities got{{"ManagerCPULimit", config.ManagerCPULimit.String()},
                         {"ManagerMemLimit", config.ManagerMemLimit.String()},
                         {"ManagerCPUReq", config.ManagerCPUReq.String()},
                         {"ManagerMemReq", config.ManagerMemReq.String()},
                         {"AuditCPULimit", config.AuditCPULimit.String()},
                         {"AuditMemLimit", config.AuditMemLimit.String()},
                         {"AuditCPUReq", config.AuditCPUReq.String()},
                         {"AuditMemReq", config.AuditMemReq.String()}};
    // The comparison is by canonical text, which is why a request given as "0.5" is expected as
    // "500m".
    EXPECT_EQ(got, want);
    if (tc.message.empty()) {
      EXPECT_EQ(state.Phase, "Pending");
      EXPECT_EQ(state.Conditions["ReadPolicySettings"].Reason, "SuccessfullyReadPolicySettings");
    } else {
      EXPECT_EQ(state.Phase, "Error");
      EXPECT_EQ(state.Message, tc.message);
      EXPECT_EQ(state.Conditions["ReadPolicySettings"].Reason, "FailedToReadPolicySettings");
      EXPECT_EQ(state.Conditions["ReadPolicySettings"].Message, tc.message);
    }
  }
}

// Values made from files often end in a line break. The flag reader trims them before they are
// parsed; without that "2\n" would be invalid syntax for an integer and "Fail\r\n" would not equal
// "Fail", and the defaults would come out instead.
TEST_F(DynamicConfigKubesimTest, ParseReadsFlagsMadeFromFiles) {
  // Readable settings without values, so that the flags decide.
  PutSettings("{}");
  PutFlags({{kManagerReplicaKey, "2\n"},
            {kAuditCPULimitKey, " 700m\n"},
            {kWebhookFailurePolicyKey, "Fail\r\n"},
            {kWebhookTimeoutKey, "\t5 "}});
  Config config = DefaultConfig("");
  SettingStateWrapper state = FreshState();
  Parse(ctx, &config, *client_, logger_, &state);
  // Each expected value differs from its default (3, 1, "Ignore" and 10), so a flag that was
  // silently refused would show.
  EXPECT_EQ(config.ManagerReplica, 2);
  EXPECT_EQ(config.AuditCPULimit.String(), "700m");
  EXPECT_EQ(config.WebhookFailurePolicy, "Fail");
  EXPECT_EQ(config.WebhookTimeout, 5);
}

// Pins the number of API reads. A flag is fetched only when the settings give no valid value, and
// each such value costs a read of its own.
TEST_F(DynamicConfigKubesimTest, ParseReadsFlagsOnlyForMissingValues) {
  PutSettings(R"({"gatekeeper":{"controllerManager":{"limits":{"cpu":"2","memory":"1Gi"},"replicas":2}}})");
  // The flags are empty, so these lookups fail, yet each still counts as a request.
  PutFlags({});
  // Done after the documents are in place, so that only what Parse requests is counted.
  sim_->control().ResetRequestCounts();
  Config config = DefaultConfig("");
  SettingStateWrapper state = FreshState();
  Parse(ctx, &config, *client_, logger_, &state);
  // One read of the images, one of the settings, and one of the flags for
  // each of the nine values the settings do not give.
  EXPECT_EQ(sim_->control().RequestCount("get", "configmaps"), 11);
}

// One config goes through three calls of Parse, because the test is about what is carried over:
// rules are replaced by readable settings and kept through unreadable ones. Creating a new config
// between the steps would make the middle step meaningless.
TEST_F(DynamicConfigKubesimTest, ParseRules) {
  Config config = DefaultConfig("");
  SettingStateWrapper state = FreshState();
  PutSettings(R"({"gatekeeper":{"validatingWebhook":{"rules":[{"apiGroups":[""],"apiVersions":["v1"],
                  "operations":["CREATE"],"resources":["pods"]}]}}})");
  Parse(ctx, &config, *client_, logger_, &state);
  // Filled by position: operations, groups, versions, resources, scope. The empty string in the
  // second list is the core API group, not a missing value, and must survive the copying.
  const std::vector<RuleWithOperations> want{{{"CREATE"}, {""}, {"v1"}, {"pods"}, std::nullopt}};
  EXPECT_EQ(config.WebhookRules, want);

  // Settings unreadable: the rules stay.
  Remove(kPolicySettingsConfigMap);
  // Renewed so that the "Error" checked below can only come from this call.
  state = FreshState();
  Parse(ctx, &config, *client_, logger_, &state);
  EXPECT_EQ(config.WebhookRules, want);
  EXPECT_EQ(state.Phase, "Error");

  // Readable settings without rules: no rules.
  PutSettings("{}");
  state = FreshState();
  Parse(ctx, &config, *client_, logger_, &state);
  // Empty rules are a valid outcome that replaces the earlier ones; they are not taken as "nothing
  // given, keep the old".
  EXPECT_TRUE(config.WebhookRules.empty());
}

// Takes one config through a missing, a good and a broken image document, so each step starts from
// the image the step before left.
TEST_F(DynamicConfigKubesimTest, ParseImage) {
  Config config = DefaultConfig("example.com/gk");
  // Remembered before Parse because this reference, built from the repository given to
  // DefaultConfig, is what has to survive the failed read.
  const std::string startup = config.Image;
  SettingStateWrapper state = FreshState();
  Parse(ctx, &config, *client_, logger_, &state);
  EXPECT_EQ(config.Image, startup) << "a failed read keeps the image";
  // Neither ConfigMap exists at this point, so both failures are expected, each as a separate
  // error record that names its source.
  EXPECT_TRUE(Logged({{"level", "error"},
                      {"msg", "reading dependent images configmap"},
                      {"error", R"(getting dependent images configmap: configmaps "policy-warden-dependent-images" not found)"}}));
  EXPECT_TRUE(Logged({{"level", "error"},
                      {"msg", "reading policy settings configmap"},
                      {"error", R"(getting policy settings configmap: configmaps "policy-settings" not found)"}}));

  PutConfigMap(kDependentImagesConfigMap, {{"dependent-images.yaml", "gatekeeper: mirror.example/gk:v3.19.1\n"}});
  Parse(ctx, &config, *client_, logger_, &state);
  EXPECT_EQ(config.Image, "mirror.example/gk:v3.19.1");

  // The list is not closed, so the YAML cannot be parsed. The image read in the step before must
  // stay, not the one from start-up.
  PutConfigMap(kDependentImagesConfigMap, {{"dependent-images.yaml", "gatekeeper: [broken\n"}});
  Parse(ctx, &config, *client_, logger_, &state);
  EXPECT_EQ(config.Image, "mirror.example/gk:v3.19.1");
}

// Here the document can be read but names no image. The reader's empty result must not be copied
// into the config.
TEST_F(DynamicConfigKubesimTest, ParseKeepsTheImageWhenNoneIsNamed) {
  // This error text is Parse's own: the reader reports no failure for a document that lacks the
  // key.
  const Json no_image = {{"level", "error"},
                         {"msg", "reading dependent images configmap"},
                         {"error", "no gatekeeper image is given in the dependent images configmap"}};
  struct Case {
    const char* name;
    std::string document;
  } cases[] = {
      {"no gatekeeper key", "other: x\n"},
      {"empty value", "gatekeeper: \"\"\n"},
      {"null value", "gatekeeper:\n"},
      {"empty document", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config config = DefaultConfig("example.com/gk");
    config.Image = "mirror.example/gk:v3.19.1";  // read by an earlier Parse
    // Without this the record of an earlier row would satisfy the check of a later one, since all
    // rows expect the same text.
    sink_->Clear();
    PutConfigMap(kDependentImagesConfigMap, {{"dependent-images.yaml", tc.document}});
    // The null state is exercised as well: no settings ConfigMap exists, so there is a failure to
    // report and nowhere to store it.
    Parse(ctx, &config, *client_, logger_, nullptr);
    EXPECT_EQ(config.Image, "mirror.example/gk:v3.19.1") << "the image in force stays";
    EXPECT_TRUE(Logged(no_image));
  }
}

// The debug record must be the only one. A missing ConfigMap would have logged errors, so this
// also shows that Parse returns before it reads the sources. The state keeps its single condition
// and its initial phase.
TEST_F(DynamicConfigKubesimTest, ParseNilConfig) {
  SettingStateWrapper state = FreshState();
  Parse(ctx, nullptr, *client_, logger_, &state);
  EXPECT_EQ(Records(), (std::vector<Json>{{{"level", "debug"}, {"msg", "nil config"}}}));
  EXPECT_EQ(state.Conditions.size(), 1u);
  EXPECT_EQ(state.Phase, "Unspecified");
}

// Fixes the exact log records of the single value readers, in the order of the calls: first those
// of the settings map, then those of the feature flags.
TEST_F(DynamicConfigKubesimTest, ValueReaderLogs) {
  // Holds one valid and one invalid entry for quantities and for integers, and an invalid failure
  // policy. The audit memory limit is left out to serve as the absent key.
  const SettingsMap settings{{kManagerCPULimitKey, "2"},
                             {kAuditCPULimitKey, "abc"},
                             {kManagerReplicaKey, "7"},
                             {kAuditReplicaKey, "x"},
                             {kWebhookFailurePolicyKey, "fail"}};
  const std::string grammar = "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

  auto q = readQuantityFromPolicySetting(settings, kManagerCPULimitKey, logger_);
  EXPECT_TRUE(q.found && q.err.ok());
  auto bad_q = readQuantityFromPolicySetting(settings, kAuditCPULimitKey, logger_);
  EXPECT_TRUE(bad_q.found && !bad_q.err.ok());
  // An absent key is not a failure and logs nothing, so the six calls of this half leave only five
  // records.
  auto absent = readQuantityFromPolicySetting(settings, kAuditMemLimitKey, logger_);
  EXPECT_FALSE(absent.found);
  auto i = readInt32FromPolicySetting(settings, kManagerReplicaKey, logger_);
  EXPECT_EQ(i.value, 7);
  auto bad_i = readInt32FromPolicySetting(settings, kAuditReplicaKey, logger_);
  EXPECT_EQ(bad_i.err.message(), R"(parsing "x": invalid syntax)");
  auto fp = readWebhookFailureFromPolicySetting(settings, logger_);
  EXPECT_EQ(fp.err.message(), "invalid FailurePolicyType");

  // A quantity is logged as text ("2") but an integer as a number (7), and the comparison tells
  // them apart. The failed policy's record carries the key alone, without an error field.
  EXPECT_EQ(Records(),
            (std::vector<Json>{
                {{"level", "debug"}, {"msg", "value read from config"}, {"key", kManagerCPULimitKey}, {"value", "2"}},
                {{"level", "debug"},
                 {"msg", "fail to parse quantity from policy settings, fallback to feature flags"},
                 {"key", kAuditCPULimitKey},
                 {"error", grammar}},
                {{"level", "debug"}, {"msg", "value read from config"}, {"key", kManagerReplicaKey}, {"value", 7}},
                {{"level", "debug"},
                 {"msg", "fail to parse int32 from policy settings, fallback to feature flags"},
                 {"key", kAuditReplicaKey},
                 {"error", R"(parsing "x": invalid syntax)"}},
                {{"level", "debug"}, {"msg", "fail to parse, fallback to feature flag"}, {"key", kWebhookFailurePolicyKey}},
            }));

  // Drops the records of the first half, so that the list below describes the feature-flag readers
  // alone.
  sink_->Clear();
  // Called before any flags are put, to get the record of a failed read as opposed to a failed
  // parse.
  auto no_flags = readQuantityFromFeatureFlag(ctx, *client_, kManagerCPULimitKey, logger_);
  EXPECT_FALSE(no_flags.ok());
  PutFlags({{kManagerCPULimitKey, "1500m"}, {kAuditCPULimitKey, "abc"}, {kManagerReplicaKey, "2"}, {kAuditReplicaKey, "y"},
            {kWebhookFailurePolicyKey, "Fail"}});
  EXPECT_EQ(readQuantityFromFeatureFlag(ctx, *client_, kManagerCPULimitKey, logger_)->String(), "1500m");
  EXPECT_FALSE(readQuantityFromFeatureFlag(ctx, *client_, kAuditCPULimitKey, logger_).ok());
  EXPECT_EQ(*readInt32FromFeatureFlag(ctx, *client_, kManagerReplicaKey, logger_), 2);
  EXPECT_FALSE(readInt32FromFeatureFlag(ctx, *client_, kAuditReplicaKey, logger_).ok());
  EXPECT_EQ(*readWebhookFailurePolicy(ctx, *client_, logger_), "Fail");
  // Replaces the whole ConfigMap, so the other flags are gone from here on; only the failure
  // policy may be read after it.
  PutFlags({{kWebhookFailurePolicyKey, "Never"}});
  EXPECT_FALSE(readWebhookFailurePolicy(ctx, *client_, logger_).ok());

  // Seven calls, seven records. Unlike an absent settings key, a flag that cannot be read does
  // leave a record.
  EXPECT_EQ(Records(),
            (std::vector<Json>{
                {{"level", "debug"},
                 {"msg", "fail to read feature flag value"},
                 {"key", kManagerCPULimitKey},
                 {"error", R"(getting feature flag config: configmaps "kvt-feature-flags" not found)"}},
                {{"level", "debug"}, {"msg", "value read from config"}, {"key", kManagerCPULimitKey}, {"value", "1500m"}},
                {{"level", "debug"},
                 {"msg", "fail to parse quantity, fallback to default"},
                 {"key", kAuditCPULimitKey},
                 {"error", grammar}},
                {{"level", "debug"}, {"msg", "value read from config"}, {"key", kManagerReplicaKey}, {"value", 2}},
                {{"level", "debug"},
                 {"msg", "fail to parse, fallback to default"},
                 {"key", kAuditReplicaKey},
                 {"error", R"(parsing "y": invalid syntax)"}},
                {{"level", "debug"}, {"msg", "value read from config"}, {"key", kWebhookFailurePolicyKey}, {"value", "Fail"}},
                {{"level", "debug"}, {"msg", "fail to parse, fallback to default"}, {"key", kWebhookFailurePolicyKey}},
            }));
}

// An undisturbed reconcile must be silent at the info level. The empty settings send all twelve
// values to the flags, whose ConfigMap does not exist, and those failures are logged at verbosity
// 1 and so filtered out.
TEST_F(DynamicConfigKubesimTest, ParseLogsNothingAtInfo) {
  // A separate sink, because the fixture's logger works at the debug level.
  auto sink = std::make_shared<kube::log::CaptureSink>();
  kube::log::Logger info = kube::log::NewJSONLogger(kube::log::Level::kInfo, sink);
  PutSettings("{}");
  // Needed for the silence: a missing image document is logged at error level, which would pass
  // the info filter. The settings are put for the same reason.
  PutConfigMap(kDependentImagesConfigMap, {{"dependent-images.yaml", "gatekeeper: x\n"}});
  Config config = DefaultConfig("");
  SettingStateWrapper state = FreshState();
  Parse(ctx, &config, *client_, info, &state);
  EXPECT_TRUE(sink->Lines().empty());
}

}  // namespace
}  // namespace warden::dynamicconfig
