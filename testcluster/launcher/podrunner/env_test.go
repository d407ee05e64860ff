package podrunner

import (
	"testing"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
)

func TestExpand(t *testing.T) {
	vars := map[string]string{"A": "a", "EMPTY": ""}
	lookup := func(n string) (string, bool) { v, ok := vars[n]; return v, ok }
	for _, c := range []struct{ in, want string }{
		{"plain", "plain"},
		{"$(A)", "a"},
		{"x$(A)y$(A)", "xaya"},
		{"$(EMPTY)|", "|"},
		{"$(UNKNOWN)", "$(UNKNOWN)"},
		{"$$(A)", "$(A)"},
		{"$$", "$"},
		{"$A", "$A"},
		{"$(A", "$(A"},
		{"end$", "end$"},
		{"$()", "$()"},
	} {
		if got := expand(c.in, lookup); got != c.want {
			t.Errorf("expand(%q) = %q, want %q", c.in, got, c.want)
		}
	}
}

func TestContainerEnv(t *testing.T) {
	pod := &corev1.Pod{
		ObjectMeta: metav1.ObjectMeta{Name: "p", Namespace: "ns", UID: "u-1", Labels: map[string]string{"app": "x"}},
		Spec:       corev1.PodSpec{NodeName: "n", ServiceAccountName: "sa"},
		Status:     corev1.PodStatus{PodIP: "198.51.100.126", HostIP: "192.0.2.201"},
	}
	no := false
	yes := true
	c := &corev1.Container{Name: "c", Env: []corev1.EnvVar{
		{Name: "POD_NAMESPACE", ValueFrom: &corev1.EnvVarSource{FieldRef: &corev1.ObjectFieldSelector{FieldPath: "metadata.namespace"}}},
		{Name: "POD_NAME", ValueFrom: &corev1.EnvVarSource{FieldRef: &corev1.ObjectFieldSelector{FieldPath: "metadata.name"}}},
		{Name: "IP", ValueFrom: &corev1.EnvVarSource{FieldRef: &corev1.ObjectFieldSelector{FieldPath: "status.podIP"}}},
		{Name: "APP", ValueFrom: &corev1.EnvVarSource{FieldRef: &corev1.ObjectFieldSelector{FieldPath: "metadata.labels['app']"}}},
		{Name: "ATTRS", Value: "pod=$(POD_NAME),ns=$(POD_NAMESPACE),later=$(LATER),svc=$(KUBERNETES_SERVICE_HOST)"},
		{Name: "LATER", Value: "l"},
		{Name: "FROM_CM", ValueFrom: &corev1.EnvVarSource{ConfigMapKeyRef: &corev1.ConfigMapKeySelector{
			LocalObjectReference: corev1.LocalObjectReference{Name: "cm"}, Key: "k"}}},
		{Name: "MISSING_OPTIONAL", ValueFrom: &corev1.EnvVarSource{SecretKeyRef: &corev1.SecretKeySelector{
			LocalObjectReference: corev1.LocalObjectReference{Name: "absent"}, Key: "k", Optional: &yes}}},
		{Name: "KUBERNETES_SERVICE_PORT", Value: "override"},
	}}
	src := envSources{
		configMap: func(name string) (*corev1.ConfigMap, error) {
			return &corev1.ConfigMap{Data: map[string]string{"k": "from-cm"}}, nil
		},
		secret: func(name string) (*corev1.Secret, error) { return nil, errNotFound(name) },
		services: []corev1.EnvVar{
			{Name: "KUBERNETES_SERVICE_HOST", Value: "192.0.2.1"}, {Name: "KUBERNETES_SERVICE_PORT", Value: "443"},
		},
	}
	env, err := containerEnv(pod, c, src)
	if err != nil {
		t.Fatalf("containerEnv: %v", err)
	}
	got := map[string]string{}
	for _, e := range env {
		got[e.Name] = e.Value
	}
	want := map[string]string{
		"POD_NAMESPACE": "ns", "POD_NAME": "p", "IP": "198.51.100.126", "APP": "x",
		"ATTRS": "pod=p,ns=ns,later=$(LATER),svc=192.0.2.1",
		"LATER": "l", "FROM_CM": "from-cm",
		"KUBERNETES_SERVICE_HOST": "192.0.2.1", "KUBERNETES_SERVICE_PORT": "override",
	}
	for k, v := range want {
		if got[k] != v {
			t.Errorf("%s = %q, want %q", k, got[k], v)
		}
	}
	if _, ok := got["MISSING_OPTIONAL"]; ok {
		t.Errorf("an optional key that is missing was set")
	}
	if len(got) != len(want) {
		t.Errorf("env %v, want exactly %v", got, want)
	}

	c.Env = append(c.Env, corev1.EnvVar{Name: "REQUIRED", ValueFrom: &corev1.EnvVarSource{SecretKeyRef: &corev1.SecretKeySelector{
		LocalObjectReference: corev1.LocalObjectReference{Name: "absent"}, Key: "k", Optional: &no}}})
	if _, err := containerEnv(pod, c, src); err == nil {
		t.Errorf("a required Secret that is missing gave no error")
	}
}

type errNotFound string

func (e errNotFound) Error() string { return string(e) + " not found" }
