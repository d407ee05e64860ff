#include "warden/controllers/webhook.h"

#include <exception>
#include <random>

#include "kube/core/format.h"
#include "kube/core/json_keys.h"
#include "kube/core/quantity.h"
#include "kube/core/yaml.h"
#include "warden/controllers/gatekeeper_install.h"
#include "warden/platform.h"

namespace warden::controllers {

namespace {

using Json = nlohmann::json;

const kube::GroupVersionKind kNamespaceGVK{"", "v1", "Namespace"};

// ---- Reading the policy view ----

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

kube::Error ReadStringList(const Json& obj, const char* key, const std::string& path, std::vector<std::string>* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  const std::string where = Join(path, key);
  if (!v->is_array()) return WrongType(where, *v, "a list of strings");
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

// The object member `key`; null when missing or JSON null, an error for any
// other type.
kube::Result<const Json*> ReadObject(const Json& obj, const char* key, const std::string& path) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return WrongType(Join(path, key), *v, "an object");
  return v;
}

kube::Error DecodeMatch(const Json& spec, const std::string& path, Match* out) {
  kube::Result<const Json*> match = ReadObject(spec, "match", path);
  if (!match.ok()) return match.error();
  if (*match == nullptr) return {};
  const std::string where = Join(path, "match");
  const Json* kinds = Member(**match, "kinds");
  if (kinds == nullptr) return {};
  const std::string kinds_path = Join(where, "kinds");
  if (!kinds->is_array()) return WrongType(kinds_path, *kinds, "a list of kinds");
  for (size_t i = 0; i < kinds->size(); ++i) {
    const Json& k = (*kinds)[i];
    Kind kind;
    const std::string kind_path = kube::Format("%s[%d]", kinds_path, i);
    if (!k.is_null()) {
      if (!k.is_object()) return WrongType(kind_path, k, "a kind object");
      if (kube::Error err = ReadStringList(k, "apiGroups", kind_path, &kind.ApiGroups)) return err;
      if (kube::Error err = ReadStringList(k, "kinds", kind_path, &kind.Kinds)) return err;
    }
    out->Kinds.push_back(std::move(kind));
  }
  return {};
}

// ---- Exempt namespaces ----

// The retry of one exempt namespace: at most this many attempts, this far
// apart (plus up to a tenth more, at random).
constexpr int kExemptAttempts = 5;
constexpr std::chrono::milliseconds kExemptPause{10};

std::chrono::microseconds jitteredPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, std::chrono::microseconds(kExemptPause).count() / 10);
  return std::chrono::microseconds(kExemptPause) + std::chrono::microseconds(extra(rng));
}

// One attempt at labelling namespace `name` exempt.
kube::Error exemptNamespace(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                            const std::string& name) {
  kube::Result<kube::Object> ns = client.Get(ctx, kNamespaceGVK, "", name);
  if (!ns.ok()) {
    if (kube::IsNotFound(ns.error())) return {};
    return kube::Errorf("fetching exempt namespace '%s': %w", name, ns.error());
  }
  if (ns->HasLabel(kIgnoreLabel)) return {};
  ns->SetLabel(kIgnoreLabel, kIgnoreLabelValue);
  kube::Error err = client.Update(ctx, *ns);
  if (!err || !isAdmissionError(err)) return err;
  // Gatekeeper's own webhook refused the label or could not be reached:
  // take its webhook out of the way, then let the retry label again.
  if (kube::Error disabled = disableGatekeeper(ctx, client, log)) {
    return kube::Errorf("disabling gatekeeper: %w", disabled);
  }
  return admissionError(err);
}

}  // namespace

// ---- The policy view ----

kube::Result<Policy> unmarshalPolicy(std::string_view text) {
  kube::Result<Json> doc = ParseJSON(text);
  if (!doc.ok()) return doc.error();
  Policy policy;
  if (doc->is_null()) return policy;
  if (!doc->is_object()) return WrongType("policy", *doc, "an object");
  kube::Result<const Json*> spec = ReadObject(*doc, "spec", "");
  if (!spec.ok()) return spec.error();
  if (*spec == nullptr) return policy;
  if (kube::Error err = DecodeMatch(**spec, "spec", &policy.Spec.Match)) return err;
  return policy;
}

// ---- Rules ----

bool isRestrictedGroup(std::string_view group) {
  return group.ends_with(kVendorDomain) || group.ends_with("gatekeeper.sh");
}

