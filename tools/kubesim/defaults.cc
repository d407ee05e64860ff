/*
 * Fills in, on JSON objects edited in place, the fields an API server would add.
 * ApplyCreateDefaults and ApplyUpdateDefaults both go through FieldDefaults, which picks a branch
 * by group and resource; creation then also sets or drops the status, while an update first
 * carries over a Service's cluster IPs. The helpers rest on Default, which writes only absent or
 * null fields, and Object, which makes sure a nested object exists. EstablishedCRDStatus stands
 * apart: it builds a new status and leaves its input alone.
 */
#include "tools/kubesim/defaults.h"

#include <cctype>

#include "kube/core/base64.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

// Replaces a missing, null or wrongly typed value with an empty object, so callers can write into
// the result unchecked. The reference points into `parent`.
kube::Json& Object(kube::Json& parent, const char* key) {
  kube::Json& v = parent[key];
  if (!v.is_object()) v = kube::Json::object();
  return v;
}

// Null counts as unset, but 0, false and "" count as set and are kept. Anything that is not an
// object is ignored, so array items can be passed in without a check.
void Default(kube::Json& obj, const char* key, kube::Json value) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) obj[key] = std::move(value);
}

bool Is(const ResourceInfo& r, const char* group, const char* resource) {
  return r.group == group && r.resource == resource;
}

void ContainerDefaults(kube::Json& containers) {
  if (!containers.is_array()) return;
  for (auto& c : containers) {
    if (!c.is_object()) continue;
    std::string image = StringField(c, "image");
    // Only the part after the last slash is searched for a tag, because a registry host may carry
    // a port. "localhost:5000/app" leaves "app", which has no colon, so it counts as latest and
    // gets Always; "localhost:5000/app:1.2" gets IfNotPresent.
    size_t slash = image.rfind('/');
    std::string last = slash == std::string::npos ? image : image.substr(slash + 1);
    bool latest = last.find(':') == std::string::npos || image.ends_with(":latest");
    // A digest fixes the image's content, so the answer is IfNotPresent whatever the tag test
    // found.
    if (image.find('@') != std::string::npos) latest = false;
    Default(c, "imagePullPolicy", latest ? "Always" : "IfNotPresent");
    Default(c, "terminationMessagePath", "/dev/termination-log");
    Default(c, "terminationMessagePolicy", "File");
    Default(c, "resources", kube::Json::object());
    auto ports = c.find("ports");
    if (ports != c.end() && ports->is_array()) {
      for (auto& p : *ports) Default(p, "protocol", "TCP");
    }
    for (const char* probe : {"livenessProbe", "readinessProbe", "startupProbe"}) {
      auto it = c.find(probe);
      if (it == c.end() || !it->is_object()) continue;
      Default(*it, "timeoutSeconds", 1);
      Default(*it, "periodSeconds", 10);
      Default(*it, "successThreshold", 1);
      Default(*it, "failureThreshold", 3);
      auto http = it->find("httpGet");
      if (http != it->end() && http->is_object()) Default(*http, "scheme", "HTTP");
    }
    auto env = c.find("env");
    if (env != c.end() && env->is_array()) {
      for (auto& e : *env) {
        if (!e.is_object() || !e.contains("valueFrom") || !e["valueFrom"].is_object()) continue;
        auto field_ref = e["valueFrom"].find("fieldRef");
        if (field_ref != e["valueFrom"].end() && field_ref->is_object()) Default(*field_ref, "apiVersion", "v1");
      }
    }
  }
}

// Volumes whose files get a mode: 0644 unless they say otherwise.
void VolumeDefaults(kube::Json& volumes) {
  if (!volumes.is_array()) return;
  for (auto& v : volumes) {
    if (!v.is_object()) continue;
    for (const char* source : {"secret", "configMap", "projected", "downwardAPI"}) {
      auto it = v.find(source);
      // JSON has no octal notation, so the mode is written in decimal: 6*64 + 4*8 + 4 = 420.
      if (it != v.end() && it->is_object()) Default(*it, "defaultMode", 420);
    }
  }
}

// Creates `template` and its `spec` when they are missing, so even an empty Deployment spec ends
// up with pod defaults.
void PodTemplateDefaults(kube::Json& spec) {
  kube::Json& tmpl = Object(spec, "template");
  kube::Json& ps = Object(tmpl, "spec");
  Default(ps, "restartPolicy", "Always");
  Default(ps, "terminationGracePeriodSeconds", 30);
  Default(ps, "dnsPolicy", "ClusterFirst");
  Default(ps, "schedulerName", "default-scheduler");
  Default(ps, "securityContext", kube::Json::object());
  // The contains checks matter because operator[] would add a null entry for a missing key, and
  // that would then be stored.
  if (ps.contains("containers")) ContainerDefaults(ps["containers"]);
  if (ps.contains("initContainers")) ContainerDefaults(ps["initContainers"]);
  if (ps.contains("volumes")) VolumeDefaults(ps["volumes"]);
  // The deprecated serviceAccount mirrors serviceAccountName.
  if (ps.contains("serviceAccountName") && ps["serviceAccountName"].is_string()) {
    // A serviceAccount that was sent is kept, even when it differs from serviceAccountName.
    Default(ps, "serviceAccount", ps["serviceAccountName"]);
  }
}

