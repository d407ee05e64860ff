/*
 * Converts a policy's spec and status to and from JSON. Writing drops empty fields and reading
 * leaves absent ones at their defaults, so an empty string or a zero generation survives a round
 * trip although its key is not written. Decoding fills a local value and returns either that or
 * the first error, so a caller does not see a half-filled result.
 */
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"

#include "kube/core/format.h"

namespace warden::intents {

nlohmann::json OpaPolicySpec::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Policy.empty()) j["policy"] = Policy;
  return j;
}

kube::Result<OpaPolicySpec> OpaPolicySpec::FromJSON(const nlohmann::json& j) {
  OpaPolicySpec s;
  // A null spec reads as an empty one, while a value such as "x" or [] fails the object check
  // below.
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("\"spec\"", "an object");
  if (kube::Error err = internal::ReadString(j, "policy", &s.Policy)) return err;
  return s;
}

nlohmann::json OpaPolicyStatus::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Conditions.empty()) j["conditions"] = ConditionsToJSON(Conditions);
  if (!ComputedState.empty()) j["computedState"] = ComputedState;
  if (ObservedGeneration != 0) j["observedGeneration"] = ObservedGeneration;
  return j;
}

kube::Result<OpaPolicyStatus> OpaPolicyStatus::FromJSON(const nlohmann::json& j) {
  OpaPolicyStatus s;
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::TypeError("\"status\"", "an object");
  if (auto it = j.find("conditions"); it != j.end()) {
    kube::Result<std::vector<Condition>> c = ConditionsFromJSON(*it);
    if (!c.ok()) return c.error();
    s.Conditions = std::move(*c);
  }
  kube::Error err;
  if ((err = internal::ReadString(j, "computedState", &s.ComputedState))) return err;
  if ((err = internal::ReadInt64(j, "observedGeneration", &s.ObservedGeneration))) return err;
  return s;
}

}  // namespace warden::intents
