/*
 * Refuses certain label writes and plays a controller's part for a Deployment and its Endpoints.
 * Admit works from the incoming object and the webhook configurations in the transaction, keeps no
 * state and does not ask whether the Deployment is ready. Reconcile derives readiness from the
 * Deployment's age, writes its status, then uses the same answer to decide whether the Endpoints
 * carry an address. Age counts from the first Reconcile that sees the Deployment, so it has to be
 * called again once the delay has passed.
 */
#include "tools/kubesim/gatekeeper.h"

#include "kube/core/format.h"
#include "kube/core/labels.h"
#include "kube/core/time.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

using kube::Json;

constexpr const char* kNamespace = "gatekeeper-system";
constexpr const char* kDeployment = "gatekeeper-controller-manager";
constexpr const char* kService = "gatekeeper-webhook-service";
constexpr const char* kWebhook = "check-ignore-label.gatekeeper.sh";
constexpr const char* kIgnoreLabel = "admission.gatekeeper.sh/ignore";

// Asks for the key alone, so an empty or non-string value counts as having the label. A null `obj`
// counts as unlabelled, which lets Admit pass an absent old object straight in.
bool HasLabel(const Json* obj, const char* key) {
  if (obj == nullptr) return false;
  auto meta = obj->find("metadata");
  if (meta == obj->end() || !meta->is_object()) return false;
  auto labels = meta->find("labels");
  return labels != meta->end() && labels->is_object() && labels->contains(key);
}

kube::StringMap Labels(const Json& obj) {
  kube::StringMap out;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return out;
  auto labels = meta->find("labels");
  if (labels == meta->end() || !labels->is_object()) return out;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The registered check-ignore-label webhook's namespace selector covers
// labels `ns_labels`.
bool WebhookCovers(Store::Tx& tx, const kube::StringMap& ns_labels) {
  for (const ObjectPtr& vwc : tx.List("validatingwebhookconfigurations.admissionregistration.k8s.io", "")) {
    Json j = vwc->Decode();
    auto hooks = j.find("webhooks");
    if (hooks == j.end() || !hooks->is_array()) continue;
    for (const auto& h : *hooks) {
      if (StringField(h, "name") != kWebhook) continue;
      auto sel = kube::SelectorFromJSON(h.contains("namespaceSelector") ? h["namespaceSelector"] : Json());
      // A selector that does not parse counts as covering the namespace, so a malformed one leads
      // to a denial instead of switching the check off.
      if (!sel.ok() || sel->Matches(ns_labels)) return true;
    }
  }
  return false;
}

std::string Now() { return kube::Time::Now().String(); }

// The fallbacks make missing fields read as not ready: without either generation the comparison is
// -1 against 0, and a Deployment with 0 replicas still fails on absent counts, -1 against 0.
bool DeploymentReady(const Json& dep, int64_t replicas) {
  auto status = dep.find("status");
  if (status == dep.end() || !status->is_object()) return false;
  if (IntField(*status, "observedGeneration", -1) != IntField(ObjectField(dep, "metadata"), "generation", 0)) {
    return false;
  }
  if (IntField(*status, "availableReplicas", -1) != replicas) return false;
  if (IntField(*status, "readyReplicas", -1) != replicas) return false;
  auto conditions = status->find("conditions");
  if (conditions == status->end() || !conditions->is_array()) return false;
  for (const auto& c : *conditions) {
    if (StringField(c, "type") == "Available") return StringField(c, "status") == "True";
  }
  return false;
}

// Stamps the current time into the conditions, so two calls can differ for the same Deployment.
// Reconcile therefore asks DeploymentReady first instead of comparing whole statuses.
Json ReadyStatus(const Json& dep, int64_t replicas) {
  std::string now = Now();
  // The pod name that Reconcile puts in the Endpoints extends this ReplicaSet name, so the two
  // suffixes have to change together.
  std::string rs = std::string(kDeployment) + "-5d8c7b9f6d";
  return {{"observedGeneration", IntField(ObjectField(dep, "metadata"), "generation", 1)},
          {"replicas", replicas},
          {"updatedReplicas", replicas},
          {"readyReplicas", replicas},
          {"availableReplicas", replicas},
          {"conditions",
           Json::array({{{"type", "Available"},
                         {"status", "True"},
                         {"lastUpdateTime", now},
                         {"lastTransitionTime", now},
                         {"reason", "MinimumReplicasAvailable"},
                         {"message", "Deployment has minimum availability."}},
                        {{"type", "Progressing"},
                         {"status", "True"},
                         {"lastUpdateTime", now},
                         {"lastTransitionTime", now},
                         {"reason", "NewReplicaSetAvailable"},
                         {"message", kube::Format("ReplicaSet %q has successfully progressed.", rs)}}})}};
}

// An integer targetPort wins, an absent one falls back to port, and a named one gives 8443. So
// port 443 with targetPort 9443 gives 9443, port 443 alone gives 443, and port 443 with targetPort
// "web" gives 8443.
Json EndpointPorts(const Json& service) {
  Json ports = Json::array();
  auto spec = service.find("spec");
  if (spec == service.end() || !spec->contains("ports") || !(*spec)["ports"].is_array()) return ports;
  for (const auto& p : (*spec)["ports"]) {
    if (!p.is_object()) continue;
    Json e = {{"protocol", StringField(p, "protocol", "TCP")}};
    if (p.contains("name")) e["name"] = p["name"];
    auto target = p.find("targetPort");
    if (target != p.end() && target->is_number_integer()) {
      e["port"] = *target;
    } else if (p.contains("port") && p["port"].is_number_integer() && (target == p.end())) {
      e["port"] = p["port"];
    } else {
      // A named target would be looked up in the pod's container ports, and there is no pod here
      // to ask.
      e["port"] = 8443;
    }
    ports.push_back(std::move(e));
  }
  return ports;
}

}  // namespace