// Secrets: stringData is write-only, merged into data (encoded).
void SecretDefaults(kube::Json& obj) {
  Default(obj, "type", "Opaque");
  auto string_data = obj.find("stringData");
  if (string_data == obj.end()) return;
  if (string_data->is_object()) {
    kube::Json& data = Object(obj, "data");
    for (auto it = string_data->begin(); it != string_data->end(); ++it) {
      // A stringData entry overwrites the data entry of the same key. Values that are not strings
      // are dropped.
      if (it.value().is_string()) data[it.key()] = kube::Base64Encode(it.value().get_ref<const std::string&>());
    }
  }
  // Runs for a malformed stringData as well, so the field never stays on the object.
  obj.erase("stringData");
}

// Binding subjects of kind User or Group belong to the RBAC API group.
void SubjectDefaults(kube::Json& obj) {
  auto subjects = obj.find("subjects");
  if (subjects == obj.end() || !subjects->is_array()) return;
  for (auto& s : *subjects) {
    if (!s.is_object()) continue;
    const std::string kind = StringField(s, "kind");
    // Other kinds, such as ServiceAccount, are left without an apiGroup, since they do not belong
    // to the RBAC group.
    if (kind == "User" || kind == "Group") Default(s, "apiGroup", "rbac.authorization.k8s.io");
  }
}

void WebhookDefaults(kube::Json& obj, bool mutating) {
  auto hooks = obj.find("webhooks");
  if (hooks == obj.end() || !hooks->is_array()) return;
  for (auto& h : *hooks) {
    if (!h.is_object()) continue;
    Default(h, "failurePolicy", "Fail");
    Default(h, "matchPolicy", "Equivalent");
    Default(h, "namespaceSelector", kube::Json::object());
    Default(h, "objectSelector", kube::Json::object());
    Default(h, "timeoutSeconds", 10);
    // Only mutating webhooks have this field, which is the one difference between the two
    // configurations here.
    if (mutating) Default(h, "reinvocationPolicy", "Never");
    auto rules = h.find("rules");
    if (rules != h.end() && rules->is_array()) {
      for (auto& r : *rules) Default(r, "scope", "*");
    }
    auto svc = h.find("clientConfig");
    // A webhook reached by URL has no `service` and so gets no port.
    if (svc != h.end() && svc->is_object() && svc->contains("service")) Default((*svc)["service"], "port", 443);
  }
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Field defaults of every write; `cluster_ip` fills a Service's empty
// clusterIP.
void FieldDefaults(const ResourceInfo& r, kube::Json& obj, const std::string& cluster_ip) {
  if (Is(r, "", "namespaces")) {
    kube::Json& meta = Object(obj, "metadata");
    // Assigned and not defaulted, so a label sent with another value is replaced by the
    // namespace's name.
    Object(meta, "labels")[kNamespaceNameLabel] = StringField(meta, "name");
  } else if (Is(r, "", "secrets")) {
    SecretDefaults(obj);
  } else if (Is(r, "rbac.authorization.k8s.io", "rolebindings") ||
             Is(r, "rbac.authorization.k8s.io", "clusterrolebindings")) {
    SubjectDefaults(obj);
  } else if (Is(r, "", "services")) {
    kube::Json& spec = Object(obj, "spec");
    Default(spec, "type", "ClusterIP");
    // An ExternalName service is only a DNS alias, so it gets no cluster IP, IP family or internal
    // traffic policy. The type must be defaulted before this test.
    if (StringField(spec, "type") != "ExternalName") {
      // clusterIP has to be settled before clusterIPs, which copies it. A headless service sent
      // with "None" keeps it and gets ["None"].
      if (!cluster_ip.empty()) Default(spec, "clusterIP", cluster_ip);
      if (spec.contains("clusterIP") && spec["clusterIP"].is_string()) {
        Default(spec, "clusterIPs", kube::Json::array({spec["clusterIP"]}));
      }
      Default(spec, "ipFamilies", kube::Json::array({"IPv4"}));
      Default(spec, "ipFamilyPolicy", "SingleStack");
      Default(spec, "internalTrafficPolicy", "Cluster");
    }
    Default(spec, "sessionAffinity", "None");
    auto ports = spec.find("ports");
    if (ports != spec.end() && ports->is_array()) {
      for (auto& p : *ports) {
        if (!p.is_object()) continue;
        Default(p, "protocol", "TCP");
        // A target port of 0 or "" counts as unset, as in kube-apiserver's defaulting of the
        // typed object (where an absent one is the zero value).
        auto target = p.find("targetPort");
        bool unset = target == p.end() || target->is_null() || (target->is_number_integer() && *target == 0) ||
                     (target->is_string() && target->get_ref<const std::string&>().empty());
        // A port entry without `port` has nothing to copy, so its target stays as it was sent.
        if (unset && p.contains("port")) p["targetPort"] = p["port"];
      }
    }
  } else if (Is(r, "apps", "deployments")) {
    kube::Json& spec = Object(obj, "spec");
    Default(spec, "replicas", 1);
    Default(spec, "revisionHistoryLimit", 10);
    Default(spec, "progressDeadlineSeconds", 600);
    // Field by field, as an empty strategy ({}) is defaulted too.
    kube::Json& strategy = Object(spec, "strategy");
    // Default treats "" as set, so an empty type is erased first to let RollingUpdate take its
    // place.
    if (strategy.value("type", kube::Json()) == "") strategy.erase("type");
    Default(strategy, "type", "RollingUpdate");
    // Any other strategy, such as Recreate, gets no rollingUpdate block.
    if (strategy["type"] == "RollingUpdate") {
      kube::Json& rolling = Object(strategy, "rollingUpdate");
      Default(rolling, "maxSurge", "25%");
      Default(rolling, "maxUnavailable", "25%");
    }
    PodTemplateDefaults(spec);
  } else if (Is(r, "admissionregistration.k8s.io", "validatingwebhookconfigurations")) {
    WebhookDefaults(obj, false);
  } else if (Is(r, "admissionregistration.k8s.io", "mutatingwebhookconfigurations")) {
    WebhookDefaults(obj, true);
  } else if (Is(r, "apiextensions.k8s.io", "customresourcedefinitions")) {
    kube::Json& spec = Object(obj, "spec");
    kube::Json& names = Object(spec, "names");
    if (names.contains("kind") && names["kind"].is_string()) {
      // A kind of "Widget" gives the singular "widget" and the list kind "WidgetList", each only
      // where the object leaves it out.
      Default(names, "singular", Lower(names["kind"].get<std::string>()));
      Default(names, "listKind", names["kind"].get<std::string>() + "List");
    }
    Default(spec, "conversion", {{"strategy", "None"}});
  }
}

}  // namespace

