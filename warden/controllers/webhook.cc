#include "warden/controllers/webhook.h"

#include <random>

#include "kube/core/format.h"
#include "kube/core/json_decode.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/admission_errors.h"
#include "warden/controllers/gatekeeper_install.h"
#include "warden/platform.h"

namespace warden::controllers {

namespace {

using Json = nlohmann::json;

// ---- Reading the policy view ----

using kube::jsondecode::Join;
using kube::jsondecode::Member;
using kube::jsondecode::ReadObject;
using kube::jsondecode::ReadStringList;
using kube::jsondecode::WrongType;

kube::Error decodeMatch(const Json& spec, const std::string& path, Match* out) {
  kube::Result<const Json*> match = ReadObject(spec, "match", path);
  if (!match.ok()) return match.error();
  if (*match == nullptr) return {};
  const std::string where = Join(path, "match");
  const Json* kinds = Member(**match, "kinds");
  if (kinds == nullptr) return {};
  const std::string kindsPath = Join(where, "kinds");
  if (!kinds->is_array()) return WrongType(kindsPath, *kinds, "a list of kinds");
  for (size_t i = 0; i < kinds->size(); ++i) {
    const Json& k = (*kinds)[i];
    Kind kind;
    const std::string kindPath = kube::Format("%s[%d]", kindsPath, i);
    if (!k.is_null()) {
      if (!k.is_object()) return WrongType(kindPath, k, "a kind object");
      if (kube::Error err = ReadStringList(k, "apiGroups", kindPath, &kind.ApiGroups)) return err;
      if (kube::Error err = ReadStringList(k, "kinds", kindPath, &kind.Kinds)) return err;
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
  kube::Result<kube::Object> ns = client.Get(ctx, NamespaceGVK(), "", name);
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
  kube::Result<Json> doc = kube::jsondecode::Parse(text);
  if (!doc.ok()) return doc.error();
  Policy policy;
  if (doc->is_null()) return policy;
  if (!doc->is_object()) return WrongType("policy", *doc, "an object");
  kube::Result<const Json*> spec = ReadObject(*doc, "spec", "");
  if (!spec.ok()) return spec.error();
  if (*spec == nullptr) return policy;
  if (kube::Error err = decodeMatch(**spec, "spec", &policy.Spec.Match)) return err;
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
  if (config == nullptr) return {OperationResult::kUnchanged, false, kube::Error::New("nil config")};
  if (kube::Error err = patchWebhook(vwc, rules, config)) {
    return {OperationResult::kUnchanged, false, kube::Errorf("patching webhook rules: %w", err)};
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
