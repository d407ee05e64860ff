/*
 * Fills a Config with the image, resources, replica counts and webhook options Gatekeeper is to
 * run with, and records in a state object how reading the policy settings went. Parse drives it:
 * image first, then the settings, then a table of tuning values, then the webhook rules. A tuning
 * value comes from the settings, else from a feature flag, else from DefaultConfig. Resolver
 * applies that order row by row through readers that share two templates, one per source. Requests
 * are checked against limits already merged into the same Config, so table order matters. An
 * invalid settings value marks the state as failed even when a later source supplies a usable one.
 */
#include "warden/controllers/dynamicconfig/dynamicconfig.h"

#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "kube/core/format.h"
#include "warden/controllers/dynamicconfig/featureflag.h"
#include "warden/controllers/dynamicconfig/image.h"

namespace warden::dynamicconfig {

namespace {

// Why a dependent-images document that names no Gatekeeper image is passed
// over.
constexpr const char* kEmptyImage = "no gatekeeper image is given in the dependent images configmap";

// The defaults are literals that always parse.
kube::Quantity mustQuantity(std::string_view text) { return kube::Quantity::Parse(text).value(); }

// An empty list gives an empty JSON array, not null, because the array type is fixed before the
// loop.
nlohmann::json stringList(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

// Empty lists and an unset scope leave their key out altogether, so a rule with nothing set
// becomes an empty object. Rules built from the policy settings have no scope and thus never emit
// that key.
nlohmann::json RuleWithOperations::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Operations.empty()) j["operations"] = stringList(Operations);
  if (!APIGroups.empty()) j["apiGroups"] = stringList(APIGroups);
  if (!APIVersions.empty()) j["apiVersions"] = stringList(APIVersions);
  if (!Resources.empty()) j["resources"] = stringList(Resources);
  if (Scope.has_value()) j["scope"] = *Scope;
  return j;
}

// Treats `image` as a repository and appends the built-in digest to it, so it should not carry a
// digest of its own. Parse passes an empty string and takes just the tuning fields from the
// result, not Image.
Config DefaultConfig(std::string_view image) {
  std::string repository(image);
  // An empty image, or one that still starts with a template's opening braces, cannot name a
  // repository, so the built-in one replaces it.
  if (image.empty() || image.substr(0, 2) == "{{") repository = DefaultGatekeeperRepository;

  Config c;
  c.ManagerCPULimit = mustQuantity("1000m");
  c.ManagerMemLimit = mustQuantity("512Mi");
  c.ManagerCPUReq = mustQuantity("100m");
  c.ManagerMemReq = mustQuantity("256Mi");
  c.ManagerReplica = 3;
  c.AuditCPULimit = mustQuantity("1000m");
  c.AuditMemLimit = mustQuantity("512Mi");
  c.AuditCPUReq = mustQuantity("100m");
  c.AuditMemReq = mustQuantity("256Mi");
  c.AuditReplica = 1;
  c.WebhookFailurePolicy = kFailurePolicyIgnore;
  c.WebhookTimeout = 10;
  c.Image = repository + "@sha256:" + DefaultGatekeeperDigest;
  return c;
}

// Accepts one optional sign followed by decimal digits and nothing else: no spaces, no base
// prefix, and a lone sign is a syntax error. The magnitude is built in 64 bits and the sign
// applied last.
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
    // Accumulation stops after an overflow but the scan goes on, so a long number with a stray
    // letter is still reported as a syntax error, not as out of range.
    if (!overflow) {
      value = value * 10 + (c - '0');
      // The bound is 2147483648, one above the int32 maximum, to let the minimum through:
      // "-2147483648" reaches exactly that magnitude and is negated into range. The same digits
      // without a sign pass here and are refused by the maximum test below.
      if (value > int64_t{1} << 31) overflow = true;
    }
  }
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return kube::Errorf("parsing %q: value out of range", text);
  }
  return static_cast<int32_t>(value);
}

// The match is exact and case-sensitive; empty text is refused too. The error does not quote the
// text.
kube::Result<std::string> ParseFailurePolicy(std::string_view text) {
  if (text == kFailurePolicyIgnore || text == kFailurePolicyFail) return std::string(text);
  return kube::Error::New("invalid FailurePolicyType");
}

