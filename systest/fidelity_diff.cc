/*
 * Reduces recorded API objects to the parts worth comparing, then lists where two records differ
 * and which differences are already explained. NormalizeObject handles one object at a time, first
 * its metadata, then the parts special to its kind. Compare does not normalise, so both sides must
 * go through NormalizeObject beforehand, or identifiers and times show up as differences. Walk
 * gives each difference a path, by which FindKnown and DifferenceTable attach a reason.
 */
#include "systest/fidelity_diff.h"

#include <algorithm>
// g++ 12 warns, wrongly, of a std::function member maybe used uninitialised
// inside <regex> when optimising with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>

namespace systest {
namespace {

using kube::Json;

// In bytes, and for the printed text only: Walk compares whole values, so two long values that
// differ late can print alike.
constexpr size_t kMaxValueText = 240;

const char* const kAbsent = "<absent>";

void Erase(Json& j, const std::string& key) {
  if (j.is_object()) j.erase(key);
}

// Drops the times of every entry and the entries of controllers.
void NormalizeManagedFields(Json& meta) {
  if (!meta.contains("managedFields") || !meta["managedFields"].is_array()) return;
  Json kept = Json::array();
  for (Json entry : meta["managedFields"]) {
    const std::string manager = entry.value("manager", "");
    if (std::find(kControllerManagers.begin(), kControllerManagers.end(), manager) != kControllerManagers.end()) {
      continue;
    }
    Erase(entry, "time");
    kept.push_back(std::move(entry));
  }
  meta["managedFields"] = std::move(kept);
}

void NormalizeMetadata(Json& obj) {
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) return;
  Json& meta = obj["metadata"];
  for (const char* key : {"uid", "resourceVersion", "creationTimestamp", "deletionTimestamp"}) Erase(meta, key);
  NormalizeManagedFields(meta);
}

// A Status names the object it is about by uid too.
void NormalizeStatus(Json& obj) {
  if (obj.contains("details") && obj["details"].is_object()) Erase(obj["details"], "uid");
}

// Addresses are replaced, not erased, so that one present on a single side still shows as a
// difference. "None" and the empty string are not allocated addresses and stay.
void NormalizeService(Json& obj) {
  if (!obj.contains("spec") || !obj["spec"].is_object()) return;
  Json& spec = obj["spec"];
  if (spec.contains("clusterIP") && spec["clusterIP"].is_string() && spec["clusterIP"] != "None" &&
      !spec["clusterIP"].get<std::string>().empty()) {
    spec["clusterIP"] = "<allocated>";
  }
  if (spec.contains("clusterIPs") && spec["clusterIPs"].is_array()) {
    for (Json& ip : spec["clusterIPs"]) {
      if (ip.is_string() && ip != "None") ip = "<allocated>";
    }
  }
}

void NormalizeControllerWritten(Json& obj) {
  const std::string kind = obj.value("kind", "");
  if (kind == "Deployment") {
    Erase(obj, "status");
    if (obj["metadata"].contains("annotations")) {
      Json& annotations = obj["metadata"]["annotations"];
      Erase(annotations, "deployment.kubernetes.io/revision");
      // An object whose only annotation was the revision must equal one that never had any, so the
      // emptied map goes too. The reference annotations dangles after this.
      if (annotations.empty()) obj["metadata"].erase("annotations");
    }
  } else if (kind == "ResourceQuota" || kind == "PodDisruptionBudget") {
    Erase(obj, "status");
  } else if (kind == "CustomResourceDefinition") {
    if (obj.contains("status")) Erase(obj["status"], "conditions");
  } else if (kind == "Secret" && obj["metadata"].value("name", "") == "gatekeeper-webhook-server-cert") {
    Erase(obj, "data");
  } else if (kind == "ValidatingWebhookConfiguration" || kind == "MutatingWebhookConfiguration") {
    if (obj["metadata"].value("name", "").rfind("gatekeeper-", 0) == 0) Erase(obj["metadata"], "generation");
    if (!obj.contains("webhooks") || !obj["webhooks"].is_array()) return;
    // Unlike generation above, caBundle goes whatever the configuration's name; the rest of
    // clientConfig is still compared.
    for (Json& w : obj["webhooks"]) {
      if (w.contains("clientConfig")) Erase(w["clientConfig"], "caBundle");
    }
  }
}

std::string Text(const Json* j) {
  if (j == nullptr) return kAbsent;
  std::string s = j->is_string() ? j->get<std::string>() : j->dump();
  if (s.size() > kMaxValueText) s = s.substr(0, kMaxValueText) + "...";
  return s;
}

// A null pointer means that side lacks the value. Descends only while both sides are objects or
// both are arrays; anything else ends in at most one entry, so a subtree missing on one side is
// not broken up.
void Walk(const std::string& path, const Json* a, const Json* b, std::vector<Difference>& out) {
  if (a != nullptr && b != nullptr && a->type() == b->type() && (a->is_object() || a->is_array())) {
    if (a->is_object()) {
      std::set<std::string> keys;
      for (auto it = a->begin(); it != a->end(); ++it) keys.insert(it.key());
      for (auto it = b->begin(); it != b->end(); ++it) keys.insert(it.key());
      for (const std::string& k : keys) {
        const Json* x = a->contains(k) ? &(*a)[k] : nullptr;
        const Json* y = b->contains(k) ? &(*b)[k] : nullptr;
        // Dots inside a key are not escaped: label app.kubernetes.io/name gives
        // "metadata.labels.app.kubernetes.io/name", which known patterns have to match as it
        // stands.
        Walk(path.empty() ? k : path + "." + k, x, y, out);
      }
      return;
    }
    // Elements are paired by position, so one inserted at the front shifts the rest: [1,2] against
    // [0,1,2] gives three differences, not one.
    const size_t n = std::max(a->size(), b->size());
    for (size_t i = 0; i < n; ++i) {
      Walk(path + "[" + std::to_string(i) + "]", i < a->size() ? &(*a)[i] : nullptr,
           i < b->size() ? &(*b)[i] : nullptr, out);
    }
    return;
  }
  if (a != nullptr && b != nullptr && *a == *b) return;
  out.push_back({path, Text(a), Text(b)});
}

}  // namespace

