package main

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"log"
	"time"

	admissionregistrationv1 "k8s.io/api/admissionregistration/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/util/retry"
)

// The objects Gatekeeper's certificate rotator keeps up to date.
const (
	secretName                = "gatekeeper-webhook-server-cert"
	validatingWebhookConfName = "gatekeeper-validating-webhook-configuration"
	mutatingWebhookConfName   = "gatekeeper-mutating-webhook-configuration"
)

const (
	defaultResyncPeriod = 10 * time.Second
	minErrorBackoff     = 200 * time.Millisecond
	maxErrorBackoff     = 10 * time.Second
)

// syncer writes the certificate bundle into the Secret and the CA into the
// webhook configurations, as Gatekeeper's rotator does: it never creates
// an object, and it writes only where the content differs.
type syncer struct {
	client       kubernetes.Interface
	bundle       *certBundle
	namespace    string
	logger       *log.Logger
	resyncPeriod time.Duration
	// adopt: a valid bundle already in the Secret becomes this syncer's own instead of being
	// overwritten, as Gatekeeper's rotator keeps certificates that are still good. Replicas
	// that each made a bundle at start so agree on the first one written.
	adopt bool
}

func newSyncer(client kubernetes.Interface, bundle *certBundle, logger *log.Logger) *syncer {
	return &syncer{
		client:       client,
		bundle:       bundle,
		namespace:    gatekeeperNamespace,
		logger:       logger,
		resyncPeriod: defaultResyncPeriod,
	}
}

// syncOnce brings the three objects to the bundle's content. Like
// Gatekeeper's rotator it injects the CA into the webhook configurations
// only while the Secret exists: the rotator's reconcile starts from the
// Secret and stops when it is absent or being deleted.
func (s *syncer) syncOnce(ctx context.Context) error {
	secrets := s.client.CoreV1().Secrets(s.namespace)
	present, err := ensure(ctx, s.logger, "Secret "+s.namespace+"/"+secretName,
		func(ctx context.Context) (*corev1.Secret, error) {
			return secrets.Get(ctx, secretName, metav1.GetOptions{})
		},
		func(secret *corev1.Secret) bool {
			if s.adopt {
				if b, err := bundleFromSecret(secret.Data, time.Now()); err == nil {
					if !bytes.Equal(b.caCertPEM, s.bundle.caCertPEM) {
						s.logger.Printf("adopted the certificates already in the Secret %s/%s", s.namespace, secretName)
					}
					s.bundle = b
					return false
				}
			}
			return setSecretData(secret, s.bundle.secretData())
		},
		func(ctx context.Context, secret *corev1.Secret) (*corev1.Secret, error) {
			return secrets.Update(ctx, secret, metav1.UpdateOptions{})
		})
	if err != nil || !present {
		return err
	}

	ca := s.bundle.caCertPEM
	vwcs := s.client.AdmissionregistrationV1().ValidatingWebhookConfigurations()
	_, vErr := ensure(ctx, s.logger, "ValidatingWebhookConfiguration "+validatingWebhookConfName,
		func(ctx context.Context) (*admissionregistrationv1.ValidatingWebhookConfiguration, error) {
			return vwcs.Get(ctx, validatingWebhookConfName, metav1.GetOptions{})
		},
		func(conf *admissionregistrationv1.ValidatingWebhookConfiguration) bool {
			changed := false
			for i := range conf.Webhooks {
				changed = setCABundle(&conf.Webhooks[i].ClientConfig, ca) || changed
			}
			return changed
		},
		func(ctx context.Context, conf *admissionregistrationv1.ValidatingWebhookConfiguration) (*admissionregistrationv1.ValidatingWebhookConfiguration, error) {
			return vwcs.Update(ctx, conf, metav1.UpdateOptions{})
		})
	mwcs := s.client.AdmissionregistrationV1().MutatingWebhookConfigurations()
	_, mErr := ensure(ctx, s.logger, "MutatingWebhookConfiguration "+mutatingWebhookConfName,
		func(ctx context.Context) (*admissionregistrationv1.MutatingWebhookConfiguration, error) {
			return mwcs.Get(ctx, mutatingWebhookConfName, metav1.GetOptions{})
		},
		func(conf *admissionregistrationv1.MutatingWebhookConfiguration) bool {
			changed := false
			for i := range conf.Webhooks {
				changed = setCABundle(&conf.Webhooks[i].ClientConfig, ca) || changed
			}
			return changed
		},
		func(ctx context.Context, conf *admissionregistrationv1.MutatingWebhookConfiguration) (*admissionregistrationv1.MutatingWebhookConfiguration, error) {
			return mwcs.Update(ctx, conf, metav1.UpdateOptions{})
		})
	return errors.Join(vErr, mErr)
}