namespace {

// Reads a settings-map entry with `parse`, logging as the settings readers do.
template <typename T, typename ParseFn, typename ValueFn>
SettingValue<T> readFromPolicySetting(const SettingsMap& settings, const std::string& key,
                                      const kube::log::Logger& logger, ParseFn parse, ValueFn logValue,
                                      const char* fallbackMessage, bool logError) {
  // Three outcomes leave here: key absent (`found` false), entry invalid (`found` true with
  // `err`), entry valid (`found` true with `value`). Resolver::take records a failure for the
  // second alone.
  SettingValue<T> out;
  auto it = settings.find(key);
  if (it == settings.end()) return out;
  // Set before parsing, so that an entry that fails to parse is not mistaken for an absent one.
  out.found = true;
  kube::Result<T> v = parse(it->second);
  if (!v.ok()) {
    out.err = v.error();
    if (logError) {
      logger.V(1).Info(fallbackMessage, {{"key", key}, {"error", out.err.message()}});
    } else {
      logger.V(1).Info(fallbackMessage, {{"key", key}});
    }
    return out;
  }
  out.value = std::move(*v);
  logger.V(1).Info("value read from config", {{"key", key}, {"value", logValue(out.value)}});
  return out;
}

// Reads feature flag `key` with `parse`, logging as the flag readers do.
template <typename T, typename ParseFn, typename ValueFn>
kube::Result<T> readFromFeatureFlag(const kube::Context& ctx, kube::Reader& reader, const std::string& key,
                                    const kube::log::Logger& logger, ParseFn parse, ValueFn logValue,
                                    const char* fallbackMessage, bool logError) {
  // A flag that cannot be read and a flag that does not parse both come back as an error. The
  // caller answers both with the default, and neither reaches the settings state; the log is where
  // they show.
  kube::Result<std::string> flag = ReadFeatureFlagValue(ctx, reader, key);
  if (!flag.ok()) {
    logger.V(1).Info("fail to read feature flag value", {{"key", key}, {"error", flag.error().message()}});
    return flag.error();
  }
  kube::Result<T> v = parse(*flag);
  if (!v.ok()) {
    if (logError) {
      logger.V(1).Info(fallbackMessage, {{"key", key}, {"error", v.error().message()}});
    } else {
      logger.V(1).Info(fallbackMessage, {{"key", key}});
    }
    return v.error();
  }
  logger.V(1).Info("value read from config", {{"key", key}, {"value", logValue(*v)}});
  return v;
}

// The quantity parser with `check` (when set) applied to what parses.
auto checkedQuantity(const QuantityCheck& check) {
  // The lambda refers to the caller's `check` and must not outlive it. That holds here because the
  // readers use the parser within their own call.
  return [&check](const std::string& text) -> kube::Result<kube::Quantity> {
    kube::Result<kube::Quantity> q = kube::Quantity::Parse(text);
    // A parse error goes out before the check runs, so a check sees only quantities that parsed.
    // An empty `check` accepts whatever parses.
    if (!q.ok() || !check) return q;
    // The original text goes along with the parsed value so that the error can quote what the user
    // wrote.
    if (kube::Error err = check(*q, text)) return err;
    return q;
  };
}
nlohmann::json quantityValue(const kube::Quantity& q) { return q.String(); }
// The int32 parser, with values outside `range` refused.
auto int32In(Int32Range range) {
  // Both ends of the range are allowed. With 1..30, "30" is taken, while "31" parses as a number
  // and is then refused with the range in the error. `range` is copied, so the parser does not
  // depend on the argument's lifetime.
  return [range](const std::string& text) -> kube::Result<int32_t> {
    kube::Result<int32_t> v = ParseInt32(text);
    if (v.ok() && (*v < range.min || *v > range.max)) {
      return kube::Errorf("parsing %q: value out of range [%d, %d]", text, range.min, range.max);
    }
    return v;
  };
}
nlohmann::json int32Value(int32_t v) { return v; }
kube::Result<std::string> parsePolicyText(const std::string& text) { return ParseFailurePolicy(text); }
nlohmann::json policyValue(const std::string& v) { return v; }

}  // namespace

// A null `check` function means no limit on the quantity beyond its syntax. The outcome is
// returned in the SettingValue, and recording a failure is left to the caller.
SettingValue<kube::Quantity> readQuantityFromPolicySetting(const SettingsMap& settings, const std::string& key,
                                                           const kube::log::Logger& logger,
                                                           const QuantityCheck& check) {
  return readFromPolicySetting<kube::Quantity>(settings, key, logger, checkedQuantity(check), quantityValue,
                                               "fail to parse quantity from policy settings, fallback to feature flags",
                                               true);
}

