package main

import (
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/runtime/schema"
)

// The platform's kinds. OpaPolicy, the one cached in numbers, has a typed
// record as a kubebuilder project would generate it; the others are read as
// unstructured objects.
var (
	intentsGV  = schema.GroupVersion{Group: "intents.zarn.halden.io", Version: "v1alpha1"}
	clustersGV = schema.GroupVersion{Group: "clusters.zarn.halden.io", Version: "v1alpha1"}

	opaPolicyGVK            = intentsGV.WithKind("OpaPolicy")
	detachConfigGVK         = intentsGV.WithKind("DetachConfig")
	extensionGVK            = clustersGV.WithKind("Extension")
	extensionIntegrationGVK = clustersGV.WithKind("ExtensionIntegration")
)

type OpaPolicySpec struct {
	Policy string `json:"policy,omitempty"`
}

type Condition struct {
	Type           string       `json:"type"`
	Status         string       `json:"status"`
	Severity       string       `json:"severity,omitempty"`
	Reason         string       `json:"reason,omitempty"`
	Message        string       `json:"message,omitempty"`
	LastUpdateTime *metav1.Time `json:"lastUpdateTime,omitempty"`
}

type OpaPolicyStatus struct {
	ComputedState      string      `json:"computedState,omitempty"`
	ObservedGeneration int64       `json:"observedGeneration,omitempty"`
	Conditions         []Condition `json:"conditions,omitempty"`
}

type OpaPolicy struct {
	metav1.TypeMeta   `json:",inline"`
	metav1.ObjectMeta `json:"metadata,omitempty"`
	Spec              OpaPolicySpec   `json:"spec,omitempty"`
	Status            OpaPolicyStatus `json:"status,omitempty"`
}

type OpaPolicyList struct {
	metav1.TypeMeta `json:",inline"`
	metav1.ListMeta `json:"metadata,omitempty"`
	Items           []OpaPolicy `json:"items"`
}

func (in *OpaPolicyStatus) DeepCopyInto(out *OpaPolicyStatus) {
	*out = *in
	if in.Conditions != nil {
		out.Conditions = make([]Condition, len(in.Conditions))
		for i := range in.Conditions {
			out.Conditions[i] = in.Conditions[i]
			if t := in.Conditions[i].LastUpdateTime; t != nil {
				out.Conditions[i].LastUpdateTime = t.DeepCopy()
			}
		}
	}
}

func (in *OpaPolicy) DeepCopyInto(out *OpaPolicy) {
	*out = *in
	out.TypeMeta = in.TypeMeta
	in.ObjectMeta.DeepCopyInto(&out.ObjectMeta)
	out.Spec = in.Spec
	in.Status.DeepCopyInto(&out.Status)
}

func (in *OpaPolicy) DeepCopy() *OpaPolicy {
	if in == nil {
		return nil
	}
	out := new(OpaPolicy)
	in.DeepCopyInto(out)
	return out
}

func (in *OpaPolicy) DeepCopyObject() runtime.Object { return in.DeepCopy() }

func (in *OpaPolicyList) DeepCopyObject() runtime.Object {
	if in == nil {
		return nil
	}
	out := new(OpaPolicyList)
	*out = *in
	in.ListMeta.DeepCopyInto(&out.ListMeta)
	if in.Items != nil {
		out.Items = make([]OpaPolicy, len(in.Items))
		for i := range in.Items {
			in.Items[i].DeepCopyInto(&out.Items[i])
		}
	}
	return out
}

func addPlatformTypes(s *runtime.Scheme) error {
	s.AddKnownTypes(intentsGV, &OpaPolicy{}, &OpaPolicyList{})
	metav1.AddToGroupVersion(s, intentsGV)
	return nil
}
