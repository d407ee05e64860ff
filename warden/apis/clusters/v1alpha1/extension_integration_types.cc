/*
 * Converts ExtensionIntegration objects and lists of them to and from JSON. Reading goes from the
 * outside in: a list reads its items, an item its spec and status, and the status its conditions,
 * and the first error stops the whole read. Writing takes the same path and leaves out most empty
 * values, so an absent field and an empty one look alike after a round trip. Metadata is kept as
 * raw JSON, which preserves keys this code does not know, and the getters look values up in it on
 * demand.
 */
#include "warden/apis/clusters/v1alpha1/extension_integration_types.h"

#include "kube/core/format.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/clusters/v1alpha1/json_fields.h"

namespace warden::clusters {

namespace {

// An empty array or string does not count as empty here; metadata is expected to be null or an
// object.
bool isEmptyJSON(const nlohmann::json& j) { return j.is_null() || (j.is_object() && j.empty()); }

// Reads an optional object member; missing or null gives {}.
kube::Error readObject(const nlohmann::json& obj, const char* key, nlohmann::json* out) {
  // On success *out holds an object, possibly an empty one; on a type error it is left as it was.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    *out = nlohmann::json::object();
    return {};
  }
  if (!it->is_object()) return internal::TypeError(kube::Quote(key), "an object");
  *out = *it;
  return {};
}

// Lenient on purpose of its callers, which return plain strings: a missing key, a value of another
// type and metadata that is null all give "".
std::string metaString(const nlohmann::json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

nlohmann::json ExtensionIntegrationSpec::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  // Zero stands for unset: an explicit 0 that was read in is left out when written again.
  if (ExtensionHealth != 0) j["extensionHealth"] = ExtensionHealth;
  if (ExtensionState != 0) j["extensionState"] = ExtensionState;
  return j;
}

kube::Result<ExtensionIntegrationSpec> ExtensionIntegrationSpec::FromJSON(const nlohmann::json& j) {
  ExtensionIntegrationSpec s;
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("\"spec\"", "an object");
  kube::Error err;
  // The assignment is meant, hence the doubled parentheses: an Error converts to true when it
  // holds one.
  if ((err = internal::ReadInt32(j, "extensionHealth", &s.ExtensionHealth))) return err;
  if ((err = internal::ReadInt32(j, "extensionState", &s.ExtensionState))) return err;
  return s;
}

nlohmann::json ExtensionIntegrationStatus::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!ApplicationVersion.empty()) j["applicationVersion"] = ApplicationVersion;
  // Without this test an empty list would be written as [] instead of being left out.
  if (!ApplicationConditions.empty()) j["applicationConditions"] = ConditionsToJSON(ApplicationConditions);
  return j;
}

kube::Result<ExtensionIntegrationStatus> ExtensionIntegrationStatus::FromJSON(const nlohmann::json& j) {
  ExtensionIntegrationStatus s;
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("\"status\"", "an object");
  if (kube::Error err = internal::ReadString(j, "applicationVersion", &s.ApplicationVersion)) return err;
  // A null needs no test here, because ConditionsFromJSON takes it as the empty list.
  if (auto it = j.find("applicationConditions"); it != j.end()) {
    kube::Result<Conditions> c = ConditionsFromJSON(*it);
    // Puts the key in front of the error, which already names the failing element of the array.
    if (!c.ok()) return kube::Errorf("\"applicationConditions\": %w", c.error());
    s.ApplicationConditions = std::move(*c);
  }
  return s;
}

ExtensionIntegration ExtensionIntegration::New(std::string_view ns, std::string_view name) {
  ExtensionIntegration e;
  e.SetGroupVersionKind(ExtensionIntegrationGVK());
  // An empty namespace is stored as "" rather than left out; GetNamespace gives the same answer
  // for both.
  e.ObjectMeta["namespace"] = std::string(ns);
  e.ObjectMeta["name"] = std::string(name);
  return e;
}

