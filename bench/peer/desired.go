package main

import "k8s.io/apimachinery/pkg/runtime/schema"

// desiredObject names one object of the Gatekeeper v3.19.1 manifest the
// operator installs (shared/gatekeeper/gatekeeper-v3.19.1.yaml), in the
// manifest's order, PodSecurityPolicy left out.
type desiredObject struct {
	gvk       schema.GroupVersionKind
	namespace string
	name      string
}

var desiredObjects = []desiredObject{
	{schema.GroupVersionKind{Group: "", Version: "v1", Kind: "Namespace"}, "", "gatekeeper-system"},
	{schema.GroupVersionKind{Group: "", Version: "v1", Kind: "ResourceQuota"}, "gatekeeper-system", "gatekeeper-critical-pods"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "assign.mutations.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "assignimage.mutations.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "assignmetadata.mutations.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "configpodstatuses.status.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "configs.config.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "constraintpodstatuses.status.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "constrainttemplatepodstatuses.status.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "constrainttemplates.templates.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "expansiontemplate.expansion.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "expansiontemplatepodstatuses.status.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "modifyset.mutations.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "mutatorpodstatuses.status.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "providers.externaldata.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition"}, "", "syncsets.syncset.gatekeeper.sh"},
	{schema.GroupVersionKind{Group: "", Version: "v1", Kind: "ServiceAccount"}, "gatekeeper-system", "gatekeeper-admin"},
	{schema.GroupVersionKind{Group: "rbac.authorization.k8s.io", Version: "v1", Kind: "Role"}, "gatekeeper-system", "gatekeeper-manager-role"},
	{schema.GroupVersionKind{Group: "rbac.authorization.k8s.io", Version: "v1", Kind: "ClusterRole"}, "", "gatekeeper-manager-role"},
	{schema.GroupVersionKind{Group: "rbac.authorization.k8s.io", Version: "v1", Kind: "RoleBinding"}, "gatekeeper-system", "gatekeeper-manager-rolebinding"},
	{schema.GroupVersionKind{Group: "rbac.authorization.k8s.io", Version: "v1", Kind: "ClusterRoleBinding"}, "", "gatekeeper-manager-rolebinding"},
	{schema.GroupVersionKind{Group: "", Version: "v1", Kind: "Secret"}, "gatekeeper-system", "gatekeeper-webhook-server-cert"},
	{schema.GroupVersionKind{Group: "", Version: "v1", Kind: "Service"}, "gatekeeper-system", "gatekeeper-webhook-service"},
	{schema.GroupVersionKind{Group: "apps", Version: "v1", Kind: "Deployment"}, "gatekeeper-system", "gatekeeper-audit"},
	{schema.GroupVersionKind{Group: "apps", Version: "v1", Kind: "Deployment"}, "gatekeeper-system", "gatekeeper-controller-manager"},
	{schema.GroupVersionKind{Group: "policy", Version: "v1", Kind: "PodDisruptionBudget"}, "gatekeeper-system", "gatekeeper-controller-manager"},
	{schema.GroupVersionKind{Group: "admissionregistration.k8s.io", Version: "v1", Kind: "MutatingWebhookConfiguration"}, "", "gatekeeper-mutating-webhook-configuration"},
	{schema.GroupVersionKind{Group: "admissionregistration.k8s.io", Version: "v1", Kind: "ValidatingWebhookConfiguration"}, "", "gatekeeper-validating-webhook-configuration"},
}