kube::Result<kube::Quantity> readQuantityFromFeatureFlag(const kube::Context& ctx, kube::Reader& reader,
                                                         const std::string& key, const kube::log::Logger& logger,
                                                         const QuantityCheck& check) {
  return readFromFeatureFlag<kube::Quantity>(ctx, reader, key, logger, checkedQuantity(check), quantityValue,
                                             "fail to parse quantity, fallback to default", true);
}

SettingValue<int32_t> readInt32FromPolicySetting(const SettingsMap& settings, const std::string& key,
                                                 const kube::log::Logger& logger, Int32Range range) {
  return readFromPolicySetting<int32_t>(settings, key, logger, int32In(range), int32Value,
                                        "fail to parse int32 from policy settings, fallback to feature flags", true);
}

kube::Result<int32_t> readInt32FromFeatureFlag(const kube::Context& ctx, kube::Reader& reader, const std::string& key,
                                               const kube::log::Logger& logger, Int32Range range) {
  return readFromFeatureFlag<int32_t>(ctx, reader, key, logger, int32In(range), int32Value,
                                      "fail to parse, fallback to default", true);
}

// The error is left out of the log line, since its text is the same for every invalid policy.
SettingValue<std::string> readWebhookFailureFromPolicySetting(const SettingsMap& settings,
                                                              const kube::log::Logger& logger) {
  return readFromPolicySetting<std::string>(settings, kWebhookFailurePolicyKey, logger, parsePolicyText, policyValue,
                                            "fail to parse, fallback to feature flag", false);
}

kube::Result<std::string> readWebhookFailurePolicy(const kube::Context& ctx, kube::Reader& reader,
                                                   const kube::log::Logger& logger) {
  return readFromFeatureFlag<std::string>(ctx, reader, kWebhookFailurePolicyKey, logger, parsePolicyText, policyValue,
                                          "fail to parse, fallback to default", false);
}

// Fails only for a null setting. A setting without rules succeeds with an empty vector, which
// Parse then stores in place of the earlier rules. Scope is left unset.
kube::Result<std::vector<RuleWithOperations>> readWebhookRulesFromPolicySetting(const GatekeeperSetting* setting) {
  if (setting == nullptr) return kube::Error::New("nil setting");
  std::vector<RuleWithOperations> rules;
  for (const Rule& r : setting->Gatekeeper.ValidatingWebhook.Rules) {
    rules.push_back(RuleWithOperations{r.Operations, r.APIGroups, r.APIVersions, r.Resources, std::nullopt});
  }
  return rules;
}

namespace {

// The tuning values, in the order they are read. A request is judged against
// its resource's limit, which comes before it in the table and so is already
// merged from all sources.
struct QuantityValueRow {
  // Pointers to members, so one table row can be applied both to the Config being filled and to
  // the defaults.
  kube::Quantity Config::*field;
  kube::Quantity Config::*limit;  // for a request: its resource's limit; else null
  const char* resource;           // the limit's resource, for the error text
};
struct Int32ValueRow {
  int32_t Config::*field;
  Int32Range range;
};
// Carries no data: a single policy exists, and its resolve overload names the Config field
// directly.
struct FailurePolicyRow {};

// One row of the table. The alternative held in `value` picks the resolve overload, and with it
// the parser and the checks.
struct TuningValue {
  const char* key;
  // The failure recorded when the settings give an invalid value, with the
  // error's text for %s.
  const char* failure;
  std::variant<QuantityValueRow, Int32ValueRow, FailurePolicyRow> value;
};

// Values the API server would refuse would fail every installation, so they
// count as unreadable and the next source applies: negative replicas, a
// webhook time-out outside 1..30 seconds, and (checked in Resolver) negative
// quantities and requests above their limit.
constexpr Int32Range kReplicas{0, std::numeric_limits<int32_t>::max()};
constexpr Int32Range kWebhookTimeoutSeconds{1, 30};

// Keep a limit's row ahead of its request's row. In the other order the request would be judged
// against whatever limit the Config held before this run, not the one just resolved.
const TuningValue kTuningValues[] = {
    {kManagerCPULimitKey, "Failed to read Gatekeeper controller manager CPU limit: %s",
     QuantityValueRow{&Config::ManagerCPULimit, nullptr, ""}},
    {kManagerMemLimitKey, "Failed to read Gatekeeper controller manager memory limit: %s",
     QuantityValueRow{&Config::ManagerMemLimit, nullptr, ""}},
    {kManagerCPUReqKey, "Failed to read Gatekeeper controller manager CPU request: %s",
     QuantityValueRow{&Config::ManagerCPUReq, &Config::ManagerCPULimit, "cpu"}},
    {kManagerMemReqKey, "Failed to read Gatekeeper controller manager memory request: %s",
     QuantityValueRow{&Config::ManagerMemReq, &Config::ManagerMemLimit, "memory"}},
    {kManagerReplicaKey, "Failed to read Gatekeeper controller manager replicas: %s",
     Int32ValueRow{&Config::ManagerReplica, kReplicas}},
    {kAuditCPULimitKey, "Failed to read Gatekeeper audit CPU limit: %s",
     QuantityValueRow{&Config::AuditCPULimit, nullptr, ""}},
    {kAuditMemLimitKey, "Failed to read Gatekeeper audit memory limit: %s",
     QuantityValueRow{&Config::AuditMemLimit, nullptr, ""}},
    {kAuditCPUReqKey, "Failed to read Gatekeeper audit CPU request: %s",
     QuantityValueRow{&Config::AuditCPUReq, &Config::AuditCPULimit, "cpu"}},
    {kAuditMemReqKey, "Failed to read Gatekeeper audit memory request: %s",
     QuantityValueRow{&Config::AuditMemReq, &Config::AuditMemLimit, "memory"}},
    {kAuditReplicaKey, "Failed to read Gatekeeper audit replicas: %s", Int32ValueRow{&Config::AuditReplica, kReplicas}},
    {kWebhookFailurePolicyKey, "Failed to read Gatekeeper validating webhook failure policy: %s", FailurePolicyRow{}},
    {kWebhookTimeoutKey, "Failed to read Gatekeeper validating webhook timeout: %s",
     Int32ValueRow{&Config::WebhookTimeout, kWebhookTimeoutSeconds}},
};

// What one Parse reads from and records into.
class Resolver {
 public:
  // Stores references only, so everything passed in must outlive the Resolver. Parse keeps them
  // all alive for its own duration.
  Resolver(const kube::Context& ctx, Config& config, kube::Reader& reader, const kube::log::Logger& logger,
           SettingStateWrapper& state, const SettingsMap& settings)
      : ctx_(ctx), config_(config), reader_(reader), logger_(logger), state_(state), settings_(settings) {}

