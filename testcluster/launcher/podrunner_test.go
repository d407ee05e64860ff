package main

import (
	"os"
	"path/filepath"
	"strings"
	"testing"

	"sigs.k8s.io/yaml"
)

// TestStagesWithout: every Pod stage of kwok's gets the namespaces left out; the Node
// stages stay as they were.
func TestStagesWithout(t *testing.T) {
	dir := t.TempDir()
	src := filepath.Join(dir, "stages.yaml")
	in := `apiVersion: kwok.x-k8s.io/v1alpha1
kind: Stage
metadata:
  name: node-initialize
spec:
  resourceRef:
    apiGroup: v1
    kind: Node
  selector:
    matchExpressions:
    - key: '.status.phase'
      operator: 'NotIn'
      values: ['Running']
---
apiVersion: kwok.x-k8s.io/v1alpha1
kind: Stage
metadata:
  name: pod-ready
spec:
  resourceRef:
    apiGroup: v1
    kind: Pod
  selector:
    matchExpressions:
    - key: '.metadata.deletionTimestamp'
      operator: 'DoesNotExist'
---
apiVersion: kwok.x-k8s.io/v1alpha1
kind: Stage
metadata:
  name: pod-delete
spec:
  resourceRef:
    apiGroup: v1
    kind: Pod
  next:
    delete: true
`
	if err := os.WriteFile(src, []byte(in), 0o644); err != nil {
		t.Fatal(err)
	}
	out := filepath.Join(dir, "out.yaml")
	if err := stagesWithout(src, out, []string{"gatekeeper-system", "halden-system-zarn"}); err != nil {
		t.Fatalf("stagesWithout: %v", err)
	}
	data, err := os.ReadFile(out)
	if err != nil {
		t.Fatal(err)
	}
	docs := strings.Split(string(data), "\n---\n")
	if len(docs) != 3 {
		t.Fatalf("%d stages written, want 3:\n%s", len(docs), data)
	}
	for _, doc := range docs {
		var stage struct {
			Metadata struct{ Name string }
			Spec     struct {
				ResourceRef struct{ Kind string } `json:"resourceRef"`
				Selector    struct {
					MatchExpressions []struct {
						Key, Operator string
						Values        []string
					} `json:"matchExpressions"`
				}
			}
		}
		if err := yaml.Unmarshal([]byte(doc), &stage); err != nil {
			t.Fatalf("%v:\n%s", err, doc)
		}
		excluded := false
		for _, e := range stage.Spec.Selector.MatchExpressions {
			if e.Key == ".metadata.namespace" && e.Operator == "NotIn" &&
				strings.Join(e.Values, ",") == "gatekeeper-system,halden-system-zarn" {
				excluded = true
			}
		}
		isPod := stage.Spec.ResourceRef.Kind == "Pod"
		if excluded != isPod {
			t.Errorf("stage %s (%s): namespaces left out %t, want %t", stage.Metadata.Name, stage.Spec.ResourceRef.Kind, excluded, isPod)
		}
		if stage.Metadata.Name == "pod-ready" && len(stage.Spec.Selector.MatchExpressions) != 2 {
			t.Errorf("pod-ready lost its own selector: %+v", stage.Spec.Selector.MatchExpressions)
		}
	}
}
