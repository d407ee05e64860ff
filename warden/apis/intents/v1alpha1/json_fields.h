// The shared object shape of the intents group's records.
//
// TypedObject and TypedList give every kind of the group its common shape:
// type information, metadata carried as the JSON the server sent (so reading
// and writing back keeps every metadata field), a spec and a status record,
// and the list of such objects. Spec and status types provide ToJSON and a
// static FromJSON. Plain values: copies share nothing. Not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/format.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/time.h"
#include "warden/apis/json_fields.h"

namespace warden::intents {

// A copy of `*in` owned by the caller; null for a null `in`.
template <typename T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in == nullptr ? nullptr : std::make_unique<T>(in->DeepCopy());
}

// The field readers (warden/apis/json_fields.h), under the names this
// group's decoders use.
namespace internal {
using apis::IsEmptyJSON;
using apis::MetaInt;
using apis::MetaString;
using apis::ReadInt64;
using apis::ReadItems;
using apis::ReadObject;
using apis::ReadString;
using apis::ReadStringMap;
using apis::ReadTime;
using apis::TypeError;
}  // namespace internal

// The common shape of a kind: `Self` is the kind's record (named after the
// kind, with `static constexpr const char* kKind`), `Spec` and `Status` its
// records.
template <typename Self, typename SpecT, typename StatusT>
struct TypedObject {
  std::string APIVersion;  // "apiVersion", left out when empty
  std::string Kind;        // "kind", left out when empty
  // The object metadata as JSON; "metadata", left out when empty.
  nlohmann::json ObjectMeta = nlohmann::json::object();
  SpecT Spec;      // "spec", always written
  StatusT Status;  // "status", always written

  nlohmann::json ToJSON() const {
    nlohmann::json j = nlohmann::json::object();
    if (!APIVersion.empty()) j["apiVersion"] = APIVersion;
    if (!Kind.empty()) j["kind"] = Kind;
    if (!internal::IsEmptyJSON(ObjectMeta)) j["metadata"] = ObjectMeta;
    j["spec"] = Spec.ToJSON();
    j["status"] = Status.ToJSON();
    return j;
  }

  // Reads the kind's JSON. Unknown keys are ignored; a member of the wrong
  // type is an error naming it.
  static kube::Result<Self> FromJSON(const nlohmann::json& j) {
    if (!j.is_object()) return internal::TypeError(Self::kKind, "an object");
    Self s;
    kube::Error err;
    if ((err = internal::ReadString(j, "apiVersion", &s.APIVersion))) return err;
    if ((err = internal::ReadString(j, "kind", &s.Kind))) return err;
    if ((err = internal::ReadObject(j, "metadata", &s.ObjectMeta))) return err;
    if (auto it = j.find("spec"); it != j.end()) {
      kube::Result<SpecT> spec = SpecT::FromJSON(*it);
      if (!spec.ok()) return spec.error();
      s.Spec = std::move(*spec);
    }
    if (auto it = j.find("status"); it != j.end()) {
      kube::Result<StatusT> status = StatusT::FromJSON(*it);
      if (!status.ok()) return status.error();
      s.Status = std::move(*status);
    }
    return s;
  }

  // The untyped form, with every metadata accessor of kube::Object.
  kube::Object ToObject() const { return kube::Object(ToJSON()); }
  static kube::Result<Self> FromObject(const kube::Object& o) { return FromJSON(o.json()); }

  kube::GroupVersionKind GetObjectKind() const { return kube::GroupVersionKind::From(APIVersion, Kind); }
  void SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
    APIVersion = gvk.APIVersion();
    Kind = gvk.kind;
  }
  std::string GetName() const { return internal::MetaString(ObjectMeta, "name"); }
  std::string GetNamespace() const { return internal::MetaString(ObjectMeta, "namespace"); }

  void DeepCopyInto(Self* out) const { *out = static_cast<const Self&>(*this); }
  Self DeepCopy() const { return static_cast<const Self&>(*this); }
  kube::Object DeepCopyObject() const { return ToObject(); }
  bool operator==(const TypedObject&) const = default;
};

// The list kind of `T`.
template <typename T>
struct TypedList {
  std::string APIVersion;  // "apiVersion", left out when empty
  std::string Kind;        // "kind", left out when empty
  // The list metadata as JSON; "metadata", left out when empty.
  nlohmann::json ListMeta = nlohmann::json::object();
  std::vector<T> Items;  // "items", always written

  nlohmann::json ToJSON() const {
    nlohmann::json j = nlohmann::json::object();
    if (!APIVersion.empty()) j["apiVersion"] = APIVersion;
    if (!Kind.empty()) j["kind"] = Kind;
    if (!internal::IsEmptyJSON(ListMeta)) j["metadata"] = ListMeta;
    nlohmann::json items = nlohmann::json::array();
    for (const T& item : Items) items.push_back(item.ToJSON());
    j["items"] = std::move(items);
    return j;
  }

  static kube::Result<TypedList> FromJSON(const nlohmann::json& j) {
    if (!j.is_object()) return internal::TypeError(std::string(T::kKind) + "List", "an object");
    TypedList l;
    kube::Error err;
    if ((err = internal::ReadString(j, "apiVersion", &l.APIVersion))) return err;
    if ((err = internal::ReadString(j, "kind", &l.Kind))) return err;
    if ((err = internal::ReadObject(j, "metadata", &l.ListMeta))) return err;
    if ((err = internal::ReadItems<T>(j, [](const nlohmann::json& item) { return T::FromJSON(item); }, &l.Items))) {
      return err;
    }
    return l;
  }

  // The standard list accessors; empty or 0 when unset.
  std::string GetContinue() const { return internal::MetaString(ListMeta, "continue"); }
  int64_t GetRemainingItemCount() const { return internal::MetaInt(ListMeta, "remainingItemCount"); }
  std::string GetResourceVersion() const { return internal::MetaString(ListMeta, "resourceVersion"); }
  std::string GetSelfLink() const { return internal::MetaString(ListMeta, "selfLink"); }

  void DeepCopyInto(TypedList* out) const { *out = *this; }
  TypedList DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const { return kube::Object(ToJSON()); }
  bool operator==(const TypedList&) const = default;
};

}  // namespace warden::intents
