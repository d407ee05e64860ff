/*
 * Turns a JSON setting stored in a ConfigMap into a typed structure and a flat key-to-text map.
 * readPolicySettings fetches the ConfigMap, DecodeGatekeeperSetting walks the JSON through one
 * helper per nested object, and convertGatekeeperSettingToMap flattens the result. The helpers
 * pass the path of the current object down, so a type error can name the place where it occurred.
 * The first error stops the decoding.
 */
#include "warden/controllers/dynamicconfig/setting.h"

#include <limits>

#include "kube/core/format.h"
#include "kube/core/json_decode.h"
#include "warden/builtin_kinds.h"
#include "warden/platform.h"

namespace warden::dynamicconfig {

namespace {

using Json = nlohmann::json;

using kube::jsondecode::Join;
using kube::jsondecode::Member;
using kube::jsondecode::ReadInt64;
using kube::jsondecode::ReadObject;
using kube::jsondecode::ReadString;
using kube::jsondecode::ReadStringList;
using kube::jsondecode::WrongType;

// Fills out from the object under key. A nullptr from ReadObject is not an error: out keeps what
// it held, and the empty Error returned means success.
kube::Error decodeResources(const Json& obj, const char* key, const std::string& path, ResourceRequirements* out) {
  kube::Result<const Json*> r = ReadObject(obj, key, path);
  if (!r.ok()) return r.error();
  if (*r == nullptr) return {};
  const std::string where = Join(path, key);
  if (kube::Error err = ReadString(**r, "cpu", where, &out->CPU)) return err;
  return ReadString(**r, "memory", where, &out->Memory);
}

// Shared by the controller manager and audit sections, which have the same shape. A failure can
// leave out partly filled, for instance with Replicas set but no limits, so callers must drop it
// on error.
kube::Error decodeDeployment(const Json& obj, const char* key, const std::string& path, DeploymentConfig* out) {
  kube::Result<const Json*> d = ReadObject(obj, key, path);
  if (!d.ok()) return d.error();
  if (*d == nullptr) return {};
  const std::string where = Join(path, key);
  if (kube::Error err = ReadInt64(**d, "replicas", where, &out->Replicas)) return err;
  if (kube::Error err = decodeResources(**d, "limits", where, &out->Limits)) return err;
  return decodeResources(**d, "requests", where, &out->Requests);
}

kube::Error decodeWebhook(const Json& obj, const std::string& path, ValidatingWebhook* out) {
  kube::Result<const Json*> w = ReadObject(obj, "validatingWebhook", path);
  if (!w.ok()) return w.error();
  if (*w == nullptr) return {};
  const std::string where = Join(path, "validatingWebhook");
  if (kube::Error err = ReadString(**w, "failurePolicy", where, &out->FailurePolicy)) return err;
  if (kube::Error err = ReadInt64(**w, "timeoutSeconds", where, &out->TimeoutSeconds)) return err;
  const Json* rules = Member(**w, "rules");
  if (rules == nullptr) return {};
  const std::string rulesPath = Join(where, "rules");
  if (!rules->is_array()) return WrongType(rulesPath, *rules, "a list of rules");
  // The list read here replaces what out held and is not appended to it. When Member finds no
  // rules, the return above leaves the earlier list in place.
  out->Rules.clear();
  for (size_t i = 0; i < rules->size(); ++i) {
    const Json& r = (*rules)[i];
    Rule rule;
    const std::string rulePath = kube::Format("%s[%d]", rulesPath, i);
    // A null element still adds a default Rule, so positions in Rules match those in the JSON
    // array.
    if (!r.is_null()) {
      if (!r.is_object()) return WrongType(rulePath, r, "a rule object");
      if (kube::Error err = ReadStringList(r, "apiGroups", rulePath, &rule.APIGroups)) return err;
      if (kube::Error err = ReadStringList(r, "apiVersions", rulePath, &rule.APIVersions)) return err;
      if (kube::Error err = ReadStringList(r, "operations", rulePath, &rule.Operations)) return err;
      if (kube::Error err = ReadStringList(r, "resources", rulePath, &rule.Resources)) return err;
    }
    out->Rules.push_back(std::move(rule));
  }
  return {};
}

// A base-10 integer with an optional sign and nothing else (no spaces, no
// underscores); nullopt outside the signed 64-bit range.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  // The limit is on the magnitude, and the negative range reaches one further: 2^63 against 2^63 -
  // 1.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never passes limit or wraps. Take 922337203685477580
    // followed by the digit 8: with a minus sign (limit - 8) / 10 is that same number and the
    // digit is accepted; without one it is 922337203685477579 and the text is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The magnitude 2^63 has no positive int64_t counterpart, so it can't be cast and negated like
  // the others and is mapped straight to the minimum.
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace

// A null document, or one where ReadObject yields no "gatekeeper" object, gives a default setting,
// not an error. The setting is local, so a failure halfway returns the error alone and the partly
// filled structure is lost.
kube::Result<GatekeeperSetting> DecodeGatekeeperSetting(std::string_view text) {
  kube::Result<Json> parsed = kube::jsondecode::Parse(text);
  if (!parsed.ok()) return parsed.error();
  GatekeeperSetting setting;
  const Json& doc = *parsed;
  if (doc.is_null()) return setting;
  if (!doc.is_object()) return WrongType("setting", doc, "an object");
  kube::Result<const Json*> gk = ReadObject(doc, "gatekeeper", "");
  if (!gk.ok()) return gk.error();
  if (*gk == nullptr) return setting;
  Gatekeeper& g = setting.Gatekeeper;
  if (kube::Error err = decodeDeployment(**gk, "controllerManager", "gatekeeper", &g.ControllerManager)) return err;
  if (kube::Error err = decodeDeployment(**gk, "audit", "gatekeeper", &g.Audit)) return err;
  if (kube::Error err = decodeWebhook(**gk, "gatekeeper", &g.ValidatingWebhook)) return err;
  return setting;
}

// The map holds an entry just for values that are set, so a reader of it must treat a missing key
// as "not configured". The webhook's Rules have no key here and can be had only from the typed
// setting. A null setting gives an empty map.
SettingsMap convertGatekeeperSettingToMap(const GatekeeperSetting* setting) {
  SettingsMap m;
  if (setting == nullptr) return m;
  auto text = [&m](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  auto integer = [&m](const char* key, int64_t v) {
    // Zero and negative numbers are left out, so replicas of 0 looks the same as no replicas at
    // all, while 3 is stored as "3".
    if (v > 0) m[key] = std::to_string(v);
  };
  const Gatekeeper& g = setting->Gatekeeper;
  text(kManagerCPULimitKey, g.ControllerManager.Limits.CPU);
  text(kManagerMemLimitKey, g.ControllerManager.Limits.Memory);
  text(kManagerCPUReqKey, g.ControllerManager.Requests.CPU);
  text(kManagerMemReqKey, g.ControllerManager.Requests.Memory);
  integer(kManagerReplicaKey, g.ControllerManager.Replicas);
  text(kAuditCPULimitKey, g.Audit.Limits.CPU);
  text(kAuditMemLimitKey, g.Audit.Limits.Memory);
  text(kAuditCPUReqKey, g.Audit.Requests.CPU);
  text(kAuditMemReqKey, g.Audit.Requests.Memory);
  integer(kAuditReplicaKey, g.Audit.Replicas);
  text(kWebhookFailurePolicyKey, g.ValidatingWebhook.FailurePolicy);
  integer(kWebhookTimeoutKey, g.ValidatingWebhook.TimeoutSeconds);
  return m;
}

PolicySettings readPolicySettings(const kube::Context& ctx, kube::Reader& reader) {
  PolicySettings out;
  // Failures travel in the err field of the result, not in a kube::Result. Each use comes before
  // settings, setting or generation is assigned, so a failed result carries no partial data.
  auto fail = [&out](kube::Error err) {
    out.err = std::move(err);
    return out;
  };
  kube::Result<kube::Object> cm = reader.Get(ctx, ConfigMapGVK(), kPlatformNamespace, kPolicySettingsConfigMap);
  if (!cm.ok()) return fail(kube::Errorf("getting policy settings configmap: %w", cm.error()));
  auto data = cm->json().find("data");
  if (data == cm->json().end() || !data->is_object() || data->empty()) {
    return fail(kube::Error::New("no data is present in the policy settings configmap"));
  }
  auto setting = data->find(kPolicySettingsKey);
  if (setting == data->end()) return fail(kube::Error::New("setting key is not present in the policy settings configmap"));
  kube::Result<GatekeeperSetting> decoded =
      setting->is_string()
          ? DecodeGatekeeperSetting(setting->get_ref<const std::string&>())
          : kube::Result<GatekeeperSetting>(kube::Error::New("setting: not a text", kube::Error::Kind::kDecode));
  if (!decoded.ok()) return fail(kube::Errorf("unmarshalling gatekeeper config into struct: %w", decoded.error()));

  // The map must be built before the next line moves the decoded setting away; in the other order
  // it would be made from moved-from strings.
  out.settings = convertGatekeeperSettingToMap(&*decoded);
  out.setting = std::move(*decoded);
  if (auto gen = data->find(kPolicySettingsGenerationKey); gen != data->end() && gen->is_string()) {
    // A generation that does not parse, such as "7 " or "1_000", becomes 0 and does not fail the
    // read, so the decoded settings are still delivered.
    out.generation = parseInt64(gen->get_ref<const std::string&>()).value_or(0);
  }
  return out;
}

}  // namespace warden::dynamicconfig
