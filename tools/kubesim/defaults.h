// Fields the API server fills in on objects it stores: the defaults of the
// built-in kinds the simulator serves (namespace finalizers and phase, service
// cluster IPs and port protocols, deployment strategy, webhook policies, ...)
// and the status a CustomResourceDefinition gets once its names are accepted.
//
// Pure functions apart from the cluster IP, which the caller allocates; safe
// from any thread.
#pragma once

#include <string>

#include "kube/core/object.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// The label every namespace carries with its own name.
inline constexpr const char* kNamespaceNameLabel = "kubernetes.io/metadata.name";

// Fills in the defaults of a new object of `resource` and resets what
// creation decides (status). `cluster_ip` is used when a Service needs one.
void ApplyCreateDefaults(const ResourceInfo& resource, kube::Json& obj, const std::string& cluster_ip);
// Fills in the field defaults every written object gets, created or
// updated; `old` is the stored object of an update (a Service keeps its
// cluster IPs when the update leaves them out).
void ApplyUpdateDefaults(const ResourceInfo& resource, kube::Json& obj, const kube::Json& old);
// The status of an accepted, established CustomResourceDefinition.
kube::Json EstablishedCRDStatus(const kube::Json& crd, const std::string& now);

}  // namespace kubesim
