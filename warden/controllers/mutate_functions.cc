#include "warden/controllers/mutate_functions.h"

#include <map>
#include <string>

#include "kube/core/api_types.h"
#include "kube/core/semantic.h"
#include "warden/controllers/object_marks.h"
#include "warden/platform.h"

namespace warden::controllers {

const kube::Error detectErr = kube::Error::New("unmanaged object is detected");

namespace {

using kube::Json;
using kube::Object;

const Json& nullJson() {
  static const Json kNull;
  return kNull;
}

// The member `key` of `j`, or null when `j` is not an object or lacks it.
const Json& field(const Json& j, const char* key) {
  if (!j.is_object()) return nullJson();
  auto it = j.find(key);
  return it == j.end() ? nullJson() : *it;
}

const Json& meta(const Object& o, const char* key) { return field(field(o.json(), "metadata"), key); }

// Sets (or, for null, removes) the member `key` of `parent`, making `parent`
// an object first when it is not one.
void setField(Json& parent, const char* key, const Json& value) {
  if (!parent.is_object()) parent = Json::object();
  if (value.is_null()) {
    parent.erase(key);
  } else {
    parent[key] = value;
  }
}

void setMeta(Object& o, const char* key, const Json& value) { setField(o.json()["metadata"], key, value); }

// Copies the desired metadata field `key` into the live object when the
// two are not semantically equal.
bool syncMetaEqual(Object& live, const Object& desired, const char* key) {
  if (kube::SemanticEqual(meta(desired, key), meta(live, key))) return false;
  setMeta(live, key, meta(desired, key));
  return true;
}

// Copies the desired top-level field `key` (roleRef, subjects, rules) into
// the live object when the two are not semantically equal.
bool syncTopEqual(Object& live, const Object& desired, const char* key) {
  const Json& want = field(desired.json(), key);
  if (kube::SemanticEqual(want, field(live.json(), key))) return false;
  setField(live.json(), key, want);
  return true;
}

// The desired owner-reference list replaces the live one unless it is a
// semantic derivative of it.
bool syncOwnerReferences(Object& live, const Object& desired) {
  const Json& want = meta(desired, "ownerReferences");
  if (kube::SemanticDerivative(want, meta(live, "ownerReferences"))) return false;
  setMeta(live, "ownerReferences", want);
  return true;
}

// True when every desired label is present in the live labels with an equal
// value.
bool labelsContained(const Object& live, const Object& desired) {
  const Json& want = meta(desired, "labels");
  const Json& have = meta(live, "labels");
  if (!want.is_object()) return true;
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (!have.is_object()) return false;
    auto found = have.find(it.key());
    if (found == have.end() || *found != it.value()) return false;
  }
  return true;
}

// Takes out of the desired object what the server would not store of it
// (a false or empty field that the kind's type omits when empty, a field
// the type lacks), so that its absence on the live side is no difference.
void dropUnstored(Object& desired) { kube::DropUnstored(desired.json(), desired.GetGroupVersionKind()); }

const char* const kWebhooks = "webhooks";

// The webhooks of a configuration by name; a later webhook of a repeated
// name stands for it.
std::map<std::string, const Json*> webhooksByName(const Json& list) {
  std::map<std::string, const Json*> out;
  if (!list.is_array()) return out;
  for (const Json& w : list) {
    const Json& name = field(w, "name");
    out[name.is_string() ? name.get<std::string>() : std::string()] = &w;
  }
  return out;
}

// The lists of a webhook's rules that decide what the webhook sees. A
// derivative would let the live side keep extra elements: a rule, an
// operation or a resource that the desired webhook no longer names would
// stay in force.
const char* const kRuleLists[] = {"operations", "apiGroups", "apiVersions", "resources"};

// True when the two webhooks have as many rules and, rule by rule, equal
// lists of operations, API groups, API versions and resources. What else a
// rule holds (its scope, which the API server fills in) is left to the
// derivative.
bool ruleListsMatch(const Json& desiredWebhook, const Json& liveWebhook) {
  const Json& want = field(desiredWebhook, "rules");
  const Json& have = field(liveWebhook, "rules");
  const size_t count = want.is_array() ? want.size() : 0;
  if (count != (have.is_array() ? have.size() : 0)) return false;
  for (size_t i = 0; i < count; ++i) {
    for (const char* list : kRuleLists) {
      if (!kube::SemanticEqual(field(want[i], list), field(have[i], list))) return false;
    }
  }
  return true;
}

kube::Result<bool> webhookConfigFn(Object& live, Object& desired) {
  dropUnstored(desired);
  if (!kvtManaged(&live)) return detectErr;
  const Json& liveList = field(live.json(), kWebhooks);
  const Json& desiredList = field(desired.json(), kWebhooks);
  auto liveByName = webhooksByName(liveList);
  auto desiredByName = webhooksByName(desiredList);

  bool changed = false;
  for (const auto& [name, want] : desiredByName) {
    auto found = liveByName.find(name);
    if (found == liveByName.end() || !ruleListsMatch(*want, *found->second) ||
        !kube::SemanticDerivative(*want, *found->second)) {
      changed = true;
      break;
    }
  }
  if (!changed) changed = liveByName.size() != desiredByName.size();

  if (changed) {
    // Keep the certificate bundles the webhook's owner filled in.
    Json webhooks = desiredList.is_array() ? desiredList : Json::array();
    for (Json& w : webhooks) {
      const Json& name = field(w, "name");
      auto found = liveByName.find(name.is_string() ? name.get<std::string>() : std::string());
      if (found == liveByName.end()) continue;
      const Json& bundle = field(field(*found->second, "clientConfig"), "caBundle");
      if (bundle.is_string() && !bundle.get_ref<const std::string&>().empty()) {
        if (!w.is_object()) continue;
        setField(w["clientConfig"], "caBundle", bundle);
      }
    }
    setField(desired.json(), kWebhooks, webhooks);
    setField(live.json(), kWebhooks, webhooks);
  }
  if (syncOwnerReferences(live, desired)) changed = true;
  return changed;
}

// Labels by semantic equality only.
kube::Result<bool> labelsOnlyFn(Object& live, Object& desired) {
  dropUnstored(desired);
  if (!kvtManaged(&live)) return detectErr;
  return syncMetaEqual(live, desired, "labels");
}

// Labels, the given top-level parts and owner references.
kube::Result<bool> partsFn(Object& live, Object& desired, std::initializer_list<const char*> parts) {
  dropUnstored(desired);
  if (!kvtManaged(&live)) return detectErr;
  bool changed = syncMetaEqual(live, desired, "labels");
  for (const char* part : parts) changed = syncTopEqual(live, desired, part) || changed;
  changed = syncOwnerReferences(live, desired) || changed;
  return changed;
}

}  // namespace

