// Gatekeeper's validating webhook and the namespaces it must leave alone.
//
// The webhook "validation.gatekeeper.sh" sees only the kinds the platform's
// policies target: getRequiredWebhookRules reads the match targets of every
// OpaPolicy (the policy view below), maps each targeted kind to its resource
// through the REST mapping and turns every distinct (group, resource) pair
// into one admission rule. The rules come out sorted by group, then by
// resource, so an unchanged set of policies always gives the same list and
// never makes the webhook configuration look changed. patchWebhook writes
// them, or the rules the tuning configures instead, with the configured
// failure policy and time-out into the webhook configuration;
// installWebhook applies it. patchExemptNamespaces labels the platform's
// namespace and "kube-system" so that Gatekeeper ignores them, switching
// Gatekeeper's webhook off when its namespace-label check refuses the label.
//
// Everything here runs synchronously on the calling thread (the Gatekeeper
// controller's single worker) and keeps no state between calls; the REST
// mapper and client handed in are shared and thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/log/logger.h"
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/helper.h"

namespace warden::controllers {

// The webhook entry whose rules, failure policy and time-out are managed.
inline constexpr const char* kValidationWebhookName = "validation.gatekeeper.sh";
// The label that makes Gatekeeper ignore a namespace, and its value.
inline constexpr const char* kIgnoreLabel = "admission.gatekeeper.sh/ignore";
inline constexpr const char* kIgnoreLabelValue = "system";
// The namespaces labelled exempt, in this order.
inline constexpr const char* kExemptNamespaces[] = {"halden-system-zarn", "kube-system"};

// ---- The policy view ----
//
// Of an OpaPolicy's policy text (a JSON document) only the match targets are
// read; all other content is ignored. Keys match without regard to ASCII
// case, the exact key preferred; an absent key or JSON null leaves an empty
// list; a value of the wrong JSON type makes the whole document unreadable.

struct Kind {
  std::vector<std::string> ApiGroups;  // "apiGroups"
  std::vector<std::string> Kinds;      // "kinds"
  bool operator==(const Kind&) const = default;
};

struct Match {
  std::vector<Kind> Kinds;  // "kinds"
  bool operator==(const Match&) const = default;
};

struct Spec {
  controllers::Match Match;  // "match"
  bool operator==(const Spec&) const = default;
};

struct Policy {
  controllers::Spec Spec;  // "spec"
  bool operator==(const Policy&) const = default;
};

// Reads a policy text into the view. Errors (Kind kDecode): text that is not
// one JSON value (YAML included), nesting deeper than kube::kMaxDepth, and a
// value of the wrong type, named by its place:
// "spec.match.kinds: cannot read string as a list of kinds".
kube::Result<Policy> unmarshalPolicy(std::string_view text);

// ---- Rules ----

// Distinct (API group, plural resource) pairs, sorted by group, then
// resource; the core group is the empty text.
using ResourceSet = std::set<std::pair<std::string, std::string>>;

// True when no rule may cover `group`: it ends with the vendor's domain
// ("halden.io") or with "gatekeeper.sh" (plain suffix test).
bool isRestrictedGroup(std::string_view group);

// The admission rules the policies need, one per distinct pair, sorted by
// group then resource, each with operations CREATE and UPDATE, the one
// group, versions "*", the one resource and no scope. Policies with an empty
// text are skipped silently; unreadable ones are logged ("failed to
// unmarshal policy, ignoring the policy", keys "policy name" and "error")
// and skipped; pairs of restricted groups are logged ("restricted apiGroup,
// ignoring the policy", keys "apiGroup" and "resource") and left out.
std::vector<dynamicconfig::RuleWithOperations> getRequiredWebhookRules(const intents::OpaPolicyList& policies,
                                                                       kube::RESTMapper& mapper,
                                                                       const kube::log::Logger& log);

// Adds to `resources` the mapped resource of every (group, kind) of the two
// lists, groups outer, kinds inner. A kind without a mapping (a wildcard "*"
// included) is logged ("failed to find REST mapping, ignoring the resource",
// keys "group:", "kind", "error") and passed over.
void appendResources(ResourceSet& resources, kube::RESTMapper& mapper, const std::vector<std::string>& groups,
                     const std::vector<std::string>& kinds, const kube::log::Logger& log);

// Sets, in every webhook of the validating webhook configuration `vwc` named
// "validation.gatekeeper.sh", the rules (config->WebhookRules when it is not
// empty, else `rules`), the failure policy and the time-out of `config`.
// Other webhooks keep what they have. Errors: "nil config";
// `webhook "validation.gatekeeper.sh" not found` when no webhook has that
// name (`vwc` is then left as it was).
kube::Error patchWebhook(kube::Object& vwc, const std::vector<dynamicconfig::RuleWithOperations>& rules,
                         const dynamicconfig::Config* config);

// patchWebhook, then createOrUpdate of `vwc` through `client`. Returns
// whether a foreign configuration of that name was met and the error:
// "nil config", "patching webhook rules: <cause>", or createOrUpdate's
// error unchanged.
ApplyResult installWebhook(kube::Client& client, const kube::log::Logger& log, kube::Object& vwc,
                           const std::vector<dynamicconfig::RuleWithOperations>& rules,
                           const dynamicconfig::Config* config);

// Puts the label "admission.gatekeeper.sh/ignore" = "system" on
// "halden-system-zarn", then "kube-system", unless the namespace is absent
// or already carries the key (any value). Each namespace is tried up to 5
// times, 10 to 11 milliseconds apart, as long as the failure is a conflict
// or an admission failure of Gatekeeper's own webhooks; an admission failure
// first switches Gatekeeper's webhook off (disableGatekeeper) so that the
// next attempt gets through. The first namespace whose attempts fail ends
// the call with "updating exempt namespace '<name>': <last error>". A
// cancelled `ctx` ends the waiting between attempts early.
kube::Error patchExemptNamespaces(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log);

}  // namespace warden::controllers
