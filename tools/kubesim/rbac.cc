/*
 * Turns an HTTP request into Attributes, collects the policy rules that the stored bindings give
 * the user, and answers whether one of them allows the request. VisitRules is the single walk over
 * built-in grants, cluster bindings and namespace bindings; Authorize stops it at the first rule
 * that allows, while RulesFor lets it run to the end to gather the whole set. CheckEscalation
 * first asks for the escalate or bind verb through the same path, then compares the gathered set
 * with the rules being granted by splitting the latter into single permissions.
 */
#include "tools/kubesim/rbac.h"

#include <algorithm>
#include <set>

#include "kube/core/format.h"
#include "tools/kubesim/json_util.h"
#include "tools/kubesim/request_path.h"

namespace kubesim {

namespace {

using kube::Json;

constexpr const char* kRBACGroup = "rbac.authorization.k8s.io";
// These four are the names under which the store is asked for each kind of object. The bare group
// above is compared with a resource's group and used in error texts.
constexpr const char* kClusterRoleBindings = "clusterrolebindings.rbac.authorization.k8s.io";
constexpr const char* kRoleBindings = "rolebindings.rbac.authorization.k8s.io";
constexpr const char* kClusterRoles = "clusterroles.rbac.authorization.k8s.io";
constexpr const char* kRoles = "roles.rbac.authorization.k8s.io";
constexpr const char* kServiceAccountPrefix = "system:serviceaccount:";

// What the default cluster roles bound to "system:authenticated" grant
// (discovery, public information, self-reviews).
const std::vector<PolicyRule>& AuthenticatedDefaults() {
  static const std::vector<PolicyRule> rules = {
      {{"get"},
       {},
       {},
       {},
       {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez", "/openapi", "/openapi/*", "/readyz", "/version",
        "/version/"}},
      {{"create"}, {"authorization.k8s.io"}, {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}, {}, {}},
      {{"create"}, {"authentication.k8s.io"}, {"selfsubjectreviews"}, {}, {}},
  };
  return rules;
}

bool Has(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// True for an empty wanted list. RuleCovers depends on this: a path permission has no groups, and
// a resource permission has no paths, so the part that does not apply never counts against the
// owner.
bool HasAll(const std::vector<std::string>& set, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    if (!Has(set, w)) return false;
  }
  return true;
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so a malformed role never raises an error here.
std::vector<std::string> Strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Go's %q of a string: double-quoted with backslash escapes.
std::string Quote(std::string_view s) { return kube::Format("%q", std::string(s)); }

// Go's %q of a list of strings: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += Quote(list[i]);
  }
  return out + "]";
}

// The spellings Go's strconv.ParseBool takes as true. Anything else, including an absent parameter
// passed as empty text, counts as false instead of being an error.
bool ParseBoolParam(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// Changes only ASCII letters, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name taken from a field selector has to be one that could also have stood as a single segment
// of a request path; otherwise the request is treated as having no name.
bool ValidPathSegmentName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('%') == std::string_view::npos;
}

// The value a field selector requires "metadata.name" to equal exactly, if
// it does ("metadata.name=x" or "metadata.name==x" among its terms).
std::optional<std::string> SelectedName(const std::string& selector) {
  std::optional<std::string> found;
  size_t start = 0;
  // The bound is inclusive so that an empty selector or a trailing comma yields one last empty
  // term. The loop still ends, because start becomes end + 1, which is past the size once end
  // reaches it.
  while (start <= selector.size()) {
    size_t end = start;
    // Terms are separated by unescaped commas.
    while (end < selector.size() && selector[end] != ',') end += selector[end] == '\\' ? 2 : 1;
    // A backslash as the last character makes the scan step two places and land one past the end,
    // so end is pulled back before the term is cut.
    end = std::min(end, selector.size());
    std::string_view term(selector.data() + start, end - start);
    // The longer operator must be tried first: with "=" first, "metadata.name==x" would give the
    // name "=x". If several terms name an object, the last one is kept.
    for (std::string_view op : {"==", "="}) {
      std::string prefix = "metadata.name" + std::string(op);
      if (term.substr(0, prefix.size()) == prefix && term.find("!=") == std::string_view::npos) {
        found = std::string(term.substr(prefix.size()));
        break;
      }
    }
    start = end + 1;
  }
  return found;
}

bool AppliesTo(const UserInfo& user, const Json& subject, std::string_view ns) {
  std::string kind = StringField(subject, "kind");
  std::string name = StringField(subject, "name");
  if (kind == "User") return user.name == name;
  if (kind == "Group") return Has(user.groups, name);
  if (kind == "ServiceAccount") {
    std::string sa_ns = StringField(subject, "namespace");
    // A service account subject without a namespace takes that of its binding. In a RoleBinding in
    // "dev", a subject named "bot" therefore matches "system:serviceaccount:dev:bot"; a
    // ClusterRoleBinding has no namespace to lend, so there the subject matches nobody.
    if (sa_ns.empty()) sa_ns = std::string(ns);
    if (sa_ns.empty()) return false;
    return user.name == kServiceAccountPrefix + sa_ns + ":" + name;
  }
  return false;
}

bool BindingAppliesTo(const UserInfo& user, const Json& binding, std::string_view ns) {
  auto it = binding.find("subjects");
  if (it == binding.end() || !it->is_array()) return false;
  for (const auto& s : *it) {
    if (s.is_object() && AppliesTo(user, s, ns)) return true;
  }
  return false;
}

// The rules of the role a binding in `ns` ("" for a ClusterRoleBinding)
// refers to; empty when the role is missing or the reference is unusable.
std::vector<PolicyRule> ReferencedRules(const Store::Tx& tx, const Json& ref, std::string_view ns) {
  // A Role is looked up in the binding's own namespace, under the key "ns/name", so a RoleBinding
  // cannot reach a Role elsewhere. A ClusterRole is looked up by name alone, whichever kind of
  // binding refers to it.
  std::string kind = StringField(ref, "kind");
  std::string name = StringField(ref, "name");
  ObjectPtr role;
  if (kind == "ClusterRole") {
    role = tx.Get(kClusterRoles, name);
  } else if (kind == "Role" && !ns.empty()) {
    role = tx.Get(kRoles, std::string(ns) + "/" + name);
  }
  if (!role) return {};
  return PolicyRule::ListFromJSON(role->Decode());
}

// Calls `visit` with every rule that applies to `user` in `ns`, stopping
// when it answers true; returns whether it did.
template <typename Visit>
bool VisitRules(const Store::Tx& tx, const UserInfo& user, std::string_view ns, Visit&& visit) {
  // The built-in grants hang on group membership alone, so an identity without this group gets
  // only what stored bindings give it.
  if (Has(user.groups, "system:authenticated")) {
    for (const PolicyRule& r : AuthenticatedDefaults()) {
      if (visit(r)) return true;
    }
  }
  for (const ObjectPtr& b : tx.List(kClusterRoleBindings, "")) {
    Json binding = b->Decode();
    if (!BindingAppliesTo(user, binding, "")) continue;
    const Json& ref = ObjectField(binding, "roleRef");
    // A cluster-wide binding can refer only to a ClusterRole; any other kind is skipped and grants
    // nothing.
    if (StringField(ref, "kind") != "ClusterRole") continue;
    for (const PolicyRule& r : ReferencedRules(tx, ref, "")) {
      if (visit(r)) return true;
    }
  }
  // Cluster-wide and path requests end here. Listing RoleBindings with an empty namespace must be
  // avoided, since a namespace's grants may not count outside it.
  if (ns.empty()) return false;
  for (const ObjectPtr& b : tx.List(kRoleBindings, ns)) {
    Json binding = b->Decode();
    if (!BindingAppliesTo(user, binding, ns)) continue;
    // The rules of a ClusterRole reached through a RoleBinding are visited only for requests in
    // this namespace, which is how one shared role can be granted namespace by namespace.
    for (const PolicyRule& r : ReferencedRules(tx, ObjectField(binding, "roleRef"), ns)) {
      if (visit(r)) return true;
    }
  }
  return false;
}

bool ResourceCoversAll(const std::vector<std::string>& owner, const std::vector<std::string>& wanted) {
  if (Has(owner, "*") || HasAll(owner, wanted)) return true;
  for (const auto& w : wanted) {
    if (Has(owner, w)) continue;
    size_t slash = w.find('/');
    if (slash == std::string::npos) return false;
    if (!Has(owner, "*/" + w.substr(slash + 1))) return false;
  }
  return true;
}

bool URLCovers(const std::string& owner, const std::string& wanted) {
  if (owner == wanted) return true;
  if (owner.empty() || owner.back() != '*') return false;
  std::string prefix = owner;
  while (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
  return wanted.compare(0, prefix.size(), prefix) == 0;
}

bool URLsCoverAll(const std::vector<std::string>& owner, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    bool covered = false;
    for (const auto& o : owner) {
      if (URLCovers(o, w)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

// Whether `owner` covers `sub` (a rule with at most one verb, group,
// resource, name or path).
bool RuleCovers(const PolicyRule& owner, const PolicyRule& sub) {
  bool verbs = Has(owner.verbs, "*") || HasAll(owner.verbs, sub.verbs);
  bool groups = Has(owner.api_groups, "*") || HasAll(owner.api_groups, sub.api_groups);
  bool resources = ResourceCoversAll(owner.resources, sub.resources);
  bool urls = URLsCoverAll(owner.non_resource_urls, sub.non_resource_urls);
  // No resource names means all objects, so a permission without names needs an owner rule without
  // names, however many names the owner lists. A permission for one name is covered by an
  // unrestricted owner or by one listing that name.
  bool names = sub.resource_names.empty() ? owner.resource_names.empty()
                                          : owner.resource_names.empty() || HasAll(owner.resource_names, sub.resource_names);
  return verbs && groups && resources && urls && names;
}

// Splits a rule into its smallest permissions, so that different owner rules can each cover a
// part. Two verbs on one group and two resources give 1 x 2 x 2 = 4 pieces. A rule without verbs,
// or with neither paths nor a full group and resource pair, gives none, as it grants nothing.
std::vector<PolicyRule> Breakdown(const PolicyRule& rule) {
  std::vector<PolicyRule> out;
  for (const auto& g : rule.api_groups) {
    for (const auto& r : rule.resources) {
      for (const auto& v : rule.verbs) {
        if (rule.resource_names.empty()) {
          out.push_back({{v}, {g}, {r}, {}, {}});
        } else {
          for (const auto& n : rule.resource_names) out.push_back({{v}, {g}, {r}, {n}, {}});
        }
      }
    }
  }
  for (const auto& u : rule.non_resource_urls) {
    for (const auto& v : rule.verbs) out.push_back({{v}, {}, {}, {}, {u}});
  }
  return out;
}

// Rules of one group, one resource and no names merged into one rule per
// group and resource with all their verbs, as the API server shortens its
// escalation messages; other rules stay as they are.
std::vector<PolicyRule> Compact(const std::vector<PolicyRule>& rules) {
  std::vector<PolicyRule> out;
  // Maps a group and resource to an index in the output, not to a pointer or reference, because
  // later insertions may move the vector's elements.
  std::map<std::pair<std::string, std::string>, size_t> simple;
  for (const PolicyRule& r : rules) {
    bool is_simple = r.resource_names.empty() && r.non_resource_urls.empty() && r.api_groups.size() == 1 &&
                     r.resources.size() == 1;
    if (!is_simple) {
      out.push_back(r);
      continue;
    }
    auto key = std::make_pair(r.api_groups[0], r.resources[0]);
    auto it = simple.find(key);
    if (it == simple.end()) {
      simple[key] = out.size();
      out.push_back(r);
      continue;
    }
    // Joins the verbs in the order they are met and drops repeats: "get" and then "list" on the
    // same group and resource become one rule with both.
    for (const auto& v : r.verbs) {
      if (!Has(out[it->second].verbs, v)) out[it->second].verbs.push_back(v);
    }
  }
  return out;
}

kube::Error ForbiddenBecause(const ResourceInfo& r, const std::string& name, const std::string& why) {
  return kube::NewForbidden(r.group, r.resource, name, why);
}

// The API server's refusal of a write that grants what the writer lacks.
std::string EscalationMessage(const UserInfo& user, const std::vector<PolicyRule>& missing) {
  // The set sorts the lines and removes duplicates, so the message does not depend on the order of
  // the rules in the role.
  std::set<std::string> lines;
  for (const PolicyRule& r : Compact(missing)) lines.insert(r.CompactString());
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += '\n';
    text += l;
  }
  return kube::Format("user %s (groups=%s) is attempting to grant RBAC permissions not currently held:\n%s",
                      Quote(user.name), QuoteList(user.groups), text);
}

// Whether the writer holds every rule of `rules` in `ns`; the refusal
// message otherwise.
std::optional<std::string> ConfirmNoEscalation(const Store::Tx& tx, const UserInfo& user, std::string_view ns,
                                               const std::vector<PolicyRule>& rules) {
  std::vector<PolicyRule> missing = Uncovered(RulesFor(tx, user, ns), rules);
  if (missing.empty()) return std::nullopt;
  return EscalationMessage(user, missing);
}

// An update that changes nothing but what the garbage collector writes
// (owner references, finalizers, the deletion marks) needs no check.
bool OnlyGarbageCollectorFields(const Json& obj, const Json& old) {
  // Takes its argument by value, so the caller's documents stay untouched. Everything not erased
  // is still compared: a changed label or annotation is enough to bring on the full check, even
  // when the rules are the same.
  auto strip = [](Json j) {
    if (!j.is_object()) return j;
    j.erase("apiVersion");
    j.erase("kind");
    if (j.contains("metadata") && j["metadata"].is_object()) {
      Json& m = j["metadata"];
      for (const char* k : {"ownerReferences", "finalizers", "deletionTimestamp", "deletionGracePeriodSeconds",
                            "selfLink", "managedFields", "resourceVersion"}) {
        m.erase(k);
      }
    }
    return j;
  };
  return strip(obj) == strip(old);
}

bool Allowed(const Store::Tx& tx, const Attributes& a) {
  if (IsPrivileged(a.user)) return true;
  // Paths belong to no namespace, so a non-resource request is judged on the built-in grants and
  // ClusterRoleBindings alone.
  return VisitRules(tx, a.user, a.resource_request ? a.ns : "", [&](const PolicyRule& r) { return RuleAllows(a, r); });
}

}  // namespace

UserInfo ServiceAccountUser(std::string_view ns, std::string_view name) {
  UserInfo u;
  u.name = kServiceAccountPrefix + std::string(ns) + ":" + std::string(name);
  u.groups = {"system:serviceaccounts", "system:serviceaccounts:" + std::string(ns), "system:authenticated"};
  return u;
}

std::optional<UserInfo> ServiceAccountUserFrom(std::string_view ns_and_name) {
  size_t slash = ns_and_name.find('/');
  // Exactly one slash with text on both sides is needed: "dev/bot" passes, while "bot", "/bot",
  // "dev/" and "a/b/c" do not.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == ns_and_name.size() ||
      ns_and_name.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return ServiceAccountUser(ns_and_name.substr(0, slash), ns_and_name.substr(slash + 1));
}

bool IsPrivileged(const UserInfo& user) { return Has(user.groups, kPrivilegedGroup); }

// Adding a token that is already present replaces its identity.
void TokenRegistry::Add(std::string token, UserInfo user) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_[std::move(token)] = std::move(user);
}

// Returns a copy, so the caller can go on using the identity after the lock is released, even if
// the token is registered again meanwhile.
std::optional<UserInfo> TokenRegistry::Lookup(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

bool TokenRegistry::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.empty();
}

Attributes RequestAttributes(const UserInfo& user, std::string_view method, std::string_view path,
                             const std::multimap<std::string, std::string>& query) {
  Attributes a;
  a.user = user;
  a.path = std::string(path);
  a.verb = Lower(method);
  std::vector<std::string> parts = SplitPath(path);
  size_t i = 0;
  // The size tests keep discovery out of the resource branch: "/api/v1" has two parts and
  // "/apis/apps/v1" three, so both return as path requests with the lower-case method as verb.
  if (parts.size() >= 3 && parts[0] == "api") {
    a.version = parts[1];
    i = 2;
  } else if (parts.size() >= 4 && parts[0] == "apis") {
    a.group = parts[1];
    a.version = parts[2];
    i = 3;
  } else {
    return a;
  }
  a.resource_request = true;
  std::string m = a.verb;
  if (m == "post") {
    a.verb = "create";
  } else if (m == "get" || m == "head") {
    a.verb = "get";
  } else if (m == "put") {
    a.verb = "update";
  } else if (m == "patch") {
    a.verb = "patch";
  } else if (m == "delete") {
    a.verb = "delete";
  } else {
    a.verb = "";
  }
  std::vector<std::string> rest(parts.begin() + static_cast<long>(i), parts.end());
  if (!rest.empty() && rest[0] == "watch") {
    a.verb = "watch";
    rest.erase(rest.begin());
  }
  // For "namespaces/dev/pods/p" the first two parts are removed, leaving resource "pods" and name
  // "p". For "namespaces/dev", or with "status" or "finalize" after it, the parts stay, so the
  // namespace is itself the resource and "dev" is both its name and the request's namespace.
  if (!rest.empty() && rest[0] == "namespaces") {
    if (rest.size() > 1) {
      a.ns = rest[1];
      if (rest.size() > 2 && rest[2] != "status" && rest[2] != "finalize") rest.erase(rest.begin(), rest.begin() + 2);
    }
  }
  if (rest.size() >= 3) a.subresource = rest[2];
  if (rest.size() >= 2) a.name = rest[1];
  if (!rest.empty()) a.resource = rest[0];

  auto param = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  // Must follow the extraction of the name above, since only a nameless get turns into a list or
  // watch; a get of one object stays a get even with watch=true.
  if (a.name.empty() && a.verb == "get") {
    a.verb = ParseBoolParam(param("watch")) ? "watch" : "list";
    // Filling in the name lets a rule limited by resourceNames allow a list or watch that selects
    // just that object. The verb was settled on the line before, so it does not turn back into
    // get.
    if (auto name = SelectedName(param("fieldSelector")); name && ValidPathSegmentName(*name)) a.name = *name;
  }
  if (a.name.empty() && a.verb == "delete") a.verb = "deletecollection";
  return a;
}

PolicyRule PolicyRule::FromJSON(const Json& rule) {
  PolicyRule r;
  r.verbs = Strings(rule, "verbs");
  r.api_groups = Strings(rule, "apiGroups");
  r.resources = Strings(rule, "resources");
  r.resource_names = Strings(rule, "resourceNames");
  r.non_resource_urls = Strings(rule, "nonResourceURLs");
  return r;
}

std::vector<PolicyRule> PolicyRule::ListFromJSON(const Json& role) {
  std::vector<PolicyRule> out;
  if (!role.is_object()) return out;
  auto it = role.find("rules");
  if (it == role.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    if (r.is_object()) out.push_back(FromJSON(r));
  }
  return out;
}

// Leaves out empty fields and keeps this fixed field order. EscalationMessage sorts and
// deduplicates on this text, so two rules with the same text are reported once.
std::string PolicyRule::CompactString() const {
  std::vector<std::string> parts;
  if (!api_groups.empty()) parts.push_back("APIGroups:" + QuoteList(api_groups));
  if (!resources.empty()) parts.push_back("Resources:" + QuoteList(resources));
  if (!non_resource_urls.empty()) parts.push_back("NonResourceURLs:" + QuoteList(non_resource_urls));
  if (!resource_names.empty()) parts.push_back("ResourceNames:" + QuoteList(resource_names));
  if (!verbs.empty()) parts.push_back("Verbs:" + QuoteList(verbs));
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + "}";
}

bool RuleAllows(const Attributes& a, const PolicyRule& rule) {
  if (!Has(rule.verbs, "*") && !Has(rule.verbs, a.verb)) return false;
  if (!a.resource_request) {
    for (const auto& url : rule.non_resource_urls) {
      if (url == "*" || URLCovers(url, a.path)) return true;
    }
    return false;
  }
  if (!Has(rule.api_groups, "*") && !Has(rule.api_groups, a.group)) return false;
  std::string combined = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  bool resource = false;
  for (const auto& r : rule.resources) {
    if (r == "*" || r == combined || (!a.subresource.empty() && r == "*/" + a.subresource)) {
      resource = true;
      break;
    }
  }
  if (!resource) return false;
  // Creates and lists without a name selector carry an empty name, so a rule with resourceNames
  // ["x"] refuses them even though its verb and resource match.
  return rule.resource_names.empty() || Has(rule.resource_names, a.name);
}

bool Authorize(const Store::Tx& tx, const Attributes& a) { return Allowed(tx, a); }

std::vector<PolicyRule> RulesFor(const Store::Tx& tx, const UserInfo& user, std::string_view ns) {
  std::vector<PolicyRule> out;
  VisitRules(tx, user, ns, [&](const PolicyRule& r) {
    out.push_back(r);
    // Answering false keeps the walk going to the end. Rules reached through several bindings
    // appear several times, which does no harm to a coverage test.
    return false;
  });
  return out;
}

std::vector<PolicyRule> Uncovered(const std::vector<PolicyRule>& owner, const std::vector<PolicyRule>& servant) {
  std::vector<PolicyRule> missing;
  for (const PolicyRule& rule : servant) {
    for (PolicyRule& sub : Breakdown(rule)) {
      // One owner rule must cover the whole piece; verbs from one rule are never combined with
      // resources from another. Permissions held across several rules still add up, because each
      // piece looks for its own owner.
      bool covered = std::any_of(owner.begin(), owner.end(), [&](const PolicyRule& o) { return RuleCovers(o, sub); });
      if (!covered) missing.push_back(std::move(sub));
    }
  }
  return missing;
}

kube::Error ForbiddenError(const Attributes& a) {
  if (!a.resource_request) {
    // Built by hand because a path request has no group, resource or name to give to NewForbidden.
    kube::APIStatus s;
    s.code = 403;
    s.status = "Failure";
    s.reason = kube::reason::kForbidden;
    s.message = kube::Format("forbidden: User %s cannot %s path %s", Quote(a.user.name), a.verb, Quote(a.path));
    s.details = kube::StatusDetails{};
    return kube::Error::FromStatus(std::move(s));
  }
  std::string resource = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  std::string why =
      a.ns.empty()
          ? kube::Format("User %s cannot %s resource %s in API group %s at the cluster scope", Quote(a.user.name),
                         a.verb, Quote(resource), Quote(a.group))
          : kube::Format("User %s cannot %s resource %s in API group %s in the namespace %s", Quote(a.user.name),
                         a.verb, Quote(resource), Quote(a.group), Quote(a.ns));
  return kube::NewForbidden(a.group, a.resource, a.name, why);
}

// A default-constructed Error means the write may proceed. The checks run from cheap to costly,
// and a special verb is asked for before any rules are compared.
kube::Error CheckEscalation(const Store::Tx& tx, const Attributes& a, const ResourceInfo& r, const Json& obj,
                            const Json* old) {
  if (r.group != kRBACGroup || IsPrivileged(a.user)) return kube::Error();
  const bool role = r.resource == "roles" || r.resource == "clusterroles";
  const bool binding = r.resource == "rolebindings" || r.resource == "clusterrolebindings";
  if (!role && !binding) return kube::Error();
  if (old != nullptr && OnlyGarbageCollectorFields(obj, *old)) return kube::Error();
  std::string name = StringField(ObjectField(obj, "metadata"), "name");
  // For cluster-scoped kinds the namespace is empty, so permissions held only through a
  // RoleBinding do not count towards a ClusterRole or ClusterRoleBinding.
  std::string ns = r.namespaced ? a.ns : "";

  if (role) {
    // The escalate verb is asked for the name on the request path: a create
    // carries none, so only an escalate rule without resourceNames lets a
    // create through.
    Attributes escalate;
    escalate.user = a.user;
    escalate.verb = "escalate";
    escalate.resource_request = true;
    escalate.group = r.group;
    escalate.resource = r.resource;
    escalate.ns = ns;
    escalate.name = a.name;
    if (Allowed(tx, escalate)) return kube::Error();
    if (auto why = ConfirmNoEscalation(tx, a.user, ns, PolicyRule::ListFromJSON(obj))) {
      return ForbiddenBecause(r, name, *why);
    }
    // Aggregation can gather any permission: setting it takes them all.
    const Json* aggregation = obj.contains("aggregationRule") ? &obj["aggregationRule"] : nullptr;
    // An aggregation rule that is already stored and comes back unchanged does not need full
    // rights again; on a create, any non-null one counts as changed.
    bool aggregation_changed = aggregation != nullptr && !aggregation->is_null() &&
                               (old == nullptr || !old->contains("aggregationRule") || (*old)["aggregationRule"] != *aggregation);
    if (r.resource == "clusterroles" && aggregation_changed) {
      // Two rules are needed because resources and paths are separate permissions. The writer must
      // hold "*" for verbs, groups and resources without resource names, and also "*" for verbs
      // and paths, though these may come from different rules.
      std::vector<PolicyRule> everything = {{{"*"}, {"*"}, {"*"}, {}, {}}, {{"*"}, {}, {}, {}, {"*"}}};
      if (ConfirmNoEscalation(tx, a.user, ns, everything)) {
        return ForbiddenBecause(r, name, "must have cluster-admin privileges to use the aggregationRule");
      }
    }
    return kube::Error();
  }

  const Json& ref = ObjectField(obj, "roleRef");
  std::string ref_kind = StringField(ref, "kind");
  std::string ref_name = StringField(ref, "name");
  Attributes bind;
  bind.user = a.user;
  bind.verb = "bind";
  bind.resource_request = true;
  bind.group = StringField(ref, "apiGroup");
  bind.ns = ns;
  bind.name = ref_name;
  if (ref_kind == "ClusterRole") {
    bind.resource = "clusterroles";
  } else if (ref_kind == "Role") {
    bind.resource = "roles";
  } else {
    return ForbiddenBecause(r, name, kube::Format("unsupported role reference kind: %s", Quote(ref_kind)));
  }
  // Asked before the role is looked up, so a holder of the bind verb may refer to a role that does
  // not exist yet. Others are refused in that case, as there are no rules to compare with their
  // own.
  if (Allowed(tx, bind)) return kube::Error();
  ObjectPtr target = ref_kind == "ClusterRole" ? tx.Get(kClusterRoles, ref_name)
                                               : (ns.empty() ? nullptr : tx.Get(kRoles, ns + "/" + ref_name));
  if (!target) {
    kube::Error missing = kube::NewNotFound(kRBACGroup, bind.resource, ref_name);
    return ForbiddenBecause(r, name, missing.message());
  }
  // The comparison uses the binding's namespace: someone who binds a ClusterRole through a
  // RoleBinding in "dev" needs its permissions only in "dev", while a ClusterRoleBinding to the
  // same role needs them cluster-wide.
  if (auto why = ConfirmNoEscalation(tx, a.user, ns, PolicyRule::ListFromJSON(target->Decode()))) {
    return ForbiddenBecause(r, name, *why);
  }
  return kube::Error();
}

}  // namespace kubesim