kube::Result<bool> namespaceFn(Object& live, Object& desired) {
  dropUnstored(desired);
  if (!kvtManaged(&live)) return detectErr;
  bool changed = false;
  if (!labelsContained(live, desired)) {
    setMeta(live, "labels", meta(desired, "labels"));
    changed = true;
  }
  if (syncOwnerReferences(live, desired)) changed = true;
  return changed;
}

kube::Result<bool> serviceFn(Object& live, Object& desired) {
  dropUnstored(desired);
  if (!kvtManaged(&live)) return detectErr;
  bool changed = syncMetaEqual(live, desired, "labels");
  const Json& want = field(desired.json(), "spec");
  if (!kube::SemanticDerivative(want, field(live.json(), "spec"))) {
    Json& spec = live.json()["spec"];
    setField(spec, "ports", field(want, "ports"));
    setField(spec, "selector", field(want, "selector"));
    changed = true;
  }
  return changed;
}

kube::Result<bool> secretFn(Object& live, Object& desired) { return labelsOnlyFn(live, desired); }

kube::Result<bool> serviceAccountFn(Object& live, Object& desired) { return labelsOnlyFn(live, desired); }

kube::Result<bool> crbFn(Object& live, Object& desired) { return partsFn(live, desired, {"roleRef", "subjects"}); }

kube::Result<bool> rbFn(Object& live, Object& desired) { return partsFn(live, desired, {"roleRef", "subjects"}); }

kube::Result<bool> clusterRoleFn(Object& live, Object& desired) { return partsFn(live, desired, {"rules"}); }

kube::Result<bool> roleFn(Object& live, Object& desired) { return partsFn(live, desired, {"rules"}); }

kube::Result<bool> crdFn(Object& live, Object& desired) {
  dropUnstored(desired);
  if (!kvtManaged(&live)) return detectErr;
  bool changed = syncMetaEqual(live, desired, "labels");
  const Json& want = field(desired.json(), "spec");
  if (!kube::SemanticDerivative(want, field(live.json(), "spec"))) {
    setField(live.json(), "spec", want);
    changed = true;
  }
  if (syncOwnerReferences(live, desired)) changed = true;
  return changed;
}

kube::Result<bool> deploymentFn(Object& live, Object& desired) {
  if (!kvtManaged(&live)) return detectErr;
  auto want = desired.GetAnnotation(kHashAnnotation);
  if (!want) return kube::Error::New("desired deployment annotation not set");
  if (live.GetAnnotation(kHashAnnotation).value_or("") == *want) return false;
  live = desired;
  return true;
}

kube::Result<bool> validatingWebhookConfigFn(Object& live, Object& desired) { return webhookConfigFn(live, desired); }

kube::Result<bool> mutatingWebhookConfigFn(Object& live, Object& desired) { return webhookConfigFn(live, desired); }

kube::Result<bool> genericFn(Object& live, Object& desired) {
  dropUnstored(desired);
  if (live.HasValidMetadata() && !kvtManaged(&live)) return detectErr;
  if (kube::SemanticEqual(live.json(), desired.json())) return false;
  live = desired;
  return true;
}

MutateFn mutateFnFor(std::string_view kind) {
  static const std::map<std::string_view, MutateFn> kTable = {
      {"Namespace", namespaceFn},
      {"Service", serviceFn},
      {"Secret", secretFn},
      {"ServiceAccount", serviceAccountFn},
      {"ClusterRoleBinding", crbFn},
      {"RoleBinding", rbFn},
      {"ClusterRole", clusterRoleFn},
      {"Role", roleFn},
      {"CustomResourceDefinition", crdFn},
      {"Deployment", deploymentFn},
      {"ValidatingWebhookConfiguration", validatingWebhookConfigFn},
      {"MutatingWebhookConfiguration", mutatingWebhookConfigFn},
  };
  auto it = kTable.find(kind);
  return it == kTable.end() ? genericFn : it->second;
}

}  // namespace warden::controllers
