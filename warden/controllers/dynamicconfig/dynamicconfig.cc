#include "warden/controllers/dynamicconfig/dynamicconfig.h"

#include <functional>
#include <limits>
#include <string>

#include "kube/core/format.h"
#include "warden/controllers/dynamicconfig/featureflag.h"
#include "warden/controllers/dynamicconfig/image.h"

namespace warden::dynamicconfig {

namespace {

// Why a dependent-images document that names no Gatekeeper image is passed
// over.
constexpr const char* kEmptyImage = "no gatekeeper image is given in the dependent images configmap";

// The defaults are literals that always parse.
kube::Quantity MustQuantity(std::string_view text) { return kube::Quantity::Parse(text).value(); }

nlohmann::json StringList(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

nlohmann::json RuleWithOperations::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Operations.empty()) j["operations"] = StringList(Operations);
  if (!APIGroups.empty()) j["apiGroups"] = StringList(APIGroups);
  if (!APIVersions.empty()) j["apiVersions"] = StringList(APIVersions);
  if (!Resources.empty()) j["resources"] = StringList(Resources);
  if (Scope.has_value()) j["scope"] = *Scope;
  return j;
}

Config DefaultConfig(std::string_view image) {
  std::string repository(image);
  if (image.empty() || image.substr(0, 2) == "{{") repository = DefaultGatekeeperRepository;

  Config c;
  c.ManagerCPULimit = MustQuantity("1000m");
  c.ManagerMemLimit = MustQuantity("512Mi");
  c.ManagerCPUReq = MustQuantity("100m");
  c.ManagerMemReq = MustQuantity("256Mi");
  c.ManagerReplica = 3;
  c.AuditCPULimit = MustQuantity("1000m");
  c.AuditMemLimit = MustQuantity("512Mi");
  c.AuditCPUReq = MustQuantity("100m");
  c.AuditMemReq = MustQuantity("256Mi");
  c.AuditReplica = 1;
  c.WebhookFailurePolicy = kFailurePolicyIgnore;
  c.WebhookTimeout = 10;
  c.Image = repository + "@sha256:" + DefaultGatekeeperDigest;
  return c;
}

kube::Result<int32_t> ParseInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kube::Errorf("parsing %q: invalid syntax", text);
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return kube::Errorf("parsing %q: invalid syntax", text);
    if (!overflow) {
      value = value * 10 + (c - '0');
      if (value > int64_t{1} << 31) overflow = true;
    }
  }
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return kube::Errorf("parsing %q: value out of range", text);
  }
  return static_cast<int32_t>(value);
}

kube::Result<std::string> ParseFailurePolicy(std::string_view text) {
  if (text == kFailurePolicyIgnore || text == kFailurePolicyFail) return std::string(text);
  return kube::Error::New("invalid FailurePolicyType");
}

