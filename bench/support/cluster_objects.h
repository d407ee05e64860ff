// The cluster a benchmark runs the operator against: the platform's objects
// in a kubesim, and the size of what the operator caches.
#pragma once

#include <cstddef>

#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "tools/kubesim/simulator.h"

namespace bench {

inline const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
inline const kube::GroupVersionResource kOpaPolicies{"intents.zarn.halden.io", "v1alpha1", "opapolicies"};
inline const kube::GroupVersionResource kExtensions{"clusters.zarn.halden.io", "v1alpha1", "extensions"};
inline const kube::GroupVersionResource kExtensionIntegrations{"clusters.zarn.halden.io", "v1alpha1",
                                                               "extensionintegrations"};

// Creates `obj` as a resource of `gvr`.
kube::Error Create(kubesim::Simulator& sim, const kube::GroupVersionResource& gvr, const kube::Json& obj);

// The platform's side of the cluster: its definitions (deploy/crds), its
// namespace, the Extension with its owner, the ExtensionIntegration and the
// policy settings.
kube::Error CreatePlatform(kubesim::Simulator& sim);

// Total bytes of the minified JSON of every object of `gvr` (cluster-wide),
// without metadata.managedFields, as the operator's client receives them;
// `count` receives their number.
size_t JSONBytes(kubesim::Simulator& sim, const kube::GroupVersionResource& gvr, size_t* count);

}  // namespace bench
