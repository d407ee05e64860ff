// The desired Gatekeeper objects of one reconcile: the embedded manifest set
// turned into typed objects, cut to what the cluster's Kubernetes version
// serves, with the two deployments tuned and hashed and the extension owner
// reference on the cluster-scoped objects.
//
// Typed objects. getManifests decodes the manifest text afresh and makes
// every object "typed": a kube::Object whose kind is registered in the scheme
// passed in (the operator's one shared scheme, where start-up registers the
// built-in kinds, apiextensions and its own groups). Every call builds new
// objects owned by the caller.
//
// Version band: the server's version text is compared byte-wise with
// "v1.25"; a text that sorts before it counts as a cluster older than v1.25
// (v1.24.17 and v1.100.0 do), any other text as v1.25 or newer (v1.25.0,
// v1.9.0).
//
// Everything here runs synchronously on the calling thread and keeps no
// state between calls. A failure of the embedded manifest text to decode or
// convert stops the process (warden/controllers/assets/fatal.h).
#pragma once

#include <string_view>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"

namespace warden::controllers {

// True when `k8sVersion` sorts byte-wise before "v1.25".
bool isOlderThanK8s125(std::string_view k8sVersion);

// The typed manifest set: all 30 objects in document order. A manifest that
// does not decode stops the process with "loading manifests: <cause>", one
// that does not convert with "converting manifests: <cause>".
std::vector<kube::Object> getManifests(const kube::Scheme& scheme);

// Converts untyped objects into typed ones, same length and order. An object
// that declares no group, version or kind gives an empty object ({}) in its
// slot. Errors, with no partial list:
//   "instantiating typed object (<triple>): <cause>"  the kind is not registered
//   "converting object (<triple>): <cause>"           the content does not fit
// where <triple> is the kind triple as schema.GroupVersionKind{Group:..., ...}.
kube::Result<std::vector<kube::Object>> unstructuredToTyped(const kube::Scheme& scheme,
                                                            const std::vector<kube::Object>& objects);

// The desired objects for this cluster and this configuration, in manifest
// order: 30 objects on clusters older than v1.25, 29 (without the pod
// security policy) from v1.25 on; both deployments tuned by patchDeployment;
// every cluster-scoped object carrying `ownerRef` unless its apiVersion is
// empty. Errors: "nil config" when `config` is null; "patching resource:
// <cause>" when an object's metadata is not accessible.
kube::Result<std::vector<kube::Object>> buildResources(const kube::Scheme& scheme,
                                                       const dynamicconfig::Config* config,
                                                       std::string_view k8sVersion, kube::OwnerReference ownerRef);

// Tunes the deployments "gatekeeper-controller-manager" and
// "gatekeeper-audit" in place (any other deployment is left alone): on
// clusters older than v1.25 the pod template's annotations become the single
// seccomp annotation of container "manager"; every container named
// "manager" gets the image, the cpu and memory limits and requests (other
// entries of those maps stay; quantities in canonical form) and the
// deployment the replica count of `config`; finally the annotation
// zarn.halden.io/hash receives HashObject of the deployment as it then
// stands.
void patchDeployment(kube::Object& deployment, const dynamicconfig::Config& config, std::string_view k8sVersion);

// Replaces the owner references of a cluster-scoped `obj` with a one-entry
// list holding a copy of `*ownerRef`. Does nothing when `ownerRef` is null
// or has an empty apiVersion, or when `obj` is namespaced. Error only when
// the metadata is not accessible: "object does not implement the Object
// interfaces".
kube::Error patchOwnerReferences(kube::Object& obj, const kube::OwnerReference* ownerRef);

// Copies the resource version of `src` into `dst`. Error only when either
// object's metadata is not accessible.
kube::Error copyResourceVersion(kube::Object& dst, const kube::Object& src);

}  // namespace warden::controllers