nlohmann::json ExtensionIntegration::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!APIVersion.empty()) j["apiVersion"] = APIVersion;
  if (!Kind.empty()) j["kind"] = Kind;
  if (!isEmptyJSON(ObjectMeta)) j["metadata"] = ObjectMeta;
  // Spec and status are written even when they have no content, so a new object carries "spec":{}
  // and "status":{}.
  j["spec"] = Spec.ToJSON();
  j["status"] = Status.ToJSON();
  return j;
}

kube::Result<ExtensionIntegration> ExtensionIntegration::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return internal::TypeError("ExtensionIntegration", "an object");
  ExtensionIntegration e;
  kube::Error err;
  // apiVersion and kind are taken as they come: they are not compared with the values New sets.
  if ((err = internal::ReadString(j, "apiVersion", &e.APIVersion))) return err;
  if ((err = internal::ReadString(j, "kind", &e.Kind))) return err;
  if ((err = readObject(j, "metadata", &e.ObjectMeta))) return err;
  // A null spec goes through FromJSON and gives the default one, the same as a missing spec; the
  // status below works alike.
  if (auto it = j.find("spec"); it != j.end()) {
    kube::Result<ExtensionIntegrationSpec> s = ExtensionIntegrationSpec::FromJSON(*it);
    if (!s.ok()) return s.error();
    e.Spec = *s;
  }
  if (auto it = j.find("status"); it != j.end()) {
    kube::Result<ExtensionIntegrationStatus> s = ExtensionIntegrationStatus::FromJSON(*it);
    if (!s.ok()) return s.error();
    e.Status = std::move(*s);
  }
  return e;
}

void ExtensionIntegration::SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
  APIVersion = gvk.APIVersion();
  Kind = gvk.kind;
}

std::string ExtensionIntegration::GetName() const { return metaString(ObjectMeta, "name"); }
std::string ExtensionIntegration::GetNamespace() const { return metaString(ObjectMeta, "namespace"); }

nlohmann::json ExtensionIntegrationList::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!APIVersion.empty()) j["apiVersion"] = APIVersion;
  if (!Kind.empty()) j["kind"] = Kind;
  if (!isEmptyJSON(ListMeta)) j["metadata"] = ListMeta;
  // Starts as an array, so a list without items is written as [] and not as null.
  nlohmann::json items = nlohmann::json::array();
  for (const ExtensionIntegration& e : Items) items.push_back(e.ToJSON());
  j["items"] = std::move(items);
  return j;
}

kube::Result<ExtensionIntegrationList> ExtensionIntegrationList::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return internal::TypeError("ExtensionIntegrationList", "an object");
  ExtensionIntegrationList l;
  kube::Error err;
  if ((err = internal::ReadString(j, "apiVersion", &l.APIVersion))) return err;
  if ((err = internal::ReadString(j, "kind", &l.Kind))) return err;
  if ((err = readObject(j, "metadata", &l.ListMeta))) return err;
  auto it = j.find("items");
  if (it == j.end() || it->is_null()) return l;
  if (!it->is_array()) return internal::TypeError("\"items\"", "an array");
  for (size_t i = 0; i < it->size(); ++i) {
    kube::Result<ExtensionIntegration> e = ExtensionIntegration::FromJSON((*it)[i]);
    // One bad item fails the whole list. The index counts from zero, so an error in the third item
    // begins with "item 2:".
    if (!e.ok()) return kube::Errorf("item %d: %w", i, e.error());
    l.Items.push_back(std::move(*e));
  }
  return l;
}

std::string ExtensionIntegrationList::GetContinue() const { return metaString(ListMeta, "continue"); }
std::string ExtensionIntegrationList::GetResourceVersion() const { return metaString(ListMeta, "resourceVersion"); }
std::string ExtensionIntegrationList::GetSelfLink() const { return metaString(ListMeta, "selfLink"); }
int64_t ExtensionIntegrationList::GetRemainingItemCount() const {
  auto it = ListMeta.find("remainingItemCount");
  // A count written as a fraction, such as 3.0, is not an integer to the JSON library and gives 0.
  // As a missing count gives 0 too, that result does not prove that nothing remains.
  if (it == ListMeta.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace warden::clusters
