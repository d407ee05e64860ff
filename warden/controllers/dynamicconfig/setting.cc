#include "warden/controllers/dynamicconfig/setting.h"

#include <exception>
#include <limits>

#include "kube/core/format.h"
#include "kube/core/json_keys.h"
#include "kube/core/quantity.h"
#include "kube/core/yaml.h"
#include "warden/platform.h"

namespace warden::dynamicconfig {

namespace {

using Json = nlohmann::json;

const kube::GroupVersionKind kConfigMapGVK{"", "v1", "ConfigMap"};

kube::Error DecodeError(std::string text) { return kube::Error::New(std::move(text), kube::Error::Kind::kDecode); }

// One JSON value, nesting at most kube::kMaxDepth levels.
kube::Result<Json> ParseJSON(std::string_view text) {
  struct TooDeep {};
  try {
    Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
      if (static_cast<size_t>(depth) > kube::kMaxDepth) throw TooDeep{};
      return true;
    };
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return DecodeError(kube::Format("JSON nested deeper than %d levels", kube::kMaxDepth));
  } catch (const Json::exception& e) {
    std::string what = e.what();  // "[json.exception.parse_error.101] parse error at ..."
    if (size_t tag_end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    return DecodeError(what);
  } catch (const std::exception& e) {
    return DecodeError(e.what());
  }
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

kube::Error WrongType(const std::string& path, const Json& v, const char* want) {
  if (v.is_number()) {
    return DecodeError(kube::Format("%s: cannot read number %s as %s", path, kube::JSONNumberText(v), want));
  }
  return DecodeError(kube::Format("%s: cannot read %s as %s", path, TypeName(v), want));
}

// The member of `obj` for `key`: the exact key, else the first key equal to
// it ignoring case. Null when there is none or it is JSON null.
const Json* Member(const Json& obj, const char* key) {
  const Json* found = kube::FindKeyIgnoringCase(obj, key);
  return found == nullptr || found->is_null() ? nullptr : found;
}

std::string Join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

kube::Error ReadString(const Json& obj, const char* key, const std::string& path, std::string* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(Join(path, key), *v, "a string");
  *out = v->get<std::string>();
  return {};
}

kube::Error ReadInt64(const Json& obj, const char* key, const std::string& path, int64_t* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return WrongType(Join(path, key), *v, "an integer");
}

kube::Error ReadStringList(const Json& obj, const char* key, const std::string& path, std::vector<std::string>* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  const std::string where = Join(path, key);
  if (!v->is_array()) return WrongType(where, *v, "a list of strings");
  out->clear();
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (e.is_null()) {
      out->emplace_back();
    } else if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else {
      return WrongType(kube::Format("%s[%d]", where, i), e, "a string");
    }
  }
  return {};
}

// The object member `key`, or null when missing or JSON null; an error for
// any other type.
kube::Result<const Json*> ReadObject(const Json& obj, const char* key, const std::string& path) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return WrongType(Join(path, key), *v, "an object");
  return v;
}

kube::Error DecodeResources(const Json& obj, const char* key, const std::string& path, ResourceRequirements* out) {
  kube::Result<const Json*> r = ReadObject(obj, key, path);
  if (!r.ok()) return r.error();
  if (*r == nullptr) return {};
  const std::string where = Join(path, key);
  if (kube::Error err = ReadString(**r, "cpu", where, &out->CPU)) return err;
  return ReadString(**r, "memory", where, &out->Memory);
}

kube::Error DecodeDeployment(const Json& obj, const char* key, const std::string& path, DeploymentConfig* out) {
  kube::Result<const Json*> d = ReadObject(obj, key, path);
  if (!d.ok()) return d.error();
  if (*d == nullptr) return {};
  const std::string where = Join(path, key);
  if (kube::Error err = ReadInt64(**d, "replicas", where, &out->Replicas)) return err;
  if (kube::Error err = DecodeResources(**d, "limits", where, &out->Limits)) return err;
  return DecodeResources(**d, "requests", where, &out->Requests);
}

kube::Error DecodeWebhook(const Json& obj, const std::string& path, ValidatingWebhook* out) {
  kube::Result<const Json*> w = ReadObject(obj, "validatingWebhook", path);
  if (!w.ok()) return w.error();
  if (*w == nullptr) return {};
  const std::string where = Join(path, "validatingWebhook");
  if (kube::Error err = ReadString(**w, "failurePolicy", where, &out->FailurePolicy)) return err;
  if (kube::Error err = ReadInt64(**w, "timeoutSeconds", where, &out->TimeoutSeconds)) return err;
  const Json* rules = Member(**w, "rules");
  if (rules == nullptr) return {};
  const std::string rules_path = Join(where, "rules");
  if (!rules->is_array()) return WrongType(rules_path, *rules, "a list of rules");
  out->Rules.clear();
  for (size_t i = 0; i < rules->size(); ++i) {
    const Json& r = (*rules)[i];
    Rule rule;
    const std::string rule_path = kube::Format("%s[%d]", rules_path, i);
    if (!r.is_null()) {
      if (!r.is_object()) return WrongType(rule_path, r, "a rule object");
      if (kube::Error err = ReadStringList(r, "apiGroups", rule_path, &rule.APIGroups)) return err;
      if (kube::Error err = ReadStringList(r, "apiVersions", rule_path, &rule.APIVersions)) return err;
      if (kube::Error err = ReadStringList(r, "operations", rule_path, &rule.Operations)) return err;
      if (kube::Error err = ReadStringList(r, "resources", rule_path, &rule.Resources)) return err;
    }
    out->Rules.push_back(std::move(rule));
  }
  return {};
}

// A base-10 integer with an optional sign and nothing else (no spaces, no
// underscores); nullopt outside the signed 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace

kube::Result<GatekeeperSetting> DecodeGatekeeperSetting(std::string_view text) {
  kube::Result<Json> parsed = ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  GatekeeperSetting setting;
  const Json& doc = *parsed;
  if (doc.is_null()) return setting;
  if (!doc.is_object()) return WrongType("setting", doc, "an object");
  kube::Result<const Json*> gk = ReadObject(doc, "gatekeeper", "");
  if (!gk.ok()) return gk.error();
  if (*gk == nullptr) return setting;
  Gatekeeper& g = setting.Gatekeeper;
  if (kube::Error err = DecodeDeployment(**gk, "controllerManager", "gatekeeper", &g.ControllerManager)) return err;
  if (kube::Error err = DecodeDeployment(**gk, "audit", "gatekeeper", &g.Audit)) return err;
  if (kube::Error err = DecodeWebhook(**gk, "gatekeeper", &g.ValidatingWebhook)) return err;
  return setting;
}

SettingsMap convertGatekeeperSettingToMap(const GatekeeperSetting* setting) {
  SettingsMap m;
  if (setting == nullptr) return m;
  auto text = [&m](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  auto integer = [&m](const char* key, int64_t v) {
    if (v > 0) m[key] = std::to_string(v);
  };
  const Gatekeeper& g = setting->Gatekeeper;
  text(ManagerCPULimitKey, g.ControllerManager.Limits.CPU);
  text(ManagerMemLimitKey, g.ControllerManager.Limits.Memory);
  text(ManagerCPUReqKey, g.ControllerManager.Requests.CPU);
  text(ManagerMemReqKey, g.ControllerManager.Requests.Memory);
  integer(ManagerReplicaKey, g.ControllerManager.Replicas);
  text(AuditCPULimitKey, g.Audit.Limits.CPU);
  text(AuditMemLimitKey, g.Audit.Limits.Memory);
  text(AuditCPUReqKey, g.Audit.Requests.CPU);
  text(AuditMemReqKey, g.Audit.Requests.Memory);
  integer(AuditReplicaKey, g.Audit.Replicas);
  text(WebhookFailurePolicyKey, g.ValidatingWebhook.FailurePolicy);
  integer(WebhookTimeoutKey, g.ValidatingWebhook.TimeoutSeconds);
  return m;
}

PolicySettings readPolicySettings(const kube::Context& ctx, kube::Reader& reader) {
  PolicySettings out;
  auto fail = [&out](kube::Error err) {
    out.err = std::move(err);
    return out;
  };
  kube::Result<kube::Object> cm = reader.Get(ctx, kConfigMapGVK, kPlatformNamespace, PolicySettingsConfigMap);
  if (!cm.ok()) return fail(kube::Errorf("getting policy settings configmap: %w", cm.error()));
  auto data = cm->json().find("data");
  if (data == cm->json().end() || !data->is_object() || data->empty()) {
    return fail(kube::Error::New("no data is present in the policy settings configmap"));
  }
  auto setting = data->find(PolicySettingsKey);
  if (setting == data->end()) return fail(kube::Error::New("setting key is not present in the policy settings configmap"));
  kube::Result<GatekeeperSetting> decoded =
      setting->is_string() ? DecodeGatekeeperSetting(setting->get_ref<const std::string&>())
                           : kube::Result<GatekeeperSetting>(DecodeError("setting: not a text"));
  if (!decoded.ok()) return fail(kube::Errorf("unmarshalling gatekeeper config into struct: %w", decoded.error()));

  out.settings = convertGatekeeperSettingToMap(&*decoded);
  out.setting = std::move(*decoded);
  if (auto gen = data->find(PolicySettingsGenerationKey); gen != data->end() && gen->is_string()) {
    out.generation = ParseInt64(gen->get_ref<const std::string&>()).value_or(0);
  }
  return out;
}

}  // namespace warden::dynamicconfig
