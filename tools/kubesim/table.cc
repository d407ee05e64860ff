/*
 * Renders a list of objects as a meta.k8s.io/v1 Table, the form kubectl asks for when it prints
 * columns. WantsTable tells from the Accept header whether a client wants it, and MakeTable builds
 * the whole response. MakeTable gets a Printer for the resource from PrinterFor, copies its
 * columns after the fixed Name column, then runs its cell function on each object to make a row.
 * Cell functions read fields through helpers that tolerate absent or mistyped values, so
 * incomplete objects still print. The current time is passed in, which makes ages depend on the
 * arguments alone.
 */
#include "tools/kubesim/table.h"

#include <functional>

#include "kube/core/format.h"
#include "kube/core/time.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

using kube::Json;

// A table column as sent to the client, which does the actual layout.
struct Column {
  const char* name;
  const char* type;  // "string", "integer", "date"
  const char* description;
  // 0 marks a column for the normal view; kubectl shows columns with a higher priority only in
  // wide output.
  int priority = 0;
};

// A kind's columns after Name, and how to fill them.
struct Printer {
  // Order matters: MakeTable appends columns and cells independently and does not compare their
  // counts, so a cell added in one place needs its column in the other.
  std::vector<Column> columns;
  std::function<Json(const Json& obj)> cells;  // an array, one cell per column
};

// `now` is in Unix seconds. An object created at 1000 and listed at 1125 is 125 seconds old and
// shows "2m5s"; a timestamp that does not parse or is zero shows "<unknown>".
std::string Age(const Json& obj, int64_t now) {
  auto t = kube::Time::Parse(StringField(ObjectField(obj, "metadata"), "creationTimestamp"));
  if (!t.ok() || t->IsZero()) return "<unknown>";
  return HumanDuration(now - t->Unix());
}

// The type test is needed because the JSON library reports size 1 for a string or number; here
// those count as 0, like a missing field.
size_t Size(const Json& v) { return v.is_object() || v.is_array() ? v.size() : 0; }

