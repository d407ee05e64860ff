// The API group intents.zarn.halden.io, version v1alpha1, and its
// registration into a scheme. Registration runs once at start-up, before the
// scheme is shared (see kube/core/scheme.h).
#pragma once

#include <functional>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/core/scheme.h"

namespace warden::intents {

// intents.zarn.halden.io/v1alpha1
const kube::GroupVersion& GroupVersion();

inline constexpr const char* kOpaPolicyKind = "OpaPolicy";
inline constexpr const char* kDetachConfigKind = "DetachConfig";
kube::GroupVersionKind OpaPolicyGVK();
kube::GroupVersionKind OpaPolicyListGVK();
kube::GroupVersionKind DetachConfigGVK();
kube::GroupVersionKind DetachConfigListGVK();

// A group version and the steps that register its kinds into a scheme.
struct SchemeBuilder {
  kube::GroupVersion GroupVersion;
  std::vector<std::function<kube::Error(kube::Scheme&)>> steps;

  // Runs the steps in order; the first error is returned.
  kube::Error AddToScheme(kube::Scheme& scheme) const;
};

// The group's builder: one step per kind (OpaPolicy, DetachConfig, then the
// other kinds in the order of kOtherIntentKinds), each adding the kind, its
// list kind and the standard option and watch-event kinds (ListOptions,
// GetOptions, DeleteOptions, CreateOptions, UpdateOptions, PatchOptions,
// WatchEvent) to the group version.
const SchemeBuilder& GetSchemeBuilder();

// Registers the group's 32 kinds into `scheme`; returns the first error of a
// step, if any.
kube::Error AddToScheme(kube::Scheme& scheme);

}  // namespace warden::intents
