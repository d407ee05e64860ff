// The API group clusters.zarn.halden.io, version v1alpha1, and its
// registration into a scheme. Registration runs once at start-up, before the
// scheme is shared (see kube/core/scheme.h).
#pragma once

#include <functional>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/core/scheme.h"

namespace warden::clusters {

// clusters.zarn.halden.io/v1alpha1
const kube::GroupVersion& GroupVersion();

// The kinds of the group.
inline constexpr const char* kExtensionIntegrationKind = "ExtensionIntegration";
inline constexpr const char* kExtensionIntegrationListKind = "ExtensionIntegrationList";
kube::GroupVersionKind ExtensionIntegrationGVK();

// A group version and the steps that register its kinds into a scheme.
struct SchemeBuilder {
  kube::GroupVersion GroupVersion;
  std::vector<std::function<kube::Error(kube::Scheme&)>> steps;

  // Runs the steps in order; the first error is returned.
  kube::Error AddToScheme(kube::Scheme& scheme) const;
};

// The group's builder: one step that adds ExtensionIntegration and
// ExtensionIntegrationList and the standard option and watch-event kinds
// (ListOptions, GetOptions, DeleteOptions, CreateOptions, UpdateOptions,
// PatchOptions, WatchEvent) to the group version.
const SchemeBuilder& GetSchemeBuilder();

// Registers the group's kinds into `scheme`; returns the registration's error,
// if any.
kube::Error AddToScheme(kube::Scheme& scheme);

}  // namespace warden::clusters
