package main

import (
	"bytes"
	"encoding/json"
	"io"
	"log"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"

	admissionv1 "k8s.io/api/admission/v1"
	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/types"
)

func namespaceJSON(t *testing.T, name string, labels map[string]string) []byte {
	t.Helper()
	raw, err := json.Marshal(&corev1.Namespace{
		TypeMeta:   metav1.TypeMeta{APIVersion: "v1", Kind: "Namespace"},
		ObjectMeta: metav1.ObjectMeta{Name: name, Labels: labels},
	})
	if err != nil {
		t.Fatalf("encoding the namespace: %v", err)
	}
	return raw
}

func reviewJSON(t *testing.T, apiVersion string, req *admissionv1.AdmissionRequest) []byte {
	t.Helper()
	raw, err := json.Marshal(&admissionv1.AdmissionReview{
		TypeMeta: metav1.TypeMeta{APIVersion: apiVersion, Kind: "AdmissionReview"},
		Request:  req,
	})
	if err != nil {
		t.Fatalf("encoding the review: %v", err)
	}
	return raw
}

// namespaceRequest is a request about namespace team-a, named as the API
// server names it: the namespace of a Namespace is its own name.
func namespaceRequest(op admissionv1.Operation, object []byte) *admissionv1.AdmissionRequest {
	return &admissionv1.AdmissionRequest{
		Name:      "team-a",
		Namespace: "team-a",
		UID:       types.UID("uid-" + strings.ToLower(string(op))),
		Kind:      metav1.GroupVersionKind{Version: "v1", Kind: "Namespace"},
		Resource:  metav1.GroupVersionResource{Version: "v1", Resource: "namespaces"},
		Operation: op,
		Object:    runtime.RawExtension{Raw: object},
	}
}

