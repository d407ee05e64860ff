package podrunner

import (
	"context"
	"fmt"
	"time"

	authenticationv1 "k8s.io/api/authentication/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
)

// Every service-account token the runner writes into a pod is bound (TokenRequest's
// boundObjectRef) to a Secret of the runner's own in the pod's namespace, owned by the pod.
// The token is valid while that Secret exists: deleting the Secret revokes it (kube-apiserver
// still accepts, for 10 s, a token it accepted recently), which is how a rotation ends the
// previous token without waiting for its expiry. The Secret goes
// with the pod (garbage collection), and so do its tokens.

// tokenBinderPrefix starts the name of each binding Secret.
const tokenBinderPrefix = "pod-runner-token-"

// issuedToken is a token written into a pod, and when it was issued and expires.
type issuedToken struct {
	token             string
	issued, expires   time.Time
	audiences         []string
	expirationSeconds int64
}

// refreshDue reports whether the token has lived 80% of its life, when the kubelet replaces
// a projected token.
func (t issuedToken) refreshDue(now time.Time) bool {
	return now.After(t.issued.Add(t.expires.Sub(t.issued) * 8 / 10))
}

// newTokenBinder creates a fresh binding Secret for pod.
func (r *Runner) newTokenBinder(ctx context.Context, pod *corev1.Pod) (*corev1.Secret, error) {
	yes := true
	s := &corev1.Secret{
		ObjectMeta: metav1.ObjectMeta{
			GenerateName: tokenBinderPrefix,
			Namespace:    pod.Namespace,
			Annotations:  map[string]string{"pod-runner/pod": pod.Name},
			OwnerReferences: []metav1.OwnerReference{{
				APIVersion: "v1", Kind: "Pod", Name: pod.Name, UID: pod.UID, BlockOwnerDeletion: &yes,
			}},
		},
		Type: corev1.SecretTypeOpaque,
	}
	created, err := r.client.CoreV1().Secrets(pod.Namespace).Create(ctx, s, metav1.CreateOptions{})
	if err != nil {
		return nil, fmt.Errorf("creating the token's binding Secret: %w", err)
	}
	return created, nil
}

// deleteTokenBinder deletes a binding Secret; one already gone is fine.
func (r *Runner) deleteTokenBinder(ctx context.Context, s *corev1.Secret) error {
	uid := s.UID
	err := r.client.CoreV1().Secrets(s.Namespace).Delete(ctx, s.Name, metav1.DeleteOptions{
		Preconditions: &metav1.Preconditions{UID: &uid},
	})
	if err != nil && !apierrors.IsNotFound(err) {
		return fmt.Errorf("deleting the token's binding Secret %s: %w", s.Name, err)
	}
	return nil
}

// requestToken asks the TokenRequest API for a token of the pod's service account bound to
// binder.
func (r *Runner) requestToken(ctx context.Context, pod *corev1.Pod, binder *corev1.Secret, audience string, expirationSeconds int64) (issuedToken, error) {
	sa := pod.Spec.ServiceAccountName
	if sa == "" {
		sa = "default"
	}
	var audiences []string
	if audience != "" {
		audiences = []string{audience}
	}
	req := &authenticationv1.TokenRequest{
		Spec: authenticationv1.TokenRequestSpec{
			Audiences:         audiences,
			ExpirationSeconds: &expirationSeconds,
			BoundObjectRef: &authenticationv1.BoundObjectReference{
				APIVersion: "v1", Kind: "Secret", Name: binder.Name, UID: binder.UID,
			},
		},
	}
	issued := time.Now()
	answer, err := r.client.CoreV1().ServiceAccounts(pod.Namespace).CreateToken(ctx, sa, req, metav1.CreateOptions{})
	if err != nil {
		return issuedToken{}, fmt.Errorf("requesting a token for service account %s/%s: %w", pod.Namespace, sa, err)
	}
	return issuedToken{
		token:             answer.Status.Token,
		issued:            issued,
		expires:           answer.Status.ExpirationTimestamp.Time,
		audiences:         audiences,
		expirationSeconds: expirationSeconds,
	}, nil
}