// Follows object keys only, and gives a shared null as soon as a step is missing or its parent is
// not an object, so results can be passed straight to Str, Int or Size. The reference otherwise
// points into `obj` and lives no longer than it does.
const Json& At(const Json& obj, std::initializer_list<const char*> path) {
  static const Json kNull;
  const Json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(key);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// Strings and floats, even 2.0, give the fallback.
int64_t Int(const Json& v, int64_t fallback = 0) { return v.is_number_integer() ? v.get<int64_t>() : fallback; }
// Numbers become their JSON text, so fields that may hold either an integer or a string need no
// special case; booleans, null, arrays and objects give the fallback.
std::string Str(const Json& v, const std::string& fallback = "") {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return fallback;
}

// Port 80 with nodePort 30080 followed by port 443 gives "80:30080/TCP,443/TCP". A missing
// protocol prints as TCP, the Kubernetes default.
std::string ServicePorts(const Json& svc) {
  std::string out;
  for (const auto& p : At(svc, {"spec", "ports"}).is_array() ? At(svc, {"spec", "ports"}) : Json::array()) {
    if (!out.empty()) out += ",";
    out += Str(At(p, {"port"}));
    if (At(p, {"nodePort"}).is_number_integer()) out += ":" + Str(At(p, {"nodePort"}));
    out += "/" + Str(At(p, {"protocol"}), "TCP");
  }
  return out.empty() ? "<none>" : out;
}

// Lists the combinations of address and port within a subset. Two addresses with ports 80 and 443
// make four entries: the first three are printed, then " + 1 more...". Addresses under
// notReadyAddresses are not read.
std::string EndpointAddresses(const Json& ep) {
  std::vector<std::string> all;
  const Json& subsets = At(ep, {"subsets"});
  if (subsets.is_array()) {
    for (const auto& s : subsets) {
      const Json& addresses = At(s, {"addresses"});
      const Json& ports = At(s, {"ports"});
      if (!addresses.is_array()) continue;
      for (const auto& a : addresses) {
        // A subset without ports still lists its bare IPs; looping over no ports would drop them.
        if (ports.is_array() && !ports.empty()) {
          for (const auto& p : ports) all.push_back(Str(At(a, {"ip"})) + ":" + Str(At(p, {"port"})));
        } else {
          all.push_back(Str(At(a, {"ip"})));
        }
      }
    }
  }
  if (all.empty()) return "<none>";
  std::string out;
  for (size_t i = 0; i < all.size() && i < 3; ++i) out += (i ? "," : "") + all[i];
  if (all.size() > 3) out += kube::Format(" + %d more...", all.size() - 3);
  return out;
}

// Picks the columns by group and resource, where an empty group is the core API group. The first
// match wins, and the order of cells in each lambda mirrors its column list.
Printer PrinterFor(const ResourceInfo& r, int64_t now) {
  // `now` and `age` are captured by value because the returned cell function outlives this call.
  auto age = [now](const Json& o) { return Age(o, now); };
  const Column kAge{"Age", "string", "CreationTimestamp is a timestamp representing the server time when this object "
                                     "was created."};
  if (r.group.empty() && r.resource == "namespaces") {
    return {{{"Status", "string", "The status of the namespace"}, kAge},
            [age](const Json& o) { return Json::array({Str(At(o, {"status", "phase"})), age(o)}); }};
  }
  if (r.group.empty() && r.resource == "configmaps") {
    return {{{"Data", "integer", "Data contains the configuration data."}, kAge}, [age](const Json& o) {
              // Text and binary entries are counted together: two keys in data and one in
              // binaryData show 3.
              return Json::array({Size(At(o, {"data"})) + Size(At(o, {"binaryData"})), age(o)});
            }};
  }
  if (r.group.empty() && r.resource == "secrets") {
    return {{{"Type", "string", "Used to facilitate programmatic handling of secret data."},
             {"Data", "integer", "Data contains the secret data."},
             kAge},
            [age](const Json& o) {
              // The Data cell is the number of keys; the values themselves do not enter the row.
              return Json::array({Str(At(o, {"type"})), Size(At(o, {"data"})), age(o)});
            }};
  }
  if (r.group.empty() && r.resource == "services") {
    return {{{"Type", "string", "The type of the service."},
             {"Cluster-IP", "string", "The cluster IP of the service."},
             {"External-IP", "string", "The external IPs of the service."},
             {"Port(s)", "string", "The ports of the service."},
             kAge,
             {"Selector", "string", "The selector of the service.", 1}},
            [age](const Json& o) {
              std::string selector;
              const Json& sel = At(o, {"spec", "selector"});
              if (sel.is_object()) {
                // Labels are joined as "app=web,tier=front".
                for (const auto& [k, v] : sel.items()) selector += (selector.empty() ? "" : ",") + k + "=" + Str(v);
              }
              // The clusterIP fallback applies when the field is absent; a headless service's
              // literal "None" is shown as stored.
              return Json::array({Str(At(o, {"spec", "type"})), Str(At(o, {"spec", "clusterIP"}), "<none>"), "<none>",
                                  ServicePorts(o), age(o), selector.empty() ? "<none>" : selector});
            }};
  }
  if (r.group.empty() && r.resource == "endpoints") {
    return {{{"Endpoints", "string", "The addresses of the endpoints."}, kAge},
            [age](const Json& o) { return Json::array({EndpointAddresses(o), age(o)}); }};
  }
  if (r.group.empty() && r.resource == "serviceaccounts") {
    return {{{"Secrets", "string", "The secrets of the service account."}, kAge},
            [age](const Json& o) { return Json::array({Size(At(o, {"secrets"})), age(o)}); }};
  }
  if (r.group == "apps" && r.resource == "deployments") {
    return {{{"Ready", "string", "Number of the pod with ready state"},
             {"Up-to-date", "integer", "Total number of non-terminated pods targeted by this deployment that have "
                                       "the desired template spec."},
             {"Available", "integer", "Total number of available pods (ready for at least minReadySeconds) targeted "
                                      "by this deployment."},
             kAge,
             {"Containers", "string", "Names of each container in the template.", 1},
             {"Images", "string", "Images referenced by each container in the template.", 1}},
            [age](const Json& o) {
              // Both lists are built in one pass, so the n-th name and the n-th image belong to
              // the same container.
              std::string names, images;
              const Json& containers = At(o, {"spec", "template", "spec", "containers"});
              if (containers.is_array()) {
                for (const auto& c : containers) {
                  names += (names.empty() ? "" : ",") + Str(At(c, {"name"}));
                  images += (images.empty() ? "" : ",") + Str(At(c, {"image"}));
                }
              }
              // Status counts missing before any controller has written them read as 0, while
              // missing spec.replicas reads as 1, the API default, so a new deployment shows
              // "0/1".
              return Json::array({kube::Format("%d/%d", Int(At(o, {"status", "readyReplicas"})),
                                               Int(At(o, {"spec", "replicas"}), 1)),
                                  Int(At(o, {"status", "updatedReplicas"})), Int(At(o, {"status", "availableReplicas"})),
                                  age(o), names, images});
            }};
  }
  if (r.group == "policy" && r.resource == "poddisruptionbudgets") {
    return {{{"Min Available", "string", "The minimum number of pods that must be available."},
             {"Max Unavailable", "string", "The maximum number of pods that may be unavailable."},
             {"Allowed Disruptions", "integer", "Calculated number of pods that may be disrupted at this time."},
             kAge},
            [age](const Json& o) {
              // Each limit may be a count or a percentage, so both 1 and "50%" print as they are;
              // a limit that is not set shows "N/A".
              return Json::array({Str(At(o, {"spec", "minAvailable"}), "N/A"),
                                  Str(At(o, {"spec", "maxUnavailable"}), "N/A"),
                                  Int(At(o, {"status", "disruptionsAllowed"})), age(o)});
            }};
  }
  if (r.group == "rbac.authorization.k8s.io" && (r.resource == "rolebindings" || r.resource == "clusterrolebindings")) {
    return {{{"Role", "string", "Role referenced by this binding."}, kAge}, [age](const Json& o) {
              // For example "ClusterRole/admin". The kind is kept because a role binding may refer
              // to a Role or a ClusterRole.
              return Json::array({Str(At(o, {"roleRef", "kind"})) + "/" + Str(At(o, {"roleRef", "name"})), age(o)});
            }};
  }
  // Matching on the group alone gives validating and mutating webhook configurations the same
  // columns.
  if (r.group == "admissionregistration.k8s.io") {
    return {{{"Webhooks", "integer", "Webhooks indicates the number of webhooks in the configuration."}, kAge},
            [age](const Json& o) { return Json::array({Size(At(o, {"webhooks"})), age(o)}); }};
  }
  // These kinds show the raw creation timestamp instead of an age, so their cell function needs no
  // `now`.
  if ((r.group == "apiextensions.k8s.io" && r.resource == "customresourcedefinitions") ||
      (r.group == "rbac.authorization.k8s.io" && (r.resource == "roles" || r.resource == "clusterroles"))) {
    return {{{"Created At", "date", "CreationTimestamp is a timestamp representing the server time when this "
                                    "object was created."}},
            [](const Json& o) {
              return Json::array({StringField(ObjectField(o, "metadata"), "creationTimestamp")});
            }};
  }
  if (r.group == "coordination.k8s.io" && r.resource == "leases") {
    return {{{"Holder", "string", "The holder of the lease."}, kAge},
            [age](const Json& o) { return Json::array({Str(At(o, {"spec", "holderIdentity"})), age(o)}); }};
  }
  // Everything else, custom resources included, gets Name and Age.
  return {{kAge}, [age](const Json& o) { return Json::array({age(o)}); }};
}

}  // namespace

