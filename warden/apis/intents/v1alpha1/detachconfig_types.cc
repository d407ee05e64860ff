/*
 * Converts the DetachConfig spec and status records, and the entries of their lists, to and from
 * JSON. Each decoder fills a local record and returns it only after its last field has been read,
 * so a failure yields an error and no partial record. Lists go through readArray and arrayJSON,
 * which call the element type's own FromJSON and ToJSON.
 */
#include "warden/apis/intents/v1alpha1/detachconfig_types.h"

#include "kube/core/format.h"

namespace warden::intents {

namespace {

// Decodes the array member `key` with T::FromJSON; errors name the element.
template <typename T>
kube::Error readArray(const nlohmann::json& j, const char* key, std::vector<T>* out) {
  // A missing key or null leaves `*out` as it was; the callers here pass a field of a fresh
  // record, so it stays empty.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return internal::TypeError(kube::Quote(key), "an array");
  // Elements gather in a local vector so that a failure part-way leaves `*out` unchanged.
  std::vector<T> items;
  for (size_t i = 0; i < it->size(); ++i) {
    kube::Result<T> item = T::FromJSON((*it)[i]);
    // The index counts from zero: a bad third entry of "extensions" is reported with [2], followed
    // by the element's own error.
    if (!item.ok()) return kube::Errorf("%q[%d]: %w", key, i, item.error());
    // A null element decodes to an empty record and keeps its place, so [null, {"name": "a"}]
    // gives two items.
    items.push_back(std::move(*item));
  }
  *out = std::move(items);
  return {};
}

template <typename T>
nlohmann::json arrayJSON(const std::vector<T>& items) {
  // Starts as an explicit array because a default-constructed json is null, which an empty list
  // would otherwise return.
  nlohmann::json out = nlohmann::json::array();
  for (const T& item : items) out.push_back(item.ToJSON());
  return out;
}

}  // namespace

nlohmann::json Extension::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Name.empty()) j["name"] = Name;
  if (!Config.empty()) j["config"] = Config;
  return j;
}

kube::Result<Extension> Extension::FromJSON(const nlohmann::json& j) {
  Extension e;
  if (j.is_null()) return e;
  if (!j.is_object()) return internal::TypeError("extension", "an object");
  kube::Error err;
  // The assignment is the condition: an error that is set tests true and ends the decoding, so the
  // first bad field in reading order is the one reported.
  if ((err = internal::ReadString(j, "name", &e.Name))) return err;
  if ((err = internal::ReadStringMap(j, "config", &e.Config))) return err;
  return e;
}

nlohmann::json DetachConfigSpec::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!ClusterUID.empty()) j["clusterUID"] = ClusterUID;
  if (!Extensions.empty()) j["extensions"] = arrayJSON(Extensions);
  return j;
}

kube::Result<DetachConfigSpec> DetachConfigSpec::FromJSON(const nlohmann::json& j) {
  DetachConfigSpec s;
  // TypedObject passes on a "spec" that is present but null, and it reads here as an empty spec.
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("\"spec\"", "an object");
  kube::Error err;
  if ((err = internal::ReadString(j, "clusterUID", &s.ClusterUID))) return err;
  if ((err = readArray(j, "extensions", &s.Extensions))) return err;
  return s;
}

nlohmann::json ExtensionStatus::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Name.empty()) j["name"] = Name;
  if (!Status.empty()) j["status"] = Status;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

kube::Result<ExtensionStatus> ExtensionStatus::FromJSON(const nlohmann::json& j) {
  ExtensionStatus s;
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("extension status", "an object");
  kube::Error err;
  if ((err = internal::ReadString(j, "name", &s.Name))) return err;
  if ((err = internal::ReadString(j, "status", &s.Status))) return err;
  if ((err = internal::ReadString(j, "message", &s.Message))) return err;
  return s;
}

nlohmann::json DetachConfigStatus::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!ExtensionStatuses.empty()) j["extensionStatus"] = arrayJSON(ExtensionStatuses);
  return j;
}

kube::Result<DetachConfigStatus> DetachConfigStatus::FromJSON(const nlohmann::json& j) {
  DetachConfigStatus s;
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("\"status\"", "an object");
  // The key has to match the one ToJSON writes, or entries would be lost on reading back.
  if (kube::Error err = readArray(j, "extensionStatus", &s.ExtensionStatuses)) return err;
  return s;
}

}  // namespace warden::intents