std::vector<dynamicconfig::RuleWithOperations> getRequiredWebhookRules(const intents::OpaPolicyList& policies,
                                                                       kube::RESTMapper& mapper,
                                                                       const kube::log::Logger& log) {
  ResourceSet resources;
  for (const intents::OpaPolicy& p : policies.Items) {
    if (p.Spec.Policy.empty()) continue;
    kube::Result<Policy> policy = unmarshalPolicy(p.Spec.Policy);
    if (!policy.ok()) {
      log.Info("failed to unmarshal policy, ignoring the policy",
               {{"policy name", p.GetName()}, {"error", policy.error().message()}});
      continue;
    }
    for (const Kind& kind : policy->Spec.Match.Kinds) appendResources(resources, mapper, kind.ApiGroups, kind.Kinds, log);
  }

  // The set walks in order of group, then resource: the same policies give
  // the same rules in the same order on every pass.
  std::vector<dynamicconfig::RuleWithOperations> rules;
  for (const auto& [group, resource] : resources) {
    if (isRestrictedGroup(group)) {
      log.Info("restricted apiGroup, ignoring the policy", {{"apiGroup", group}, {"resource", resource}});
      continue;
    }
    dynamicconfig::RuleWithOperations rule;
    rule.Operations = {"CREATE", "UPDATE"};
    rule.APIGroups = {group};
    rule.APIVersions = {"*"};
    rule.Resources = {resource};
    rules.push_back(std::move(rule));
  }
  return rules;
}

void appendResources(ResourceSet& resources, kube::RESTMapper& mapper, const std::vector<std::string>& groups,
                     const std::vector<std::string>& kinds, const kube::log::Logger& log) {
  for (const std::string& group : groups) {
    for (const std::string& kind : kinds) {
      kube::Result<kube::RESTMapping> mapping = mapper.RESTMapping(kube::GroupKind{group, kind});
      if (!mapping.ok()) {
        log.Info("failed to find REST mapping, ignoring the resource",
                 {{"group:", group}, {"kind", kind}, {"error", mapping.error().message()}});
        continue;
      }
      resources.emplace(mapping->resource.group, mapping->resource.resource);
    }
  }
}

kube::Error patchWebhook(kube::Object& vwc, const std::vector<dynamicconfig::RuleWithOperations>& rules,
                         const dynamicconfig::Config* config) {
  if (config == nullptr) return kube::Error::New("nil config");
  const std::vector<dynamicconfig::RuleWithOperations>& chosen =
      config->WebhookRules.empty() ? rules : config->WebhookRules;
  Json rulesJSON = Json::array();
  for (const dynamicconfig::RuleWithOperations& rule : chosen) rulesJSON.push_back(rule.ToJSON());

  bool found = false;
  Json& doc = vwc.json();
  auto webhooks = doc.find("webhooks");
  if (webhooks != doc.end() && webhooks->is_array()) {
    for (Json& webhook : *webhooks) {
      if (!webhook.is_object() || webhook.value("name", Json()) != kValidationWebhookName) continue;
      found = true;
      webhook["rules"] = rulesJSON;
      webhook["failurePolicy"] = config->WebhookFailurePolicy;
      webhook["timeoutSeconds"] = config->WebhookTimeout;
    }
  }
  if (!found) return kube::Errorf("webhook %q not found", kValidationWebhookName);
  return {};
}

ApplyResult installWebhook(kube::Client& client, const kube::log::Logger& log, kube::Object& vwc,
                           const std::vector<dynamicconfig::RuleWithOperations>& rules,
                           const dynamicconfig::Config* config) {
  if (config == nullptr) return {false, kube::Error::New("nil config")};
  if (kube::Error err = patchWebhook(vwc, rules, config)) {
    return {false, kube::Errorf("patching webhook rules: %w", err)};
  }
  return createOrUpdate(client, log, &vwc);
}

// ---- Exempt namespaces ----

kube::Error patchExemptNamespaces(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log) {
  for (const char* name : kExemptNamespaces) {
    kube::Error err;
    for (int attempt = 1; attempt <= kExemptAttempts; ++attempt) {
      err = exemptNamespace(ctx, client, log, name);
      if (!err || !isAdmissionOrRetryError(err) || attempt == kExemptAttempts) break;
      if (ctx.WaitFor(jitteredPause())) break;
    }
    if (err) return kube::Errorf("updating exempt namespace '%s': %w", name, err);
  }
  return {};
}

}  // namespace warden::controllers
