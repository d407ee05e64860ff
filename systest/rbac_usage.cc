/*
 * Joins two independently built inputs: ReadAuditLog boils an audit log down to counts per Use and
 * object name, and GrantsOf splits role documents into single group, resource and verb grants.
 * Allows is the one test that compares the two. UsageTable applies it from the request side, to
 * name the rules behind each row, and UnusedGrants from the grant side, to find rights with no
 * matching request. Both inputs can be read in either order, but must be complete before a report
 * is made, since a missing event makes a grant look unused.
 */
#include "systest/rbac_usage.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kube/core/format.h"

namespace systest {
namespace {

// The RBAC authorizer's list match: the item, or "*".
bool Has(const kube::Json& list, const std::string& item) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const kube::Json& v) {
    return v.is_string() && (v.get<std::string>() == item || v.get<std::string>() == "*");
  });
}

// Pads on the right only: "list" at width 7 gains three spaces. Longer text is kept whole, so it
// pushes the later columns along instead of losing characters.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

kube::Result<AuditedUses> ReadAuditLog(const std::string& path, const std::string& user) {
  std::ifstream in(path);
  // Only a failed open is an error; a file that opens but holds no matching event gives an empty
  // result.
  if (!in) return kube::Errorf("reading the audit log %s: cannot open it", path);
  AuditedUses out;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a blank or half-written line comes back as a discarded value and
    // is skipped, so it does not end the read.
    kube::Json e = kube::Json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object()) continue;
    if (e.value("user", kube::Json::object()).value("username", "") != user) continue;
    const kube::Json annotations = e.value("annotations", kube::Json::object());
    if (annotations.value("authorization.k8s.io/decision", "") != "allow") continue;
    // A watch leaves ResponseStarted and ResponseComplete: count it once.
    if (!seen.insert(e.value("auditID", "")).second) continue;
    const std::string verb = e.value("verb", "");
    if (!e.contains("objectRef")) {
      std::string uri = e.value("requestURI", "");
      // Dropping the query makes "/api?timeout=32s" count under "/api". Without a "?", find
      // returns npos and substr keeps the whole URI.
      out.non_resource[uri.substr(0, uri.find('?'))]++;
      continue;
    }
    const kube::Json& ref = e["objectRef"];
    Use use{verb, ref.value("apiGroup", ""), ref.value("resource", ""), ref.value("subresource", ""),
            ref.value("namespace", "")};
    // As the authorizer sees it: a create, list or watch names no object on
    // its path (the audit event may still carry the created object's name).
    const bool named = verb != "create" && verb != "list" && verb != "watch";
    out.resources[use][named ? ref.value("name", "") : ""]++;
  }
  return out;
}

std::string Grant::Describe() const {
  std::string text = kube::Format("%s rule %d: %s %s/%s", role, static_cast<int>(rule), verb,
                                  group.empty() ? "core" : group, resource);
  if (!names.empty()) {
    text += " [";
    // The last character tells whether a name is the first, giving "[a b]" with no leading space.
    for (const std::string& n : names) text += (text.back() == '[' ? "" : " ") + n;
    text += "]";
  }
  return text;
}

std::vector<Grant> GrantsOf(const std::vector<kube::Json>& docs) {
  std::vector<Grant> out;
  for (const kube::Json& doc : docs) {
    const std::string kind = doc.value("kind", "");
    if (kind != "ClusterRole" && kind != "Role") continue;
    const kube::Json meta = doc.value("metadata", kube::Json::object());
    // A namespace set on a ClusterRole is ignored, because Allows reads an empty ns as
    // "everywhere".
    const std::string ns = kind == "Role" ? meta.value("namespace", "") : "";
    const std::string role = kind + "/" + (ns.empty() ? "" : ns + "/") + meta.value("name", "");
    const kube::Json rules = doc.value("rules", kube::Json::array());
    for (size_t i = 0; i < rules.size(); ++i) {
      const kube::Json& r = rules[i];
      std::set<std::string> names;
      for (const kube::Json& n : r.value("resourceNames", kube::Json::array())) names.insert(n.get<std::string>());
      // One grant for each combination: 2 groups, 3 resources and 2 verbs give 12 grants sharing
      // the same rule index and names. A rule lacking one of the three lists, such as one with
      // only nonResourceURLs, gives none.
      for (const kube::Json& g : r.value("apiGroups", kube::Json::array())) {
        for (const kube::Json& res : r.value("resources", kube::Json::array())) {
          for (const kube::Json& v : r.value("verbs", kube::Json::array())) {
            out.push_back({role, i, ns, g.get<std::string>(), res.get<std::string>(), v.get<std::string>(), names});
          }
        }
      }
    }
  }
  return out;
}