kube::Error IgnoreLabelDenied() {
  kube::APIStatus s;
  s.code = 403;
  s.status = "Failure";
  s.reason = kube::reason::kForbidden;
  s.message = kube::Format("admission webhook %q denied the request: Only exempt namespace can have the %s label",
                           kWebhook, kIgnoreLabel);
  return kube::Error::FromStatus(std::move(s));
}

// The store is searched last, after the cheap checks. A namespace that already had the label can
// still be edited, and removing the label passes. The selector is matched against the labels as
// they will be after the write, not the old ones.
kube::Error GatekeeperStandin::Admit(Store::Tx& tx, const Cluster&, const AdmissionRequest& req) {
  if (!req.resource.group.empty() || req.resource.resource != "namespaces") return kube::Error();
  if (!HasLabel(&req.object, kIgnoreLabel) || HasLabel(req.old_object, kIgnoreLabel)) return kube::Error();
  if (!WebhookCovers(tx, Labels(req.object))) return kube::Error();
  return IgnoreLabelDenied();
}

void GatekeeperStandin::Reconcile(Store::Tx& tx, Cluster& cluster) {
  const auto now = std::chrono::steady_clock::now();
  const ResourceRegistry& reg = cluster.registry(tx);
  auto dep_info = reg.Lookup("apps", "v1", "deployments");
  auto ep_info = reg.Lookup("", "v1", "endpoints");
  auto svc_info = reg.Lookup("", "v1", "services");
  if (!dep_info || !ep_info || !svc_info) return;

  bool ready = false;
  ObjectPtr dep = tx.Get(dep_info->GroupResource(), Cluster::Key(*dep_info, kNamespace, kDeployment));
  // Forgets Deployments that are gone, so one recreated under a new uid waits the full delay
  // again. The map holds at most one entry afterwards.
  for (auto it = first_seen_.begin(); it != first_seen_.end();) {
    if (!dep || it->first != dep->uid) {
      it = first_seen_.erase(it);
    } else {
      ++it;
    }
  }
  if (dep) {
    // emplace leaves an existing entry alone, so this yields the first sighting, not the latest.
    // With a delay of 200 ms, passes at 0, 150 and 250 ms find those same ages, and the third is
    // the one that reports ready.
    auto seen = first_seen_.emplace(dep->uid, now).first->second;
    if (now - seen >= delay_) {
      ready = true;
      Json j = Cluster::Decode(*dep, *dep_info);
      int64_t replicas = 1;
      auto spec = j.find("spec");
      if (spec != j.end() && spec->is_object() && spec->contains("replicas") &&
          (*spec)["replicas"].is_number_integer()) {
        replicas = (*spec)["replicas"].get<int64_t>();
      }
      // Without this test each pass would write new timestamps. Scaling from 1 to 3 fails it, as 1
      // available is not 3, so the status follows at the next pass with no second delay.
      if (!DeploymentReady(j, replicas)) {
        j["status"] = ReadyStatus(j, replicas);
        (void)cluster.Update(tx, *dep_info, std::move(j),
                            StatusWriteBy({"kube-controller-manager", "status"}));
      }
    }
  }

  std::string ep_key = Cluster::Key(*ep_info, kNamespace, kService);
  ObjectPtr svc = tx.Get(svc_info->GroupResource(), Cluster::Key(*svc_info, kNamespace, kService));
  ObjectPtr ep = tx.Get(ep_info->GroupResource(), ep_key);
  if (!svc) {
    if (ep) (void)cluster.Delete(tx, *ep_info, kNamespace, kService, DeleteOptions{});
    return;
  }
  // Like the endpoints controller, the Endpoints carry the Service's labels.
  Json svc_json = Cluster::Decode(*svc, *svc_info);
  Json want_labels = svc_json["metadata"].value("labels", Json::object());
  Json want_subsets = Json::array();
  // While not ready the list stays empty, which also withdraws the address once the Deployment is
  // gone.
  if (ready) {
    want_subsets.push_back(
        {{"addresses", Json::array({{{"ip", "10.244.0.10"},
                                      {"targetRef",
                                       {{"kind", "Pod"},
                                        {"namespace", kNamespace},
                                        {"name", std::string(kDeployment) + "-5d8c7b9f6d-x7k2p"}}}}})},
         {"ports", EndpointPorts(svc_json)}});
  }
  if (!ep) {
    Json obj = {{"apiVersion", "v1"},
                {"kind", "Endpoints"},
                {"metadata", {{"name", kService}, {"namespace", kNamespace}}}};
    // Empty labels and subsets are left out, not stored as empty values; the comparison further
    // down reads a missing field as empty, so both forms count as equal.
    if (!want_labels.empty()) obj["metadata"]["labels"] = want_labels;
    if (!want_subsets.empty()) obj["subsets"] = want_subsets;
    (void)cluster.Create(tx, *ep_info, std::move(obj), WriteBy({"kube-controller-manager", ""}));
    return;
  }
  Json current = Cluster::Decode(*ep, *ep_info);
  Json have = current.contains("subsets") ? current["subsets"] : Json::array();
  Json have_labels = current["metadata"].value("labels", Json::object());
  if (have == want_subsets && have_labels == want_labels) return;
  // Editing the decoded object, not a fresh one, keeps the metadata this function does not manage.
  if (want_labels.empty()) {
    current["metadata"].erase("labels");
  } else {
    current["metadata"]["labels"] = want_labels;
  }
  if (want_subsets.empty()) {
    current.erase("subsets");
  } else {
    current["subsets"] = want_subsets;
  }
  (void)cluster.Update(tx, *ep_info, std::move(current), WriteBy({"kube-controller-manager", ""}));
}

}  // namespace kubesim
