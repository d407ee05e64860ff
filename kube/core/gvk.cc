/*
 * Converts Kubernetes API names between their parts and their text forms. An empty group stands
 * for the core group and is left out of the text together with its separator. GroupVersion does
 * the joining and splitting of apiVersion texts, and the kind and resource types build on it.
 */
#include "kube/core/gvk.h"

#include <functional>

namespace kube {

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

GroupVersion GroupVersion::Parse(std::string_view api_version) {
  if (api_version.empty()) return {};
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  // More than one slash keeps the first part as group and drops the rest: "a/b/c" gives group "a"
  // and an empty version.
  if (api_version.find('/', slash + 1) != std::string_view::npos) {
    return {std::string(api_version.substr(0, slash)), ""};
  }
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

namespace {
constexpr std::string_view kListSuffix = "List";
}  // namespace

bool GroupVersionKind::IsList() const {
  // The strict comparison keeps a kind named just "List" from counting as a list; otherwise
  // ItemGVK would return an empty kind.
  return kind.size() > kListSuffix.size() &&
         std::string_view(kind).substr(kind.size() - kListSuffix.size()) == kListSuffix;
}

GroupVersionKind GroupVersionKind::ItemGVK() const {
  if (!IsList()) return *this;
  return {group, version, kind.substr(0, kind.size() - kListSuffix.size())};
}

std::string GroupVersionKind::String() const { return APIVersion() + ", Kind=" + kind; }

std::string GroupVersionKind::GoString() const {
  return "schema.GroupVersionKind{Group:\"" + group + "\", Version:\"" + version + "\", Kind:\"" + kind + "\"}";
}

GroupVersionKind GroupVersionKind::From(std::string_view api_version, std::string_view kind) {
  GroupVersion gv = GroupVersion::Parse(api_version);
  return {std::move(gv.group), std::move(gv.version), std::string(kind)};
}

std::string GroupVersionResource::String() const {
  return GroupVersion{group, version}.String() + ", Resource=" + resource;
}

std::string GroupResource::String() const {
  if (group.empty()) return resource;
  return resource + "." + group;
}

size_t GroupVersionKindHash::operator()(const GroupVersionKind& g) const noexcept {
  // Mixes the same three fields that the defaulted comparison uses, so equal values hash alike. A
  // field added to the struct should be added here too.
  std::hash<std::string> h;
  return h(g.group) * 31 * 31 + h(g.version) * 31 + h(g.kind);
}

}  // namespace kube