bool Allows(const Grant& grant, const Use& use, const std::string& name) {
  if (!grant.ns.empty() && grant.ns != use.ns) return false;
  // Wrapping the single value in an array lets Has apply its "*" handling to the grant's side.
  if (!Has(kube::Json::array({grant.group}), use.group)) return false;
  if (!Has(kube::Json::array({grant.verb}), use.verb)) return false;
  // A subresource is a resource of its own here: a grant on "pods" does not cover "pods/status".
  const std::string resource = use.subresource.empty() ? use.resource : use.resource + "/" + use.subresource;
  if (grant.resource != resource && grant.resource != "*") return false;
  // A request that names no object arrives as "", so a grant limited to names does not match a
  // create, list or watch.
  return grant.names.empty() || grant.names.count(name) > 0;
}

std::vector<Grant> UnusedGrants(const AuditedUses& uses, const std::vector<Grant>& grants) {
  std::vector<Grant> out;
  for (const Grant& g : grants) {
    bool used = false;
    for (const auto& [use, names] : uses.resources) {
      // One matching name is enough, and overlapping grants all count as used by the same request.
      for (const auto& [name, count] : names) used = used || Allows(g, use, name);
    }
    if (!used) out.push_back(g);
  }
  return out;
}

std::string UsageTable(const AuditedUses& uses, const std::vector<Grant>& grants) {
  std::ostringstream out;
  out << "Requests the operator was allowed (audit log), and the rules that allow them:\n";
  out << Pad("verb", 7) << Pad("group", 30) << Pad("resource", 32) << Pad("subresource", 12) << Pad("namespace", 20)
      << Pad("count", 6) << "allowed by\n";
  for (const auto& [use, names] : uses.resources) {
    int count = 0;
    // A set, because several grants of one rule can match the same row and its "role#index" label
    // should appear once.
    std::set<std::string> by;
    for (const auto& [name, n] : names) {
      count += n;
      // Tracked per object name, so a row can mix both answers: if a rule names only "a" and the
      // requests got "a" twice and "b" once, the count is 3 and the row lists "(not these roles)"
      // beside that rule.
      bool any = false;
      for (const Grant& g : grants) {
        if (!Allows(g, use, name)) continue;
        by.insert(kube::Format("%s#%d", g.role, static_cast<int>(g.rule)));
        any = true;
      }
      if (!any) by.insert("(not these roles)");
    }
    std::string allowed;
    for (const std::string& b : by) allowed += (allowed.empty() ? "" : ", ") + b;
    out << Pad(use.verb, 7) << Pad(use.group.empty() ? "core" : use.group, 30) << Pad(use.resource, 32)
        << Pad(use.subresource, 12) << Pad(use.ns.empty() ? "(cluster)" : use.ns, 20)
        << Pad(std::to_string(count), 6) << allowed << "\n";
  }
  out << "Non-resource requests (the default discovery roles allow them):";
  for (const auto& [path, n] : uses.non_resource) out << " " << path << " (" << n << ")";
  out << "\nGrants no audited request used:\n";
  for (const Grant& g : UnusedGrants(uses, grants)) out << "  " << g.Describe() << "\n";
  return out.str();
}

}  // namespace systest