const std::vector<std::string> kControllerManagers = {
    "kube-controller-manager", "kube-scheduler", "kwok", "webhook-standin", "kube-apiserver",
};

Json NormalizeObject(Json obj) {
  if (!obj.is_object()) return obj;
  NormalizeMetadata(obj);
  if (obj.value("kind", "") == "Status") NormalizeStatus(obj);
  if (obj.value("kind", "") == "Service") NormalizeService(obj);
  NormalizeControllerWritten(obj);
  return obj;
}

std::vector<Difference> Compare(const Json& kubesim, const Json& real) {
  std::vector<Difference> out;
  Walk("", &kubesim, &real, out);
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The pattern must match the whole path, and the first match wins, so narrow patterns belong
// before broad ones. A malformed pattern throws std::regex_error. The result points into `known`
// and is valid only while that vector lives unchanged.
const KnownDifference* FindKnown(const std::vector<KnownDifference>& known, const std::string& path) {
  for (const KnownDifference& k : known) {
    if (std::regex_match(path, std::regex(k.pattern))) return &k;
  }
  return nullptr;
}
#pragma GCC diagnostic pop

std::string DifferenceTable(const std::vector<Difference>& diffs, const std::vector<KnownDifference>& known) {
  std::ostringstream out;
  out << "| what | kubesim | real | known |\n|---|---|---|---|\n";
  for (const Difference& d : diffs) {
    const KnownDifference* k = FindKnown(known, d.path);
    out << "| " << d.path << " | " << d.kubesim << " | " << d.real << " | "
        << (k != nullptr ? k->reason : "UNEXPLAINED") << " |\n";
  }
  return out.str();
}

}  // namespace systest