  // Records a failure of the policy settings in the state.
  void recordFailure(const std::string& text) {
    // The error phase is what stops Parse from marking the condition as true at its end. When
    // several values fail, the last one's text replaces the earlier ones in both the state and the
    // condition. Status is not touched here and keeps the "False" Parse gave it.
    state_.Phase = settingstatus::kSettingStateError;
    state_.Message = text;
    settingstatus::Condition& c = state_.Conditions[kReadPolicySettingsCondition];
    c.Reason = "FailedToReadPolicySettings";
    c.Message = text;
    c.LastUpdateTime = kube::Time::Now();
  }

  // Sets the value of `row` from the first source that gives a valid one:
  // the settings, the feature flag, the default.
  void resolve(const TuningValue& row, const Config& defaults) {
    // The generic lambda calls the private overload that matches the row's type; a new row type
    // needs an overload of its own or this does not compile.
    std::visit([&](const auto& value) { resolve(row, value, defaults); }, row.value);
  }

  static constexpr const char* kReadPolicySettingsCondition = "ReadPolicySettings";

 private:
  // The one fallback of every value. True when a source gave the value.
  template <typename T>
  bool take(const TuningValue& row, T& field, const T& fallback, const SettingValue<T>& setting,
            const std::function<kube::Result<T>()>& readFlag) {
    // The default goes in first, so a value left in the Config by an earlier run does not survive
    // once its setting and flag are gone.
    field = fallback;
    if (setting.found && !setting.err) {
      field = setting.value;
      return true;
    }
    // Recorded before the flag is tried: a valid flag then supplies the value, but the state still
    // reports the invalid setting. An absent setting is no failure.
    if (setting.found) recordFailure(kube::Format(row.failure, setting.err.message()));
    // The flag is read through a callback so that the reader is not asked when the settings have
    // already given a valid value.
    kube::Result<T> flag = readFlag();
    if (!flag.ok()) return false;
    field = std::move(*flag);
    return true;
  }

