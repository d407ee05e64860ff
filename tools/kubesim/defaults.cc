#include "tools/kubesim/defaults.h"

#include <cctype>

#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

kube::Json& Object(kube::Json& parent, const char* key) {
  kube::Json& v = parent[key];
  if (!v.is_object()) v = kube::Json::object();
  return v;
}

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
    size_t slash = image.rfind('/');
    std::string last = slash == std::string::npos ? image : image.substr(slash + 1);
    bool latest = last.find(':') == std::string::npos || image.ends_with(":latest");
    if (image.find('@') != std::string::npos) latest = false;
    Default(c, "imagePullPolicy", latest ? "Always" : "IfNotPresent");
    Default(c, "terminationMessagePath", "/dev/termination-log");
    Default(c, "terminationMessagePolicy", "File");
    Default(c, "resources", kube::Json::object());
    auto ports = c.find("ports");
    if (ports != c.end() && ports->is_array()) {
      for (auto& p : *ports) Default(p, "protocol", "TCP");
    }
  }
}

void PodTemplateDefaults(kube::Json& spec) {
  kube::Json& tmpl = Object(spec, "template");
  kube::Json& ps = Object(tmpl, "spec");
  Default(ps, "restartPolicy", "Always");
  Default(ps, "terminationGracePeriodSeconds", 30);
  Default(ps, "dnsPolicy", "ClusterFirst");
  Default(ps, "schedulerName", "default-scheduler");
  Default(ps, "securityContext", kube::Json::object());
  if (ps.contains("containers")) ContainerDefaults(ps["containers"]);
  if (ps.contains("initContainers")) ContainerDefaults(ps["initContainers"]);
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
    if (mutating) Default(h, "reinvocationPolicy", "Never");
    auto rules = h.find("rules");
    if (rules != h.end() && rules->is_array()) {
      for (auto& r : *rules) Default(r, "scope", "*");
    }
    auto svc = h.find("clientConfig");
    if (svc != h.end() && svc->is_object() && svc->contains("service")) Default((*svc)["service"], "port", 443);
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Field defaults of every write; `cluster_ip` fills a Service's empty
// clusterIP.
void FieldDefaults(const ResourceInfo& r, kube::Json& obj, const std::string& cluster_ip) {
  if (Is(r, "", "namespaces")) {
    kube::Json& meta = Object(obj, "metadata");
    Object(meta, "labels")[kNamespaceNameLabel] = StringField(meta, "name");
  } else if (Is(r, "", "secrets")) {
    Default(obj, "type", "Opaque");
  } else if (Is(r, "", "services")) {
    kube::Json& spec = Object(obj, "spec");
    Default(spec, "type", "ClusterIP");
    if (StringField(spec, "type") != "ExternalName") {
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
        if (p.contains("port")) Default(p, "targetPort", p["port"]);
      }
    }
  } else if (Is(r, "apps", "deployments")) {
    kube::Json& spec = Object(obj, "spec");
    Default(spec, "replicas", 1);
    Default(spec, "revisionHistoryLimit", 10);
    Default(spec, "progressDeadlineSeconds", 600);
    Default(spec, "strategy", {{"type", "RollingUpdate"},
                               {"rollingUpdate", {{"maxSurge", "25%"}, {"maxUnavailable", "25%"}}}});
    PodTemplateDefaults(spec);
  } else if (Is(r, "admissionregistration.k8s.io", "validatingwebhookconfigurations")) {
    WebhookDefaults(obj, false);
  } else if (Is(r, "admissionregistration.k8s.io", "mutatingwebhookconfigurations")) {
    WebhookDefaults(obj, true);
  } else if (Is(r, "apiextensions.k8s.io", "customresourcedefinitions")) {
    kube::Json& spec = Object(obj, "spec");
    kube::Json& names = Object(spec, "names");
    if (names.contains("kind") && names["kind"].is_string()) {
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
    obj["status"] = {{"phase", "Active"}};
  } else if (Is(r, "", "services")) {
    obj["status"] = {{"loadBalancer", kube::Json::object()}};
  } else if (Is(r, "apps", "deployments")) {
    obj["status"] = kube::Json::object();
  } else if (Is(r, "", "resourcequotas")) {
    kube::Json status = kube::Json::object();
    auto spec = obj.find("spec");
    if (spec != obj.end() && spec->is_object() && spec->contains("hard")) status["hard"] = (*spec)["hard"];
    obj["status"] = std::move(status);
  } else if (r.has_status) {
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
        if (BoolField(v, "storage", false) && !StringField(v, "name").empty()) {
          storage = StringField(v, "name");
        }
      }
    }
  }
  status["acceptedNames"] = names;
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