namespace {

// Reads a settings-map entry with `parse`, logging as the settings readers do.
template <typename T, typename ParseFn, typename ValueFn>
SettingValue<T> readFromPolicySetting(const SettingsMap& settings, const std::string& key,
                                      const kube::log::Logger& logger, ParseFn parse, ValueFn log_value,
                                      const char* fallback_message, bool log_error) {
  SettingValue<T> out;
  auto it = settings.find(key);
  if (it == settings.end()) return out;
  out.found = true;
  kube::Result<T> v = parse(it->second);
  if (!v.ok()) {
    out.err = v.error();
    if (log_error) {
      logger.V(1).Info(fallback_message, {{"key", key}, {"error", out.err.message()}});
    } else {
      logger.V(1).Info(fallback_message, {{"key", key}});
    }
    return out;
  }
  out.value = std::move(*v);
  logger.V(1).Info("value read from config", {{"key", key}, {"value", log_value(out.value)}});
  return out;
}

// Reads feature flag `key` with `parse`, logging as the flag readers do.
template <typename T, typename ParseFn, typename ValueFn>
kube::Result<T> readFromFeatureFlag(const kube::Context& ctx, kube::Reader& reader, const std::string& key,
                                    const kube::log::Logger& logger, ParseFn parse, ValueFn log_value,
                                    const char* fallback_message, bool log_error) {
  kube::Result<std::string> flag = ReadFeatureFlagValue(ctx, reader, key);
  if (!flag.ok()) {
    logger.V(1).Info("fail to read feature flag value", {{"key", key}, {"error", flag.error().message()}});
    return flag.error();
  }
  kube::Result<T> v = parse(*flag);
  if (!v.ok()) {
    if (log_error) {
      logger.V(1).Info(fallback_message, {{"key", key}, {"error", v.error().message()}});
    } else {
      logger.V(1).Info(fallback_message, {{"key", key}});
    }
    return v.error();
  }
  logger.V(1).Info("value read from config", {{"key", key}, {"value", log_value(*v)}});
  return v;
}

kube::Result<kube::Quantity> ParseQuantity(const std::string& text) { return kube::Quantity::Parse(text); }
nlohmann::json QuantityValue(const kube::Quantity& q) { return q.String(); }
kube::Result<int32_t> ParseInt32Text(const std::string& text) { return ParseInt32(text); }
nlohmann::json Int32Value(int32_t v) { return v; }
kube::Result<std::string> ParsePolicyText(const std::string& text) { return ParseFailurePolicy(text); }
nlohmann::json PolicyValue(const std::string& v) { return v; }

}  // namespace

SettingValue<kube::Quantity> readQuantityFromPolicySetting(const SettingsMap& settings, const std::string& key,
                                                           const kube::log::Logger& logger) {
  return readFromPolicySetting<kube::Quantity>(settings, key, logger, ParseQuantity, QuantityValue,
                                               "fail to parse quantity from policy settings, fallback to feature flags",
                                               true);
}

kube::Result<kube::Quantity> readQuantityFromFeatureFlag(const kube::Context& ctx, kube::Reader& reader,
                                                         const std::string& key, const kube::log::Logger& logger) {
  return readFromFeatureFlag<kube::Quantity>(ctx, reader, key, logger, ParseQuantity, QuantityValue,
                                             "fail to parse quantity, fallback to default", true);
}

SettingValue<int32_t> readInt32FromPolicySetting(const SettingsMap& settings, const std::string& key,
                                                 const kube::log::Logger& logger) {
  return readFromPolicySetting<int32_t>(settings, key, logger, ParseInt32Text, Int32Value,
                                        "fail to parse int32 from policy settings, fallback to feature flags", true);
}

kube::Result<int32_t> readInt32FromFeatureFlag(const kube::Context& ctx, kube::Reader& reader, const std::string& key,
                                               const kube::log::Logger& logger) {
  return readFromFeatureFlag<int32_t>(ctx, reader, key, logger, ParseInt32Text, Int32Value,
                                      "fail to parse, fallback to default", true);
}

SettingValue<std::string> readWebhookFailureFromPolicySetting(const SettingsMap& settings,
                                                              const kube::log::Logger& logger) {
  return readFromPolicySetting<std::string>(settings, WebhookFailurePolicyKey, logger, ParsePolicyText, PolicyValue,
                                            "fail to parse, fallback to feature flag", false);
}

kube::Result<std::string> readWebhookFailurePolicy(const kube::Context& ctx, kube::Reader& reader,
                                                   const kube::log::Logger& logger) {
  return readFromFeatureFlag<std::string>(ctx, reader, WebhookFailurePolicyKey, logger, ParsePolicyText, PolicyValue,
                                          "fail to parse, fallback to default", false);
}

kube::Result<std::vector<RuleWithOperations>> readWebhookRulesFromPolicySetting(const GatekeeperSetting* setting) {
  if (setting == nullptr) return kube::Error::New("nil setting");
  std::vector<RuleWithOperations> rules;
  for (const Rule& r : setting->Gatekeeper.ValidatingWebhook.Rules) {
    rules.push_back(RuleWithOperations{r.Operations, r.APIGroups, r.APIVersions, r.Resources, std::nullopt});
  }
  return rules;
}