  void resolve(const TuningValue& row, const QuantityValueRow& value, const Config& defaults) {
    // Used for both sources, so a flag is held to the same bounds as a setting. Equality with the
    // limit is allowed: under a limit of 1000m, a request of "1" passes and "1500m" is refused.
    QuantityCheck check = [this, &value](const kube::Quantity& q, std::string_view text) -> kube::Error {
      if (q.Sign() < 0) return kube::Errorf("parsing %q: must be greater than or equal to 0", text);
      if (value.limit != nullptr && q > config_.*value.limit) {
        return kube::Errorf("parsing %q: must be less than or equal to %s limit of %s", text, value.resource,
                            (config_.*value.limit).String());
      }
      return {};
    };
    kube::Quantity& field = config_.*value.field;
    bool taken = take<kube::Quantity>(
        row, field, defaults.*value.field, readQuantityFromPolicySetting(settings_, row.key, logger_, check),
        [&] { return readQuantityFromFeatureFlag(ctx_, reader_, row.key, logger_, check); });
    // A limit set below the default request: the request is the limit, as
    // the API server takes it for a container that gives a limit alone.
    if (!taken && value.limit != nullptr && field > config_.*value.limit) {
      logger_.V(1).Info("default request above the limit, the limit applies",
                        {{"key", row.key}, {"value", (config_.*value.limit).String()}});
      field = config_.*value.limit;
    }
  }

  void resolve(const TuningValue& row, const Int32ValueRow& value, const Config& defaults) {
    take<int32_t>(row, config_.*value.field, defaults.*value.field,
                  readInt32FromPolicySetting(settings_, row.key, logger_, value.range),
                  [&] { return readInt32FromFeatureFlag(ctx_, reader_, row.key, logger_, value.range); });
  }

  // The row serves only for its failure text here; the two readers name the policy key themselves.
  void resolve(const TuningValue& row, const FailurePolicyRow&, const Config& defaults) {
    take<std::string>(row, config_.WebhookFailurePolicy, defaults.WebhookFailurePolicy,
                      readWebhookFailureFromPolicySetting(settings_, logger_),
                      [&] { return readWebhookFailurePolicy(ctx_, reader_, logger_); });
  }

  const kube::Context& ctx_;
  Config& config_;
  kube::Reader& reader_;
  const kube::log::Logger& logger_;
  SettingStateWrapper& state_;
  const SettingsMap& settings_;
};

}  // namespace

// Updates `config` in place. Tuning values are reset to a source's value or the default on every
// run, while the image and the webhook rules keep their earlier value when they cannot be read. A
// null `config` returns before `state` is touched; a null `state` is allowed.
void Parse(const kube::Context& ctx, Config* config, kube::Reader& reader, const kube::log::Logger& logger,
           SettingStateWrapper* state) {
  if (config == nullptr) {
    logger.V(1).Info("nil config");
    return;
  }
  // Stands in for a null `state`, so the code below can write to it without testing; what it
  // collects is dropped on return.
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

  PolicySettings read = readPolicySettings(ctx, reader);
  // Stored before the error test, so the generation is taken over even when the read reports an
  // error.
  state->ObservedGeneration = read.generation;
  if (read.err) {
    logger.Error(read.err, "reading policy settings configmap");
  } else {
    state->SettingsExist = true;
    // Replaces a phase left by an earlier run. Without this, an old error phase would make the
    // test at the end return early even after a good read.
    state->Phase = settingstatus::kSettingStatePending;
    state->Message = "Applying policy settings";
  }
  constexpr const char* kCondition = Resolver::kReadPolicySettingsCondition;
  // Must precede the resolver: it overwrites the whole condition, and doing so later would wipe
  // the reason and message of a recorded failure. "False" stands until the last lines change it.
  state->Conditions[kCondition] = settingstatus::Condition{kCondition, "False", "", "", "", kube::Time::Now()};

  Resolver resolver(ctx, *config, reader, logger, *state, read.settings);
  const Config defaults = DefaultConfig("");
  for (const TuningValue& row : kTuningValues) resolver.resolve(row, defaults);

  // An absent setting is passed as null, which the reader turns into an error, so it ends up
  // recorded as a failure and the rules already in the Config stay.
  kube::Result<std::vector<RuleWithOperations>> rules =
      readWebhookRulesFromPolicySetting(read.setting ? &*read.setting : nullptr);
  if (rules.ok()) {
    config->WebhookRules = std::move(*rules);
  } else {
    resolver.recordFailure(
        kube::Format("Failed to read Gatekeeper validating webhook rules: %s", rules.error().message()));
  }

  // Reached with the error phase, the condition keeps its "False" status and the recorded reason.
  // Otherwise only the condition is completed; the phase is left as it is, pending after a good
  // read.
  if (state->Phase == settingstatus::kSettingStateError) return;
  settingstatus::Condition& c = state->Conditions[kCondition];
  c.Status = "True";
  c.Reason = "SuccessfullyReadPolicySettings";
  c.LastUpdateTime = kube::Time::Now();
}

}  // namespace warden::dynamicconfig
