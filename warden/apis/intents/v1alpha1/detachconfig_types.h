// DetachConfig: the platform's request that extensions let go of the cluster.
// Its "spec" field lists the extensions asked to detach; its status holds one entry
// per extension that has reported, under "extensionStatus" (singular,
// although it holds a list). The operator reads these objects and writes its
// own status entry.
//
// Plain values: copies share nothing. Not synchronised.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"
#include "warden/apis/intents/v1alpha1/json_fields.h"

namespace warden::intents {

// Progress of one extension's detach.
using DetachStatus = std::string;
inline constexpr const char* kDetachStatusUnspecified = "Unspecified";
inline constexpr const char* kDetachStatusSucceeded = "Succeeded";
inline constexpr const char* kDetachStatusFailed = "Failed";

struct Extension {
  std::string Name;                           // "name", left out when empty
  std::map<std::string, std::string> Config;  // "config", left out when empty

  nlohmann::json ToJSON() const;
  static kube::Result<Extension> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(Extension* out) const { *out = *this; }
  Extension DeepCopy() const { return *this; }
  bool operator==(const Extension&) const = default;
};

struct DetachConfigSpec {
  std::string ClusterUID;             // "clusterUID", left out when empty
  std::vector<Extension> Extensions;  // "extensions", left out when empty

  nlohmann::json ToJSON() const;
  static kube::Result<DetachConfigSpec> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(DetachConfigSpec* out) const { *out = *this; }
  DetachConfigSpec DeepCopy() const { return *this; }
  bool operator==(const DetachConfigSpec&) const = default;
};

struct ExtensionStatus {
  std::string Name;      // "name", left out when empty
  DetachStatus Status;   // "status", left out when empty
  std::string Message;   // "message", left out when empty

  nlohmann::json ToJSON() const;
  static kube::Result<ExtensionStatus> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(ExtensionStatus* out) const { *out = *this; }
  ExtensionStatus DeepCopy() const { return *this; }
  bool operator==(const ExtensionStatus&) const = default;
};

struct DetachConfigStatus {
  // "extensionStatus", left out when empty. Entries under any other key are
  // not recognised.
  std::vector<ExtensionStatus> ExtensionStatuses;

  nlohmann::json ToJSON() const;
  static kube::Result<DetachConfigStatus> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(DetachConfigStatus* out) const { *out = *this; }
  DetachConfigStatus DeepCopy() const { return *this; }
  bool operator==(const DetachConfigStatus&) const = default;
};

struct DetachConfig : TypedObject<DetachConfig, DetachConfigSpec, DetachConfigStatus> {
  static constexpr const char* kKind = "DetachConfig";
};

using DetachConfigList = TypedList<DetachConfig>;

}  // namespace warden::intents