// Both parameters are looked for anywhere in the header, in either order.
// "application/json;as=Table;v=v1;g=meta.k8s.io" matches, while a request for
// as=PartialObjectMetadataList in the same group does not.
bool WantsTable(std::string_view accept) {
  return accept.find("as=Table") != std::string_view::npos && accept.find("g=meta.k8s.io") != std::string_view::npos;
}

// Takes seconds and drops precision as the age grows, showing a second unit only in some ranges. A
// single second below zero counts as "0s", tolerating slight clock skew; anything lower is
// "<invalid>". Divisions truncate, so a duration is not rounded up.
std::string HumanDuration(int64_t s) {
  if (s < -1) return "<invalid>";
  if (s < 0) return "0s";
  // Seconds alone are used up to 119; 120 is the first value shown in minutes, as "2m".
  if (s < 120) return kube::Format("%ds", s);
  int64_t minutes = s / 60;
  if (minutes < 10) {
    int64_t rest = s % 60;
    return rest == 0 ? kube::Format("%dm", minutes) : kube::Format("%dm%ds", minutes, rest);
  }
  // From 10 minutes the seconds are dropped: 659 seconds gives "10m". Minutes run to 179, so hours
  // start at "3h".
  if (minutes < 180) return kube::Format("%dm", minutes);
  int64_t hours = s / 3600;
  if (hours < 8) {
    // `minutes` is the total, so the remainder gives the minutes past the hour: 12300 seconds is
    // 205 minutes, hence "3h25m".
    int64_t rest = minutes % 60;
    return rest == 0 ? kube::Format("%dh", hours) : kube::Format("%dh%dm", hours, rest);
  }
  if (hours < 48) return kube::Format("%dh", hours);
  // Hours stay beside the days below 8 days: 50 hours gives "2d2h", while 192 hours gives "8d".
  if (hours < 24 * 8) {
    int64_t rest = hours % 24;
    return rest == 0 ? kube::Format("%dd", hours / 24) : kube::Format("%dd%dh", hours / 24, rest);
  }
  if (hours < 24 * 365 * 2) return kube::Format("%dd", hours / 24);
  if (hours < 24 * 365 * 8) {
    // Years are counted as 365 days with leap days ignored: 800 days gives "2y70d", and from 8
    // years the days are dropped.
    int64_t days = (hours / 24) % 365;
    return days == 0 ? kube::Format("%dy", hours / 24 / 365) : kube::Format("%dy%dd", hours / 24 / 365, days);
  }
  return kube::Format("%dy", hours / 24 / 365);
}

