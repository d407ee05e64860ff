/*
 * Keeps a set of exact group/version/kind triples and answers lookups from it. The two
 * Add...ToScheme functions feed their tables through AddKnownTypes into AddKnownType, the one
 * place that writes the set. Recognizes, New and AllKnownTypes then read it, so a kind must be
 * registered before New will build an object for it.
 */
#include "kube/core/scheme.h"

#include "kube/core/format.h"

namespace kube {

void Scheme::AddKnownTypes(const GroupVersion& gv, std::initializer_list<std::string_view> kinds) {
  // Copies each name into a string, so the views passed in need not outlive the call.
  for (auto k : kinds) AddKnownType({gv.group, gv.version, std::string(k)});
}

void Scheme::AddKnownType(const GroupVersionKind& gvk) {
  // The set drops duplicates, so registering a kind twice, or after its list kind, changes
  // nothing.
  kinds_.insert(gvk);
  // A kind that is already a list gets no list of its own; for others the list kind is added
  // without asking whether the API serves one, so "Status" also brings in "StatusList".
  if (!gvk.IsList()) kinds_.insert(gvk.ListGVK());
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return kinds_.count(gvk) > 0; }

Error NotRegisteredError(const GroupVersionKind& gvk, std::string_view scheme_name) {
  return Errorf("no kind %q is registered for version %q in scheme %q", gvk.kind, gvk.APIVersion(),
                std::string(scheme_name));
}

Result<Object> Scheme::New(const GroupVersionKind& gvk) const {
  if (!Recognizes(gvk)) return NotRegisteredError(gvk, name_);
  Object o;
  o.SetGroupVersionKind(gvk);
  return o;
}

// Returns a copy in the set's own order; later registrations do not show up in it.
std::vector<GroupVersionKind> Scheme::AllKnownTypes() const { return {kinds_.begin(), kinds_.end()}; }

// The returned Error is always empty, as registration has no failing path.
Error AddBuiltinKindsToScheme(Scheme& s) {
  // The empty group is the core group, whose apiVersion is plain "v1".
  s.AddKnownTypes({"", "v1"}, {"Binding", "ComponentStatus", "ConfigMap", "Endpoints", "Event", "LimitRange",
                               "Namespace", "Node", "PersistentVolume", "PersistentVolumeClaim", "Pod",
                               "PodTemplate", "ReplicationController", "ResourceQuota", "Secret", "Service",
                               "ServiceAccount", "Status", "DeleteOptions", "ListOptions", "WatchEvent"});
  s.AddKnownTypes({"apps", "v1"}, {"ControllerRevision", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"});
  s.AddKnownTypes({"batch", "v1"}, {"CronJob", "Job"});
  s.AddKnownTypes({"autoscaling", "v1"}, {"HorizontalPodAutoscaler", "Scale"});
  s.AddKnownTypes({"autoscaling", "v2"}, {"HorizontalPodAutoscaler"});
  s.AddKnownTypes({"rbac.authorization.k8s.io", "v1"}, {"ClusterRole", "ClusterRoleBinding", "Role", "RoleBinding"});
  s.AddKnownTypes({"admissionregistration.k8s.io", "v1"},
                  {"MutatingWebhookConfiguration", "ValidatingWebhookConfiguration"});
  s.AddKnownTypes({"policy", "v1"}, {"Eviction", "PodDisruptionBudget"});
  // Versions match exactly, so each needs its own entry: PodSecurityPolicy is recognized here
  // under v1beta1 but not under policy/v1.
  s.AddKnownTypes({"policy", "v1beta1"}, {"Eviction", "PodDisruptionBudget", "PodSecurityPolicy"});
  s.AddKnownTypes({"coordination.k8s.io", "v1"}, {"Lease"});
  s.AddKnownTypes({"events.k8s.io", "v1"}, {"Event"});
  s.AddKnownTypes({"networking.k8s.io", "v1"}, {"Ingress", "IngressClass", "NetworkPolicy"});
  s.AddKnownTypes({"discovery.k8s.io", "v1"}, {"EndpointSlice"});
  s.AddKnownTypes({"storage.k8s.io", "v1"},
                  {"CSIDriver", "CSINode", "CSIStorageCapacity", "StorageClass", "VolumeAttachment"});
  s.AddKnownTypes({"scheduling.k8s.io", "v1"}, {"PriorityClass"});
  s.AddKnownTypes({"node.k8s.io", "v1"}, {"RuntimeClass"});
  s.AddKnownTypes({"certificates.k8s.io", "v1"}, {"CertificateSigningRequest"});
  s.AddKnownTypes({"authentication.k8s.io", "v1"}, {"TokenReview", "TokenRequest"});
  s.AddKnownTypes({"authorization.k8s.io", "v1"}, {"LocalSubjectAccessReview", "SelfSubjectAccessReview",
                                                   "SelfSubjectRulesReview", "SubjectAccessReview"});
  s.AddKnownTypes({"apiregistration.k8s.io", "v1"}, {"APIService"});
  s.AddKnownTypes({"flowcontrol.apiserver.k8s.io", "v1beta3"}, {"FlowSchema", "PriorityLevelConfiguration"});
  return Error();
}

// Separate from the built-in table: a scheme filled only by AddBuiltinKindsToScheme refuses
// CustomResourceDefinition.
Error AddAPIExtensionsToScheme(Scheme& s) {
  s.AddKnownTypes({"apiextensions.k8s.io", "v1"}, {"CustomResourceDefinition"});
  return Error();
}

}  // namespace kube
