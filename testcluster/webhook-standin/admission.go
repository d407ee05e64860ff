package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"mime"
	"net/http"

	admissionv1 "k8s.io/api/admission/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
)

const (
	// ignoreLabel is the label only an exempt namespace may carry.
	ignoreLabel = "admission.gatekeeper.sh/ignore"

	// maxReviewBytes bounds a request body as the webhook server in
	// Gatekeeper does (two objects of at most 3 MB each and the rest).
	maxReviewBytes = 7 << 20

	admissionGroupVersion        = "admission.k8s.io/v1"
	admissionGroupVersionV1beta1 = "admission.k8s.io/v1beta1"
)

// deniedIgnoreLabelMessage is the message Gatekeeper answers with when a
// namespace that is not exempt carries the ignore label.
const deniedIgnoreLabelMessage = "Only exempt namespace can have the " + ignoreLabel + " label"

// decision is what a handler answers one admission request with.
type decision struct {
	allowed bool
	code    int32
	reason  metav1.StatusReason
	message string
}

func allow(message string) decision {
	return decision{allowed: true, code: http.StatusOK, message: message}
}

func deny(message string) decision {
	return decision{allowed: false, code: http.StatusForbidden, reason: metav1.StatusReasonForbidden, message: message}
}

// admitter answers the admission endpoints of Gatekeeper's webhook server.
type admitter struct {
	exempt map[string]bool
	logger *log.Logger
}

func newAdmitter(exempt []string, logger *log.Logger) *admitter {
	set := make(map[string]bool, len(exempt))
	for _, ns := range exempt {
		set[ns] = true
	}
	return &admitter{exempt: set, logger: logger}
}

// handler routes the webhook server's paths.
func (a *admitter) handler() http.Handler {
	mux := http.NewServeMux()
	mux.Handle("/v1/admit", a.review("validation.gatekeeper.sh", func(*admissionv1.AdmissionRequest) decision {
		return allow("")
	}))
	mux.Handle("/v1/mutate", a.review("mutation.gatekeeper.sh", func(*admissionv1.AdmissionRequest) decision {
		return allow("")
	}))
	mux.Handle("/v1/admitlabel", a.review("check-ignore-label.gatekeeper.sh", a.admitLabel))
	health := func(w http.ResponseWriter, _ *http.Request) {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		_, _ = io.WriteString(w, "ok")
	}
	mux.HandleFunc("GET /readyz", health)
	mux.HandleFunc("GET /healthz", health)
	return mux
}

// admitLabel is Gatekeeper's check-ignore-label webhook: a Namespace that
// is created or updated with the ignore label is denied unless its name is
// exempt.
func (a *admitter) admitLabel(req *admissionv1.AdmissionRequest) decision {
	if req.Operation == admissionv1.Delete {
		return allow("Delete is always allowed")
	}
	if req.Kind.Group != "" || req.Kind.Kind != "Namespace" {
		return allow("Not a namespace")
	}
	var obj metav1.PartialObjectMetadata
	if err := json.Unmarshal(req.Object.Raw, &obj); err != nil {
		d := deny(fmt.Sprintf("while deserializing resource: %v", err))
		d.code = http.StatusInternalServerError
		return d
	}
	if a.exempt[obj.Name] {
		return allow(fmt.Sprintf("Namespace %s is allowed to set %s", obj.Name, ignoreLabel))
	}
	if _, ok := obj.Labels[ignoreLabel]; ok {
		return deny(deniedIgnoreLabelMessage)
	}
	return allow(fmt.Sprintf("Namespace is not setting the %s label", ignoreLabel))
}

// review wraps a decision function into the AdmissionReview endpoint of
// the webhook called name. A request that is not a POST of a JSON
// AdmissionReview carrying a request is answered with 400.
func (a *admitter) review(name string, decide func(*admissionv1.AdmissionRequest) decision) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		review, status, err := readReview(w, r)
		if err != nil {
			writeReview(w, status, &admissionv1.AdmissionReview{
				TypeMeta: metav1.TypeMeta{APIVersion: admissionGroupVersion, Kind: "AdmissionReview"},
				Response: &admissionv1.AdmissionResponse{
					Result: &metav1.Status{Code: int32(status), Message: err.Error()},
				},
			})
			return
		}
		req := review.Request
		d := decide(req)
		if !d.allowed {
			object := req.Name
			// The API server gives a Namespace its own name as namespace.
			if req.Namespace != "" && (req.Kind.Group != "" || req.Kind.Kind != "Namespace") {
				object = req.Namespace + "/" + req.Name
			}
			a.logger.Printf("%s denied %s of %s %q (uid %s): %s",
				name, req.Operation, req.Kind.Kind, object, req.UID, d.message)
		}
		resp := &admissionv1.AdmissionResponse{
			UID:     req.UID,
			Allowed: d.allowed,
			Result:  &metav1.Status{Code: d.code, Reason: d.reason, Message: d.message},
		}
		writeReview(w, http.StatusOK, &admissionv1.AdmissionReview{
			TypeMeta: metav1.TypeMeta{APIVersion: review.APIVersion, Kind: "AdmissionReview"},
			Response: resp,
		})
	})
}

// readReview decodes the AdmissionReview of r, or says which status
// answers it and why.
func readReview(w http.ResponseWriter, r *http.Request) (*admissionv1.AdmissionReview, int, error) {
	if r.Method != http.MethodPost {
		return nil, http.StatusBadRequest, fmt.Errorf("method %s, expected POST", r.Method)
	}
	if mediaType, _, err := mime.ParseMediaType(r.Header.Get("Content-Type")); err != nil || mediaType != "application/json" {
		return nil, http.StatusBadRequest, fmt.Errorf("contentType=%s, expected application/json", r.Header.Get("Content-Type"))
	}
	body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxReviewBytes))
	if err != nil {
		var tooLarge *http.MaxBytesError
		if errors.As(err, &tooLarge) {
			return nil, http.StatusRequestEntityTooLarge, fmt.Errorf("request entity is too large; limit is %d bytes", maxReviewBytes)
		}
		return nil, http.StatusBadRequest, fmt.Errorf("reading the request body: %w", err)
	}
	if len(body) == 0 {
		return nil, http.StatusBadRequest, errors.New("request body is empty")
	}
	var review admissionv1.AdmissionReview
	if err := json.Unmarshal(body, &review); err != nil {
		return nil, http.StatusBadRequest, fmt.Errorf("decoding the AdmissionReview: %w", err)
	}
	switch review.APIVersion {
	case "":
		review.APIVersion = admissionGroupVersion
	case admissionGroupVersion, admissionGroupVersionV1beta1:
	default:
		return nil, http.StatusBadRequest, fmt.Errorf("apiVersion %q is not an AdmissionReview version served here", review.APIVersion)
	}
	if review.Kind != "" && review.Kind != "AdmissionReview" {
		return nil, http.StatusBadRequest, fmt.Errorf("kind %q, expected AdmissionReview", review.Kind)
	}
	if review.Request == nil {
		return nil, http.StatusBadRequest, errors.New("the AdmissionReview carries no request")
	}
	return &review, http.StatusOK, nil
}

func writeReview(w http.ResponseWriter, status int, review *admissionv1.AdmissionReview) {
	body, err := json.Marshal(review)
	if err != nil {
		http.Error(w, fmt.Sprintf("encoding the AdmissionReview: %v", err), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_, _ = w.Write(body)
}
