// Names shared by the runtime's parts: an object's namespace and name, and
// the reconcile Request that carries it.
//
// Plain values; safe to copy between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace ctrl {

struct NamespacedName {
  static constexpr const char* kTypeName = "types.NamespacedName";

  std::string namespace_;  // "" for cluster-scoped objects
  std::string name;

  // "namespace/name"; "/name" for a cluster-scoped object.
  std::string String() const { return namespace_ + "/" + name; }
  // {"name":..., "namespace":...}, the form log records carry.
  nlohmann::json ToLog() const { return {{"name", name}, {"namespace", namespace_}}; }

  auto operator<=>(const NamespacedName&) const = default;
};

struct NamespacedNameHash {
  size_t operator()(const NamespacedName& n) const noexcept;
};

// A reconcile request: the namespace and name of the object to reconcile
// (or any fixed name a mapping chose). Equal requests are one work item.
using Request = NamespacedName;
using RequestHash = NamespacedNameHash;

}  // namespace ctrl
