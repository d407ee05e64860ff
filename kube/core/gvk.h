// Group, version, kind and resource names of the Kubernetes API.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace kube {

struct GroupVersion {
  std::string group;
  std::string version;

  // "apps/v1", or "v1" for the core group.
  std::string String() const;
  // Reads an apiVersion text: "v1" is the core group, "apps/v1" group apps.
  // A text with more than one slash gives an empty version.
  static GroupVersion Parse(std::string_view api_version);
  bool Empty() const { return group.empty() && version.empty(); }
  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  static constexpr const char* kTypeName = "schema.GroupVersionKind";
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GV() const { return {group, version}; }
  std::string APIVersion() const { return GV().String(); }
  // "apps/v1, Kind=Deployment"
  std::string String() const;
  // schema.GroupVersionKind{Group:"apps", Version:"v1", Kind:"Deployment"}
  std::string GoString() const;
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  static GroupVersionKind From(std::string_view api_version, std::string_view kind);
  auto operator<=>(const GroupVersionKind&) const = default;

  // The kind of a list of this kind: Deployment -> DeploymentList.
  GroupVersionKind ListGVK() const { return {group, version, kind + "List"}; }
  // Whether this names a list: a kind that ends in "List" after a name of
  // its own.
  bool IsList() const;
  // The kind of the items of a list kind: DeploymentList -> Deployment.
  // Unchanged for a kind that is no list.
  GroupVersionKind ItemGVK() const;
};

struct GroupVersionResource {
  static constexpr const char* kTypeName = "schema.GroupVersionResource";
  std::string group;
  std::string version;
  std::string resource;

  // "apps/v1, Resource=deployments"
  std::string String() const;
  auto operator<=>(const GroupVersionResource&) const = default;
};

struct GroupResource {
  std::string group;
  std::string resource;
  // "deployments.apps", or "pods" for the core group.
  std::string String() const;
  auto operator<=>(const GroupResource&) const = default;
};

struct GroupVersionKindHash {
  size_t operator()(const GroupVersionKind& g) const noexcept;
};

}  // namespace kube
