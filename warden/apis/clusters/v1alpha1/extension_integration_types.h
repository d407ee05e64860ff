// The ExtensionIntegration kind of the group clusters.zarn.halden.io/v1alpha1:
// the object through which the platform learns how one of its extensions is
// doing. The platform owns the object and its spec; the extension reports an
// application version and its conditions in the status.
//
// The records convert to and from the kind's JSON (and kube::Object, through
// which the client reads and writes them). Metadata is carried as the JSON
// the server sent, so reading and writing back keeps every metadata field.
// Plain values: copies share nothing. Not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/object.h"
#include "kube/core/result.h"
#include "warden/apis/clusters/v1alpha1/condition_types.h"

namespace warden::clusters {

// Set by the platform; the operator neither reads nor changes them.
using ExtensionHealth = int32_t;
using ExtensionState = int32_t;

struct ExtensionIntegrationSpec {
  clusters::ExtensionHealth ExtensionHealth = 0;  // "extensionHealth", left out when zero
  clusters::ExtensionState ExtensionState = 0;  // "extensionState", left out when zero

  nlohmann::json ToJSON() const;
  static kube::Result<ExtensionIntegrationSpec> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(ExtensionIntegrationSpec* out) const { *out = *this; }
  ExtensionIntegrationSpec DeepCopy() const { return *this; }
  bool operator==(const ExtensionIntegrationSpec&) const = default;
};

struct ExtensionIntegrationStatus {
  // Version of the application the extension manages; "applicationVersion",
  // left out when empty.
  std::string ApplicationVersion;
  // "applicationConditions", left out when empty.
  Conditions ApplicationConditions;

  // An empty status is written as {}.
  nlohmann::json ToJSON() const;
  static kube::Result<ExtensionIntegrationStatus> FromJSON(const nlohmann::json& j);
  void DeepCopyInto(ExtensionIntegrationStatus* out) const { *out = *this; }
  ExtensionIntegrationStatus DeepCopy() const { return *this; }
  bool operator==(const ExtensionIntegrationStatus&) const = default;
};

struct ExtensionIntegration {
  std::string APIVersion;  // "apiVersion", left out when empty
  std::string Kind;        // "kind", left out when empty
  // The object metadata as JSON; "metadata", left out when empty.
  nlohmann::json ObjectMeta = nlohmann::json::object();
  ExtensionIntegrationSpec Spec;      // "spec", always written
  ExtensionIntegrationStatus Status;  // "status", always written

  // A new object of this kind named `name` in `ns`, carrying its apiVersion
  // and kind.
  static ExtensionIntegration New(std::string_view ns, std::string_view name);

  nlohmann::json ToJSON() const;
  // Reads the kind's JSON. Unknown keys are ignored; a member of the wrong
  // type is an error naming it.
  static kube::Result<ExtensionIntegration> FromJSON(const nlohmann::json& j);
  // The untyped form, with every metadata accessor of kube::Object.
  kube::Object ToObject() const { return kube::Object(ToJSON()); }
  static kube::Result<ExtensionIntegration> FromObject(const kube::Object& o) { return FromJSON(o.json()); }

  kube::GroupVersionKind GetObjectKind() const { return kube::GroupVersionKind::From(APIVersion, Kind); }
  void SetGroupVersionKind(const kube::GroupVersionKind& gvk);
  std::string GetName() const;
  std::string GetNamespace() const;

  void DeepCopyInto(ExtensionIntegration* out) const { *out = *this; }
  ExtensionIntegration DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const { return ToObject(); }
  bool operator==(const ExtensionIntegration&) const = default;
};

struct ExtensionIntegrationList {
  std::string APIVersion;  // "apiVersion", left out when empty
  std::string Kind;        // "kind", left out when empty
  // The list metadata as JSON; "metadata", left out when empty.
  nlohmann::json ListMeta = nlohmann::json::object();
  std::vector<ExtensionIntegration> Items;  // "items", always written

  nlohmann::json ToJSON() const;
  static kube::Result<ExtensionIntegrationList> FromJSON(const nlohmann::json& j);

  // The standard list accessors; empty or 0 when unset.
  std::string GetContinue() const;
  int64_t GetRemainingItemCount() const;
  std::string GetResourceVersion() const;
  std::string GetSelfLink() const;

  void DeepCopyInto(ExtensionIntegrationList* out) const { *out = *this; }
  ExtensionIntegrationList DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const { return kube::Object(ToJSON()); }
  bool operator==(const ExtensionIntegrationList&) const = default;
};

}  // namespace warden::clusters
