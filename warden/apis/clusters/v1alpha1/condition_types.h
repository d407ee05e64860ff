// The condition record of ExtensionIntegration objects: one aspect of an
// extension's state (a type, a status, a severity, a reason, a message and the
// time of its last change), the list kind Conditions, and the predicates that
// read a condition that may be absent.
//
// Plain values: copies share nothing (the DeepCopy operations exist for
// callers that speak in those terms). Not synchronised.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"
#include "kube/core/time.h"

namespace warden::clusters {

// What a condition is about: "Ready", "Healthy", "Gatekeeper Readiness", ...
using ConditionType = std::string;
// How much a condition weighs; see the constants below.
using ConditionSeverity = std::string;

// Kubernetes condition statuses.
inline constexpr const char* kConditionTrue = "True";
inline constexpr const char* kConditionFalse = "False";
inline constexpr const char* kConditionUnknown = "Unknown";

// Severities. The empty severity is the error severity: the condition is one
// on which health and readiness depend.
inline constexpr const char* kConditionSeverityError = "";
inline constexpr const char* kConditionSeverityWarning = "Warning";
inline constexpr const char* kConditionSeverityInfo = "Info";

struct Condition {
  ConditionType Type;              // "type"
  std::string Status;              // "status": "True", "False" or "Unknown"
  ConditionSeverity Severity;      // "severity", left out when empty
  kube::Time LastTransitionTime;   // "lastTransitionTime", null when zero
  std::string Reason;              // "reason", left out when empty
  std::string Message;             // "message", left out when empty

  // The JSON form (kube::Json keeps keys sorted).
  nlohmann::json ToJSON() const;
  // Reads the JSON form. Missing keys and null values leave fields empty (a
  // condition without "severity" has the error severity); unknown keys are
  // ignored; a value of the wrong type, or a time that does not parse, is an
  // error naming the key.
  static kube::Result<Condition> FromJSON(const nlohmann::json& j);

  void DeepCopyInto(Condition* out) const { *out = *this; }
  Condition DeepCopy() const { return *this; }

  bool operator==(const Condition&) const = default;
};

// A list of conditions, in the order stored.
using Conditions = std::vector<Condition>;

// The list as a JSON array (an empty list gives []).
nlohmann::json ConditionsToJSON(const Conditions& conditions);
// Reads a JSON array of conditions; null is the empty list. Errors name the
// failing element.
kube::Result<Conditions> ConditionsFromJSON(const nlohmann::json& j);
void DeepCopyInto(const Conditions& in, Conditions* out);
Conditions DeepCopy(const Conditions& in);

// Predicates over a condition that may be absent (null). Comparisons are
// exact and case-sensitive: a status "true" is neither true, false nor
// unknown.
bool IsTrue(const Condition* c);      // absent: false
bool IsFalse(const Condition* c);     // absent: false
bool IsUnknown(const Condition* c);   // absent: true
bool IsError(const Condition* c);     // absent: false; present: empty severity
bool IsWarning(const Condition* c);   // absent: false
bool IsInfo(const Condition* c);      // absent: false
std::string GetReason(const Condition* c);   // absent: ""
std::string GetMessage(const Condition* c);  // absent: ""

}  // namespace warden::clusters
