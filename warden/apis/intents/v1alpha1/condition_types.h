// The condition record of the intents group: one aspect of an intent's state,
// with the time it was last updated. Not the clusters group's condition: the
// time travels under "lastUpdateTime" and stands last.
//
// Plain values: copies share nothing. Not synchronised.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"
#include "kube/core/time.h"

namespace warden::intents {

using ConditionType = std::string;
using ConditionStatus = std::string;
using ConditionSeverity = std::string;

struct Condition {
  ConditionType Type;          // "type", always written
  ConditionStatus Status;      // "status", always written
  ConditionSeverity Severity;  // "severity", left out when empty
  std::string Reason;          // "reason", left out when empty
  std::string Message;         // "message", left out when empty
  kube::Time LastUpdateTime;   // "lastUpdateTime", always written, null when zero

  nlohmann::json ToJSON() const;
  // Reads the JSON form; missing keys and nulls leave fields empty, unknown
  // keys are ignored, a value of the wrong type is an error naming the key.
  static kube::Result<Condition> FromJSON(const nlohmann::json& j);

  void DeepCopyInto(Condition* out) const { *out = *this; }
  Condition DeepCopy() const { return *this; }
  bool operator==(const Condition&) const = default;
};

// A JSON array of conditions; null is the empty list. Errors name the element.
kube::Result<std::vector<Condition>> ConditionsFromJSON(const nlohmann::json& j);
nlohmann::json ConditionsToJSON(const std::vector<Condition>& conditions);

}  // namespace warden::intents
