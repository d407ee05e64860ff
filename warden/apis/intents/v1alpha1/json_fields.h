// Field readers and the shared object shape of the intents group's records.
//
// The readers each take one optional member of a JSON object into a field,
// leaving the field as it is when the member is missing or null, and fail
// with a decoding error naming the member when its value has the wrong type.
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
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/error.h"
#include "kube/core/format.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/time.h"

namespace warden::intents {

// A copy of `*in` owned by the caller; null for a null `in`.
template <typename T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in == nullptr ? nullptr : std::make_unique<T>(in->DeepCopy());
}

namespace internal {

// `what` must be `expected` ("an object", "a string", ...).
kube::Error TypeError(std::string_view what, std::string_view expected);

kube::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out);
kube::Error ReadInt64(const nlohmann::json& obj, const char* key, int64_t* out);
// An RFC 3339 text; "" or null reads as the zero time.
kube::Error ReadTime(const nlohmann::json& obj, const char* key, kube::Time* out);
// An object whose members are all strings.
kube::Error ReadStringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>* out);
// An object member; missing or null gives {}.
kube::Error ReadObject(const nlohmann::json& obj, const char* key, nlohmann::json* out);

bool IsEmptyJSON(const nlohmann::json& j);
// The string member `key` of `meta`; "" when missing or not a string.
std::string MetaString(const nlohmann::json& meta, const char* key);
int64_t MetaInt(const nlohmann::json& meta, const char* key);

// Decodes "items" of a list document with `decode`; errors name the item.
template <typename T, typename F>
kube::Error ReadItems(const nlohmann::json& j, F decode, std::vector<T>* out) {
  auto it = j.find("items");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError("\"items\"", "an array");
  for (size_t i = 0; i < it->size(); ++i) {
    kube::Result<T> item = decode((*it)[i]);
    if (!item.ok()) return kube::Errorf("item %d: %w", i, item.error());
    out->push_back(std::move(*item));
  }
  return {};
}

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
