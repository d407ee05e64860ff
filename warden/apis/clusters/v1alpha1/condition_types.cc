/*
 * Converts conditions to and from JSON, one at a time or as a list, and answers questions about a
 * condition that may be absent. The list functions call the single-condition ones for each element
 * and keep the order. Reading stops at the first error and passes it up with the element's index
 * in front, so a caller gets either a complete list or an error.
 */
#include "warden/apis/clusters/v1alpha1/condition_types.h"

#include "kube/core/format.h"
#include "warden/apis/clusters/v1alpha1/json_fields.h"

namespace warden::clusters {

// "type", "status" and "lastTransitionTime" are written even when empty; the other keys appear
// only when they have text.
nlohmann::json Condition::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = Type;
  j["status"] = Status;
  if (!Severity.empty()) j["severity"] = Severity;
  j["lastTransitionTime"] = LastTransitionTime.ToJSON();
  if (!Reason.empty()) j["reason"] = Reason;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

kube::Result<Condition> Condition::FromJSON(const nlohmann::json& j) {
  // Null is let through here and gives an empty condition below; a string, number or array is
  // refused.
  if (!j.is_object() && !j.is_null()) return internal::TypeError("condition", "an object");
  Condition c;
  if (j.is_null()) return c;
  // An error converts to true, so each step returns at once. With several bad keys, the one read
  // first is reported.
  kube::Error err;
  if ((err = internal::ReadString(j, "type", &c.Type))) return err;
  if ((err = internal::ReadString(j, "status", &c.Status))) return err;
  if ((err = internal::ReadString(j, "severity", &c.Severity))) return err;
  if ((err = internal::ReadTime(j, "lastTransitionTime", &c.LastTransitionTime))) return err;
  if ((err = internal::ReadString(j, "reason", &c.Reason))) return err;
  if ((err = internal::ReadString(j, "message", &c.Message))) return err;
  return c;
}

nlohmann::json ConditionsToJSON(const Conditions& conditions) {
  nlohmann::json out = nlohmann::json::array();
  for (const Condition& c : conditions) out.push_back(c.ToJSON());
  return out;
}

kube::Result<Conditions> ConditionsFromJSON(const nlohmann::json& j) {
  Conditions out;
  if (j.is_null()) return out;
  if (!j.is_array()) return internal::TypeError("conditions", "an array");
  for (size_t i = 0; i < j.size(); ++i) {
    kube::Result<Condition> c = Condition::FromJSON(j[i]);
    if (!c.ok()) return kube::Errorf("condition %d: %w", i, c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

void DeepCopyInto(const Conditions& in, Conditions* out) { *out = in; }
Conditions DeepCopy(const Conditions& in) { return in; }

bool IsTrue(const Condition* c) { return c != nullptr && c->Status == kConditionTrue; }
bool IsFalse(const Condition* c) { return c != nullptr && c->Status == kConditionFalse; }
// Absence counts as unknown, so for a null pointer this is the only predicate that holds.
bool IsUnknown(const Condition* c) { return c == nullptr || c->Status == kConditionUnknown; }
// Looks at the severity alone: a condition with status "True" and no severity also counts.
bool IsError(const Condition* c) { return c != nullptr && c->Severity.empty(); }
bool IsWarning(const Condition* c) { return c != nullptr && c->Severity == kConditionSeverityWarning; }
bool IsInfo(const Condition* c) { return c != nullptr && c->Severity == kConditionSeverityInfo; }
std::string GetReason(const Condition* c) { return c == nullptr ? std::string() : c->Reason; }
std::string GetMessage(const Condition* c) { return c == nullptr ? std::string() : c->Message; }

}  // namespace warden::clusters