void Config::Parse(const kube::Context& ctx, kube::Reader& reader, const kube::log::Logger& logger,
                   SettingStateWrapper* state) {
  dynamicconfig::Parse(ctx, this, reader, logger, state);
}

void Parse(const kube::Context& ctx, Config* config, kube::Reader& reader, const kube::log::Logger& logger,
           SettingStateWrapper* state) {
  if (config == nullptr) {
    logger.V(1).Info("nil config");
    return;
  }
  SettingStateWrapper scratch;
  if (state == nullptr) state = &scratch;

  if (kube::Result<std::string> image = readDependentImages(ctx, reader); !image.ok()) {
    logger.Error(image.error(), "reading dependent images configmap");
  } else if (image->empty()) {
    // A document that names no image gives no image: the API server refuses
    // a container without one, so the image in force stays.
    logger.Error(kube::Error::New(kEmptyImage), "reading dependent images configmap");
  } else {
    config->Image = *image;
  }

  const Config defaults = DefaultConfig("");

  PolicySettings read = readPolicySettings(ctx, reader);
  state->ObservedGeneration = read.generation;
  if (read.err) {
    logger.Error(read.err, "reading policy settings configmap");
  } else {
    state->SettingsExist = true;
    state->Phase = settingstatus::SettingStatePending;
    state->Message = "Applying policy settings";
  }

  constexpr const char* kCondition = "ReadPolicySettings";
  state->Conditions[kCondition] = settingstatus::Condition{kCondition, "False", "", "", "", kube::Time::Now()};
  auto record_failure = [state](const std::string& text) {
    state->Phase = settingstatus::SettingStateError;
    state->Message = text;
    settingstatus::Condition& c = state->Conditions[kCondition];
    c.Reason = "FailedToReadPolicySettings";
    c.Message = text;
    c.LastUpdateTime = kube::Time::Now();
  };

  // Quantities the API server would refuse (a negative one, a request above
  // the limit of its resource) would fail every installation, so they count
  // as unreadable and the next source applies. A request is judged against
  // `limit`, the field of its resource's limit, which the table reads first,
  // so against the limit as merged from all sources; `resource` names it.
  auto quantity = [&](kube::Quantity Config::*field, const char* key, const char* failure,
                      kube::Quantity Config::*limit = nullptr, const char* resource = "") {
    auto parse = [&](const std::string& text) -> kube::Result<kube::Quantity> {
      kube::Result<kube::Quantity> q = kube::Quantity::Parse(text);
      if (!q.ok()) return q;
      if (q->Sign() < 0) return kube::Errorf("parsing %q: must be greater than or equal to 0", text);
      if (limit != nullptr && *q > config->*limit) {
        return kube::Errorf("parsing %q: must be less than or equal to %s limit of %s", text, resource,
                            (config->*limit).String());
      }
      return q;
    };
    config->*field = defaults.*field;
    SettingValue<kube::Quantity> v = readFromPolicySetting<kube::Quantity>(
        read.settings, key, logger, parse, QuantityValue,
        "fail to parse quantity from policy settings, fallback to feature flags", true);
    if (v.found && !v.err) {
      config->*field = v.value;
      return;
    }
    if (v.found) record_failure(kube::Format(failure, v.err.message()));
    kube::Result<kube::Quantity> flag = readFromFeatureFlag<kube::Quantity>(
        ctx, reader, key, logger, parse, QuantityValue, "fail to parse quantity, fallback to default", true);
    if (flag.ok()) {
      config->*field = *flag;
      return;
    }
    // A limit set below the default request: the request is the limit, as
    // the API server takes it for a container that gives a limit alone.
    if (limit != nullptr && config->*field > config->*limit) {
      logger.V(1).Info("default request above the limit, the limit applies",
                       {{"key", key}, {"value", (config->*limit).String()}});
      config->*field = config->*limit;
    }
  };
  // Counts the API server would refuse (negative replicas, a webhook
  // time-out outside 1..30 seconds) would fail every installation, so they
  // count as unreadable and the next source applies.
  auto int32 = [&](int32_t Config::*field, const char* key, const char* failure, int32_t min, int32_t max) {
    auto parse = [min, max](const std::string& text) -> kube::Result<int32_t> {
      kube::Result<int32_t> v = ParseInt32(text);
      if (v.ok() && (*v < min || *v > max)) {
        return kube::Errorf("parsing %q: value out of range [%d, %d]", text, min, max);
      }
      return v;
    };
    config->*field = defaults.*field;
    SettingValue<int32_t> v = readFromPolicySetting<int32_t>(
        read.settings, key, logger, parse, Int32Value,
        "fail to parse int32 from policy settings, fallback to feature flags", true);
    if (v.found && !v.err) {
      config->*field = v.value;
      return;
    }
    if (v.found) record_failure(kube::Format(failure, v.err.message()));
    kube::Result<int32_t> flag = readFromFeatureFlag<int32_t>(ctx, reader, key, logger, parse, Int32Value,
                                                              "fail to parse, fallback to default", true);
    if (flag.ok()) config->*field = *flag;
  };
  constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();
  auto failure_policy = [&](const char* failure) {
    config->WebhookFailurePolicy = defaults.WebhookFailurePolicy;
    SettingValue<std::string> v = readWebhookFailureFromPolicySetting(read.settings, logger);
    if (v.found && !v.err) {
      config->WebhookFailurePolicy = v.value;
      return;
    }
    if (v.found) record_failure(kube::Format(failure, v.err.message()));
    if (kube::Result<std::string> flag = readWebhookFailurePolicy(ctx, reader, logger); flag.ok()) {
      config->WebhookFailurePolicy = *flag;
    }
  };

  quantity(&Config::ManagerCPULimit, ManagerCPULimitKey, "Failed to read Gatekeeper controller manager CPU limit: %s");
  quantity(&Config::ManagerMemLimit, ManagerMemLimitKey,
           "Failed to read Gatekeeper controller manager memory limit: %s");
  quantity(&Config::ManagerCPUReq, ManagerCPUReqKey, "Failed to read Gatekeeper controller manager CPU request: %s",
           &Config::ManagerCPULimit, "cpu");
  quantity(&Config::ManagerMemReq, ManagerMemReqKey,
           "Failed to read Gatekeeper controller manager memory request: %s", &Config::ManagerMemLimit, "memory");
  int32(&Config::ManagerReplica, ManagerReplicaKey, "Failed to read Gatekeeper controller manager replicas: %s", 0,
        kMaxInt32);
  quantity(&Config::AuditCPULimit, AuditCPULimitKey, "Failed to read Gatekeeper audit CPU limit: %s");
  quantity(&Config::AuditMemLimit, AuditMemLimitKey, "Failed to read Gatekeeper audit memory limit: %s");
  quantity(&Config::AuditCPUReq, AuditCPUReqKey, "Failed to read Gatekeeper audit CPU request: %s",
           &Config::AuditCPULimit, "cpu");
  quantity(&Config::AuditMemReq, AuditMemReqKey, "Failed to read Gatekeeper audit memory request: %s",
           &Config::AuditMemLimit, "memory");
  int32(&Config::AuditReplica, AuditReplicaKey, "Failed to read Gatekeeper audit replicas: %s", 0, kMaxInt32);
  failure_policy("Failed to read Gatekeeper validating webhook failure policy: %s");
  int32(&Config::WebhookTimeout, WebhookTimeoutKey, "Failed to read Gatekeeper validating webhook timeout: %s", 1, 30);

  kube::Result<std::vector<RuleWithOperations>> rules =
      readWebhookRulesFromPolicySetting(read.setting ? &*read.setting : nullptr);
  if (rules.ok()) {
    config->WebhookRules = std::move(*rules);
  } else {
    record_failure(kube::Format("Failed to read Gatekeeper validating webhook rules: %s", rules.error().message()));
  }

  if (state->Phase == settingstatus::SettingStateError) return;
  settingstatus::Condition& c = state->Conditions[kCondition];
  c.Status = "True";
  c.Reason = "SuccessfullyReadPolicySettings";
  c.LastUpdateTime = kube::Time::Now();
}

}  // namespace warden::dynamicconfig