func TestAdmissionDecisions(t *testing.T) {
	ignored := map[string]string{ignoreLabel: "true"}
	podRequest := &admissionv1.AdmissionRequest{
		UID:       "uid-pod",
		Kind:      metav1.GroupVersionKind{Version: "v1", Kind: "Pod"},
		Namespace: "team-a",
		Name:      "p",
		Operation: admissionv1.Create,
		Object:    runtime.RawExtension{Raw: []byte(`{"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","labels":{"admission.gatekeeper.sh/ignore":"x"}}}`)},
	}
	otherGroup := namespaceRequest(admissionv1.Create, namespaceJSON(t, "team-a", ignored))
	otherGroup.Kind.Group = "example.com"
	withUID := func(req *admissionv1.AdmissionRequest, uid types.UID) *admissionv1.AdmissionRequest {
		req.UID = uid
		return req
	}

	tests := []struct {
		name        string
		method      string
		path        string
		contentType string
		body        []byte
		wantStatus  int
		// For a 200 answer:
		wantAPIVersion string
		wantUID        types.UID
		wantAllowed    bool
		wantCode       int32
		wantReason     metav1.StatusReason
		wantMessage    string
		wantLogged     bool
	}{
		{
			name: "admit allows a pod", path: "/v1/admit",
			body:       reviewJSON(t, "admission.k8s.io/v1", podRequest),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-pod", wantAllowed: true, wantCode: 200,
		},
		{
			name: "admit allows a namespace with the ignore label", path: "/v1/admit",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Create, namespaceJSON(t, "team-a", ignored))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-create", wantAllowed: true, wantCode: 200,
		},
		{
			name: "admit answers a v1beta1 review in v1beta1", path: "/v1/admit",
			body:       reviewJSON(t, "admission.k8s.io/v1beta1", podRequest),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1beta1", wantUID: "uid-pod", wantAllowed: true, wantCode: 200,
		},
		{
			name: "mutate allows without a patch", path: "/v1/mutate",
			body:       reviewJSON(t, "admission.k8s.io/v1", podRequest),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-pod", wantAllowed: true, wantCode: 200,
		},
		{
			name: "admitlabel denies creating a non-exempt namespace with the label", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Create, namespaceJSON(t, "team-a", ignored))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-create",
			wantAllowed: false, wantCode: 403, wantReason: metav1.StatusReasonForbidden,
			wantMessage: "Only exempt namespace can have the admission.gatekeeper.sh/ignore label", wantLogged: true,
		},
		{
			name: "admitlabel denies updating a non-exempt namespace to the label", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Update, namespaceJSON(t, "team-a", map[string]string{"a": "b", ignoreLabel: ""}))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-update",
			wantAllowed: false, wantCode: 403, wantReason: metav1.StatusReasonForbidden,
			wantMessage: "Only exempt namespace can have the admission.gatekeeper.sh/ignore label", wantLogged: true,
		},
		{
			name: "admitlabel allows the label on an exempt namespace", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Create, namespaceJSON(t, "gatekeeper-system", ignored))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-create", wantAllowed: true, wantCode: 200,
			wantMessage: "Namespace gatekeeper-system is allowed to set admission.gatekeeper.sh/ignore",
		},
		{
			name: "admitlabel allows the label on a second exempt namespace", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Update, namespaceJSON(t, "kube-system", ignored))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-update", wantAllowed: true, wantCode: 200,
			wantMessage: "Namespace kube-system is allowed to set admission.gatekeeper.sh/ignore",
		},
		{
			name: "admitlabel allows a namespace without the label", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Create, namespaceJSON(t, "team-a", map[string]string{"team": "a"}))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-create", wantAllowed: true, wantCode: 200,
			wantMessage: "Namespace is not setting the admission.gatekeeper.sh/ignore label",
		},
		{
			name: "admitlabel allows deleting a namespace with the label", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Delete, namespaceJSON(t, "team-a", ignored))),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-delete", wantAllowed: true, wantCode: 200,
			wantMessage: "Delete is always allowed",
		},
		{
			name: "admitlabel allows a kind other than Namespace", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", podRequest),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-pod", wantAllowed: true, wantCode: 200,
			wantMessage: "Not a namespace",
		},
		{
			name: "admitlabel allows a Namespace kind of another group", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", withUID(otherGroup, "uid-group")),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-group", wantAllowed: true, wantCode: 200,
			wantMessage: "Not a namespace",
		},
		{
			name: "admitlabel denies an undecodable namespace with 500 in the review", path: "/v1/admitlabel",
			body:       reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Create, nil)),
			wantStatus: 200, wantAPIVersion: "admission.k8s.io/v1", wantUID: "uid-create",
			wantAllowed: false, wantCode: 500, wantReason: metav1.StatusReasonForbidden,
			wantMessage: "while deserializing resource: unexpected end of JSON input", wantLogged: true,
		},
		{name: "malformed body", path: "/v1/admitlabel", body: []byte(`{"apiVersion":`), wantStatus: 400},
		{name: "malformed body on admit", path: "/v1/admit", body: []byte(`not json`), wantStatus: 400},
		{name: "malformed body on mutate", path: "/v1/mutate", body: []byte(`[]`), wantStatus: 400},
		{name: "review without a request", path: "/v1/admitlabel", body: []byte(`{"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview"}`), wantStatus: 400},
		{name: "review of another kind", path: "/v1/admit", body: []byte(`{"apiVersion":"admission.k8s.io/v1","kind":"Pod","request":{"uid":"u"}}`), wantStatus: 400},
		{name: "review of another version", path: "/v1/admit", body: []byte(`{"apiVersion":"admission.k8s.io/v2","kind":"AdmissionReview","request":{"uid":"u"}}`), wantStatus: 400},
		{name: "empty body", path: "/v1/admitlabel", body: nil, wantStatus: 400},
		{name: "not JSON content", path: "/v1/admitlabel", contentType: "text/plain", body: reviewJSON(t, "admission.k8s.io/v1", podRequest), wantStatus: 400},
		{name: "GET on admit", method: http.MethodGet, path: "/v1/admit", wantStatus: 400},
		{name: "PUT on admitlabel", method: http.MethodPut, path: "/v1/admitlabel", body: reviewJSON(t, "admission.k8s.io/v1", podRequest), wantStatus: 400},
		{name: "readyz", method: http.MethodGet, path: "/readyz", wantStatus: 200},
		{name: "healthz", method: http.MethodGet, path: "/healthz", wantStatus: 200},
		{name: "unknown path", method: http.MethodPost, path: "/v1/other", wantStatus: 404},
	}
	for _, tc := range tests {
		t.Run(tc.name, func(t *testing.T) {
			var logs bytes.Buffer
			h := newAdmitter([]string{"gatekeeper-system", "kube-system"}, log.New(&logs, "", 0)).handler()
			method := tc.method
			if method == "" {
				method = http.MethodPost
			}
			req := httptest.NewRequest(method, tc.path, bytes.NewReader(tc.body))
			contentType := tc.contentType
			if contentType == "" {
				contentType = "application/json"
			}
			req.Header.Set("Content-Type", contentType)
			rec := httptest.NewRecorder()
			h.ServeHTTP(rec, req)
			if rec.Code != tc.wantStatus {
				t.Fatalf("status %d, want %d; body %s", rec.Code, tc.wantStatus, rec.Body)
			}
			if tc.wantStatus != 200 || !strings.HasPrefix(tc.path, "/v1/") {
				if logs.Len() != 0 {
					t.Errorf("logged %q for a request that decides nothing", logs.String())
				}
				return
			}
			body, _ := io.ReadAll(rec.Body)
			var got admissionv1.AdmissionReview
			if err := json.Unmarshal(body, &got); err != nil {
				t.Fatalf("decoding the answer %s: %v", body, err)
			}
			if got.APIVersion != tc.wantAPIVersion || got.Kind != "AdmissionReview" {
				t.Errorf("answered as %s %s, want %s AdmissionReview", got.APIVersion, got.Kind, tc.wantAPIVersion)
			}
			resp := got.Response
			if resp == nil {
				t.Fatalf("no response in %s", body)
			}
			if resp.UID != tc.wantUID {
				t.Errorf("uid %q, want %q", resp.UID, tc.wantUID)
			}
			if resp.Allowed != tc.wantAllowed {
				t.Errorf("allowed %v, want %v (%s)", resp.Allowed, tc.wantAllowed, body)
			}
			if resp.Patch != nil || resp.PatchType != nil {
				t.Errorf("answered with a patch: %s", body)
			}
			if resp.Result == nil {
				t.Fatalf("no result in %s", body)
			}
			if resp.Result.Code != tc.wantCode || resp.Result.Reason != tc.wantReason {
				t.Errorf("result code %d reason %q, want %d %q", resp.Result.Code, resp.Result.Reason, tc.wantCode, tc.wantReason)
			}
			if tc.wantMessage != "" && resp.Result.Message != tc.wantMessage {
				t.Errorf("message %q, want %q", resp.Result.Message, tc.wantMessage)
			}
			if logged := logs.Len() != 0; logged != tc.wantLogged {
				t.Errorf("logged %q, want a line: %v", logs.String(), tc.wantLogged)
			}
			if tc.wantLogged && (strings.Count(logs.String(), "\n") != 1 || !strings.Contains(logs.String(), `Namespace "team-a"`)) {
				t.Errorf("logged %q, want one line naming the namespace", logs.String())
			}
		})
	}
}