// Rows keep the order of `objects`, and an empty list still yields the full column definitions
// with no rows.
Json MakeTable(const ResourceInfo& r, const std::vector<Json>& objects, const std::string& resource_version,
               const std::string& continue_token, int64_t now_unix) {
  Printer printer = PrinterFor(r, now_unix);
  // Name comes first for all resources and has format "name", which marks it as the object's
  // primary identifier for clients.
  Json columns = Json::array({{{"name", "Name"},
                               {"type", "string"},
                               {"format", "name"},
                               {"description", "Name must be unique within a namespace."},
                               {"priority", 0}}});
  for (const auto& c : printer.columns) {
    columns.push_back(
        {{"name", c.name}, {"type", c.type}, {"format", ""}, {"description", c.description}, {"priority", c.priority}});
  }
  Json rows = Json::array();
  for (const Json& obj : objects) {
    Json cells = Json::array({StringField(ObjectField(obj, "metadata"), "name")});
    // The printer's cells follow the name, just as its columns followed the Name column above.
    for (auto& cell : printer.cells(obj)) cells.push_back(std::move(cell));
    // A row carries the object's metadata rather than the whole object, enough for a client to
    // know its namespace and labels.
    rows.push_back({{"cells", std::move(cells)},
                    {"object",
                     {{"kind", "PartialObjectMetadata"},
                      {"apiVersion", "meta.k8s.io/v1"},
                      {"metadata", ObjectField(obj, "metadata")}}}});
  }
  Json meta = {{"resourceVersion", resource_version}};
  // The key is left out when there is no further page, since clients take its presence as a sign
  // of more to fetch.
  if (!continue_token.empty()) meta["continue"] = continue_token;
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", std::move(meta)},
          {"columnDefinitions", std::move(columns)},
          {"rows", std::move(rows)}};
}

}  // namespace kubesim
