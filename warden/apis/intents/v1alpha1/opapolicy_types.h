// OpaPolicy: the platform's policy intent. The set of OpaPolicy objects
// decides whether Gatekeeper is installed, and each object's policy text (a
// JSON document shaped like a Gatekeeper constraint) names the kinds the
// validating webhook covers. The operator only reads these objects.
//
// Plain values: copies share nothing. Not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"
#include "warden/apis/intents/v1alpha1/condition_types.h"
#include "warden/apis/intents/v1alpha1/json_fields.h"

namespace warden::intents {

// The state the platform computes for a policy; the operator never reads it.
using OpaPolicyState = std::string;
inline constexpr const char* kOpaPolicyStatePending = "Pending";
inline constexpr const char* kOpaPolicyStateEnforced = "Enforced";
inline constexpr const char* kOpaPolicyStateFailed = "Failed";

struct OpaPolicySpec {
  // The policy, a JSON document held as text; "policy", left out when empty.
  std::string Policy;

  nlohmann::json ToJSON() const;
  static kube::Result<OpaPolicySpec> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(OpaPolicySpec* out) const { *out = *this; }
  OpaPolicySpec DeepCopy() const { return *this; }
  bool operator==(const OpaPolicySpec&) const = default;
};

struct OpaPolicyStatus {
  std::vector<Condition> Conditions;  // "conditions", left out when empty
  OpaPolicyState ComputedState;       // "computedState", left out when empty
  int64_t ObservedGeneration = 0;     // "observedGeneration", left out when zero

  nlohmann::json ToJSON() const;
  static kube::Result<OpaPolicyStatus> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(OpaPolicyStatus* out) const { *out = *this; }
  OpaPolicyStatus DeepCopy() const { return *this; }
  bool operator==(const OpaPolicyStatus&) const = default;
};

struct OpaPolicy : TypedObject<OpaPolicy, OpaPolicySpec, OpaPolicyStatus> {
  static constexpr const char* kKind = "OpaPolicy";
};

using OpaPolicyList = TypedList<OpaPolicy>;

}  // namespace warden::intents
