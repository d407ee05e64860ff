// The built-in Kubernetes kinds the operator reads, writes or watches by
// kind, each with the API version it uses. Functions rather than variables,
// so that they may be used while other files' constants are initialised.
#pragma once

#include "kube/core/gvk.h"

namespace warden {

inline const kube::GroupVersionKind& NamespaceGVK() {
  static const kube::GroupVersionKind gvk{"", "v1", "Namespace"};
  return gvk;
}
inline const kube::GroupVersionKind& ConfigMapGVK() {
  static const kube::GroupVersionKind gvk{"", "v1", "ConfigMap"};
  return gvk;
}
inline const kube::GroupVersionKind& EndpointsGVK() {
  static const kube::GroupVersionKind gvk{"", "v1", "Endpoints"};
  return gvk;
}
inline const kube::GroupVersionKind& ServiceGVK() {
  static const kube::GroupVersionKind gvk{"", "v1", "Service"};
  return gvk;
}
inline const kube::GroupVersionKind& SecretGVK() {
  static const kube::GroupVersionKind gvk{"", "v1", "Secret"};
  return gvk;
}
inline const kube::GroupVersionKind& ServiceAccountGVK() {
  static const kube::GroupVersionKind gvk{"", "v1", "ServiceAccount"};
  return gvk;
}
inline const kube::GroupVersionKind& DeploymentGVK() {
  static const kube::GroupVersionKind gvk{"apps", "v1", "Deployment"};
  return gvk;
}
inline const kube::GroupVersionKind& ClusterRoleGVK() {
  static const kube::GroupVersionKind gvk{"rbac.authorization.k8s.io", "v1", "ClusterRole"};
  return gvk;
}
inline const kube::GroupVersionKind& ClusterRoleBindingGVK() {
  static const kube::GroupVersionKind gvk{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"};
  return gvk;
}
inline const kube::GroupVersionKind& CustomResourceDefinitionGVK() {
  static const kube::GroupVersionKind gvk{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
  return gvk;
}
inline const kube::GroupVersionKind& ValidatingWebhookConfigurationGVK() {
  static const kube::GroupVersionKind gvk{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"};
  return gvk;
}
inline const kube::GroupVersionKind& MutatingWebhookConfigurationGVK() {
  static const kube::GroupVersionKind gvk{"admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration"};
  return gvk;
}
// Served up to Kubernetes v1.24 only.
inline const kube::GroupVersionKind& PodSecurityPolicyGVK() {
  static const kube::GroupVersionKind gvk{"policy", "v1beta1", "PodSecurityPolicy"};
  return gvk;
}

}  // namespace warden