// ensure reads one object, lets change bring it to the wanted content and
// updates it, under the resourceVersion it was read at, if change says it
// differed; a conflict reads it again. It reports whether the object was
// there (and not being deleted).
func ensure[T metav1.Object](ctx context.Context, logger *log.Logger, what string,
	get func(context.Context) (T, error),
	change func(T) bool,
	update func(context.Context, T) (T, error),
) (bool, error) {
	present := false
	err := retry.RetryOnConflict(retry.DefaultRetry, func() error {
		present = false
		obj, err := get(ctx)
		if apierrors.IsNotFound(err) {
			return nil
		}
		if err != nil {
			return fmt.Errorf("reading the %s: %w", what, err)
		}
		if obj.GetDeletionTimestamp() != nil {
			return nil
		}
		present = true
		if !change(obj) {
			return nil
		}
		written, err := update(ctx, obj)
		if apierrors.IsNotFound(err) {
			present = false
			return nil
		}
		if err != nil {
			// Wrapped with %w, a conflict is still seen and retried.
			return fmt.Errorf("writing the %s: %w", what, err)
		}
		logger.Printf("wrote %s (resourceVersion %s)", what, written.GetResourceVersion())
		return nil
	})
	return present, err
}

// setSecretData puts want's entries into the Secret, keeping any others,
// and reports whether anything changed.
func setSecretData(secret *corev1.Secret, want map[string][]byte) bool {
	changed := false
	for key, value := range want {
		if have, ok := secret.Data[key]; ok && bytes.Equal(have, value) {
			continue
		}
		if secret.Data == nil {
			secret.Data = make(map[string][]byte, len(want))
		}
		secret.Data[key] = value
		changed = true
	}
	return changed
}

func setCABundle(config *admissionregistrationv1.WebhookClientConfig, ca []byte) bool {
	if bytes.Equal(config.CABundle, ca) {
		return false
	}
	config.CABundle = append([]byte(nil), ca...)
	return true
}

// run keeps the objects in sync until ctx ends: it syncs at start, on every
// change the watches see and every resync period, and backs off while
// syncing fails.
func (s *syncer) run(ctx context.Context) error {
	trigger := make(chan struct{}, 1)
	handler := cache.ResourceEventHandlerFuncs{
		AddFunc:    func(any) { poke(trigger) },
		UpdateFunc: func(any, any) { poke(trigger) },
	}

	byName := func(name string) informers.SharedInformerOption {
		return informers.WithTweakListOptions(func(o *metav1.ListOptions) {
			o.FieldSelector = fields.OneTermEqualSelector("metadata.name", name).String()
		})
	}
	secretFactory := informers.NewSharedInformerFactoryWithOptions(s.client, 0,
		informers.WithNamespace(s.namespace), byName(secretName))
	validatingFactory := informers.NewSharedInformerFactoryWithOptions(s.client, 0, byName(validatingWebhookConfName))
	mutatingFactory := informers.NewSharedInformerFactoryWithOptions(s.client, 0, byName(mutatingWebhookConfName))
	factories := []informers.SharedInformerFactory{secretFactory, validatingFactory, mutatingFactory}
	watched := []cache.SharedIndexInformer{
		secretFactory.Core().V1().Secrets().Informer(),
		validatingFactory.Admissionregistration().V1().ValidatingWebhookConfigurations().Informer(),
		mutatingFactory.Admissionregistration().V1().MutatingWebhookConfigurations().Informer(),
	}
	for _, informer := range watched {
		if _, err := informer.AddEventHandler(handler); err != nil {
			return fmt.Errorf("adding the watch handler: %w", err)
		}
	}
	for _, f := range factories {
		f.Start(ctx.Done())
	}
	defer func() {
		for _, f := range factories {
			f.Shutdown()
		}
	}()

	backoff := minErrorBackoff
	timer := time.NewTimer(s.resyncPeriod)
	timer.Stop()
	defer timer.Stop()
	for {
		err := s.syncOnce(ctx)
		if ctx.Err() != nil {
			return nil
		}
		if err == nil {
			backoff = minErrorBackoff
			if !sleep(ctx, timer, s.resyncPeriod, trigger) {
				return nil
			}
			continue
		}
		s.logger.Printf("syncing the certificate (retrying in %s): %v", backoff, err)
		// A failed sync is retried no sooner than minErrorBackoff, so
		// that a stream of watch events cannot make it spin; after that
		// a watch event ends the backoff, as the API server answers.
		if !sleep(ctx, timer, minErrorBackoff, nil) || !sleep(ctx, timer, backoff-minErrorBackoff, trigger) {
			return nil
		}
		backoff = min(2*backoff, maxErrorBackoff)
	}
}

// sleep waits d or until trigger fires (a nil trigger never does); it
// reports false if ctx ended first.
func sleep(ctx context.Context, timer *time.Timer, d time.Duration, trigger <-chan struct{}) bool {
	timer.Reset(d)
	defer timer.Stop()
	select {
	case <-ctx.Done():
		return false
	case <-timer.C:
	case <-trigger:
	}
	return true
}

func poke(trigger chan<- struct{}) {
	select {
	case trigger <- struct{}{}:
	default:
	}
}