void ApplyUpdateDefaults(const ResourceInfo& r, kube::Json& obj, const kube::Json& old) {
  std::string ip;
  if (Is(r, "", "services")) {
    auto spec = old.find("spec");
    if (spec != old.end() && spec->is_object()) {
      ip = spec->value("clusterIP", "");
      kube::Json& nspec = Object(obj, "spec");
      // Copied before FieldDefaults runs, which would otherwise rebuild the list from clusterIP
      // alone and lose a second address.
      if (spec->contains("clusterIPs")) Default(nspec, "clusterIPs", (*spec)["clusterIPs"]);
    }
  }
  FieldDefaults(r, obj, ip);
}

void ApplyCreateDefaults(const ResourceInfo& r, kube::Json& obj, const std::string& cluster_ip) {
  FieldDefaults(r, obj, cluster_ip);
  if (Is(r, "", "namespaces")) {
    kube::Json& spec = Object(obj, "spec");
    Default(spec, "finalizers", kube::Json::array({"kubernetes"}));
    // Status is assigned outright on creation, so whatever status the client sent is discarded.
    obj["status"] = {{"phase", "Active"}};
  } else if (Is(r, "", "services")) {
    obj["status"] = {{"loadBalancer", kube::Json::object()}};
  } else if (Is(r, "apps", "deployments")) {
    obj["status"] = kube::Json::object();
  } else if (r.has_status) {
    // A quota's status, like others, is its controller's to fill.
    obj.erase("status");
  }
}

kube::Json EstablishedCRDStatus(const kube::Json& crd, const std::string& now) {
  kube::Json status = kube::Json::object();
  kube::Json names = kube::Json::object();
  auto spec = crd.find("spec");
  std::string storage;
  if (spec != crd.end() && spec->is_object()) {
    if (spec->contains("names")) names = (*spec)["names"];
    auto versions = spec->find("versions");
    if (versions != spec->end() && versions->is_array()) {
      for (const auto& v : *versions) {
        // Versions without a name are passed over. If several are marked for storage, the last one
        // wins; if none is, storedVersions ends up as an empty array.
        if (BoolField(v, "storage", false) && !StringField(v, "name").empty()) {
          storage = StringField(v, "name");
        }
      }
    }
  }
  status["acceptedNames"] = names;
  // Both conditions carry the same `now`, as if the names were accepted and the resource
  // established at one moment.
  status["conditions"] = kube::Json::array(
      {{{"type", "NamesAccepted"},
        {"status", "True"},
        {"lastTransitionTime", now},
        {"reason", "NoConflicts"},
        {"message", "no conflicts found"}},
       {{"type", "Established"},
        {"status", "True"},
        {"lastTransitionTime", now},
        {"reason", "InitialNamesAccepted"},
        {"message", "the initial names have been accepted"}}});
  status["storedVersions"] = storage.empty() ? kube::Json::array() : kube::Json::array({storage});
  return status;
}

}  // namespace kubesim
