// The intents group's other kinds: the platform's access bindings, roles,
// quotas, policies, managed namespaces and secrets, packages, sources and
// releases, delivery switches, backups, inspections, log uploads, settings,
// synchronisation, remote actions and counters. The operator registers them
// so that the shared scheme knows the whole group but never reads or writes
// them, so one record, Intent, carries any of them: its spec and status are
// kept as the JSON objects they are, and any object of the platform decodes.
//
// Plain values: copies share nothing. Not synchronised.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"
#include "warden/apis/intents/v1alpha1/json_fields.h"

namespace warden::intents {

// A spec or status record held as its JSON object ({} when absent).
struct RawRecord {
  nlohmann::json Fields = nlohmann::json::object();

  nlohmann::json ToJSON() const { return Fields; }
  // Any JSON object; null reads as {}. Anything else is an error.
  static kube::Result<RawRecord> FromJSON(const nlohmann::json& j);
  bool operator==(const RawRecord&) const = default;
};

// An object of any of the other kinds; Kind tells which.
struct Intent : TypedObject<Intent, RawRecord, RawRecord> {
  static constexpr const char* kKind = "Intent";
};

using IntentList = TypedList<Intent>;

// The other kinds' names, in registration order (each also has its list kind).
inline constexpr std::array<const char*, 30> kOtherIntentKinds = {
    "ClusterAccessBinding", "NamespaceAccessBinding", "CustomRole",         "ClusterCustomRole",
    "NamespaceQuota",       "NetworkSecurityPolicy",  "ImagePolicy",        "GenericPolicy",
    "DefinedPolicy",        "ManagedNamespace",       "ManagedSecret",      "SecretExport",
    "PackageRepository",    "PackageInstall",         "HelmSource",         "HelmRelease",
    "GitSource",            "GitRelease",             "KustomizeSource",    "KustomizeRelease",
    "ContinuousDelivery",   "Backup",                 "BackupAction",       "Inspection",
    "InspectionSchedule",   "LogUpload",              "Setting",            "ResourceSync",
    "RemoteResourceAction", "Counter",
};

// Phases the platform reports for backups, as the integer it stores.
using BackupPhase = int32_t;

}  // namespace warden::intents
