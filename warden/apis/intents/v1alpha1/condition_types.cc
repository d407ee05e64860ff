/*
 * Converts intent conditions between records and JSON, singly and as arrays. The array functions
 * call the single-record ones for each element and keep the order; reading stops at the first bad
 * element and returns no partial list.
 */
#include "warden/apis/intents/v1alpha1/condition_types.h"

#include "kube/core/format.h"
#include "warden/apis/intents/v1alpha1/json_fields.h"

namespace warden::intents {

nlohmann::json Condition::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = Type;
  j["status"] = Status;
  // Leaving out an empty text loses nothing, since a missing key reads back as an empty field.
  if (!Severity.empty()) j["severity"] = Severity;
  if (!Reason.empty()) j["reason"] = Reason;
  if (!Message.empty()) j["message"] = Message;
  j["lastUpdateTime"] = LastUpdateTime.ToJSON();
  return j;
}

kube::Result<Condition> Condition::FromJSON(const nlohmann::json& j) {
  Condition c;
  // A null element therefore becomes an empty condition and keeps its place in the array, so later
  // indexes do not shift.
  if (j.is_null()) return c;
  if (!j.is_object()) return internal::TypeError("condition", "an object");
  kube::Error err;
  if ((err = internal::ReadString(j, "type", &c.Type))) return err;
  if ((err = internal::ReadString(j, "status", &c.Status))) return err;
  if ((err = internal::ReadString(j, "severity", &c.Severity))) return err;
  if ((err = internal::ReadString(j, "reason", &c.Reason))) return err;
  if ((err = internal::ReadString(j, "message", &c.Message))) return err;
  if ((err = internal::ReadTime(j, "lastUpdateTime", &c.LastUpdateTime))) return err;
  return c;
}

kube::Result<std::vector<Condition>> ConditionsFromJSON(const nlohmann::json& j) {
  std::vector<Condition> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return internal::TypeError("\"conditions\"", "an array");
  for (size_t i = 0; i < j.size(); ++i) {
    kube::Result<Condition> c = Condition::FromJSON(j[i]);
    // The index starts at 0: a bad second element is reported as "condition 1", with the element's
    // own error wrapped as the cause.
    if (!c.ok()) return kube::Errorf("condition %d: %w", i, c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

nlohmann::json ConditionsToJSON(const std::vector<Condition>& conditions) {
  nlohmann::json out = nlohmann::json::array();
  for (const Condition& c : conditions) out.push_back(c.ToJSON());
  return out;
}

}  // namespace warden::intents
