package main

import (
	"bytes"
	"context"
	"errors"
	"log"
	"strings"
	"sync"
	"testing"
	"time"

	admissionregistrationv1 "k8s.io/api/admissionregistration/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/client-go/kubernetes/fake"
	k8stesting "k8s.io/client-go/testing"
)

// testBundle makes a fresh CA and serving certificate.
func testBundle(t *testing.T) *certBundle {
	t.Helper()
	b, err := newCertBundle(time.Now(), servingDNSNames())
	if err != nil {
		t.Fatalf("making the certificates: %v", err)
	}
	return b
}

// syncedLog is a log sink that goroutines may write while a test reads it.
type syncedLog struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (l *syncedLog) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.buf.Write(p)
}

func (l *syncedLog) String() string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.buf.String()
}

func gatekeeperSecret() *corev1.Secret {
	return &corev1.Secret{
		ObjectMeta: metav1.ObjectMeta{
			Name: secretName, Namespace: gatekeeperNamespace, ResourceVersion: "7",
			Labels: map[string]string{"gatekeeper.sh/system": "yes"},
		},
		Data: map[string][]byte{"other": []byte("kept")},
	}
}

func validatingConf(caBundles ...[]byte) *admissionregistrationv1.ValidatingWebhookConfiguration {
	conf := &admissionregistrationv1.ValidatingWebhookConfiguration{
		ObjectMeta: metav1.ObjectMeta{Name: validatingWebhookConfName, ResourceVersion: "11"},
	}
	for i, ca := range caBundles {
		path := []string{"/v1/admit", "/v1/admitlabel"}[i%2]
		conf.Webhooks = append(conf.Webhooks, admissionregistrationv1.ValidatingWebhook{
			Name: []string{"validation.gatekeeper.sh", "check-ignore-label.gatekeeper.sh"}[i%2],
			ClientConfig: admissionregistrationv1.WebhookClientConfig{
				Service:  &admissionregistrationv1.ServiceReference{Namespace: gatekeeperNamespace, Name: serviceName, Path: &path},
				CABundle: ca,
			},
		})
	}
	return conf
}

func mutatingConf(caBundles ...[]byte) *admissionregistrationv1.MutatingWebhookConfiguration {
	conf := &admissionregistrationv1.MutatingWebhookConfiguration{
		ObjectMeta: metav1.ObjectMeta{Name: mutatingWebhookConfName, ResourceVersion: "12"},
	}
	for _, ca := range caBundles {
		path := "/v1/mutate"
		conf.Webhooks = append(conf.Webhooks, admissionregistrationv1.MutatingWebhook{
			Name: "mutation.gatekeeper.sh",
			ClientConfig: admissionregistrationv1.WebhookClientConfig{
				Service:  &admissionregistrationv1.ServiceReference{Namespace: gatekeeperNamespace, Name: serviceName, Path: &path},
				CABundle: ca,
			},
		})
	}
	return conf
}

// writes lists the create, update and patch actions the fake saw.
func writes(client *fake.Clientset) []k8stesting.Action {
	var out []k8stesting.Action
	for _, a := range client.Actions() {
		switch a.GetVerb() {
		case "create", "update", "patch", "delete":
			out = append(out, a)
		}
	}
	return out
}

func describe(actions []k8stesting.Action) string {
	var parts []string
	for _, a := range actions {
		parts = append(parts, a.GetVerb()+" "+a.GetResource().Resource)
	}
	return strings.Join(parts, ", ")
}

func TestSyncWrites(t *testing.T) {
	bundle := testBundle(t)
	ca := bundle.caCertPEM
	stale := []byte("-----BEGIN CERTIFICATE-----\nstale\n-----END CERTIFICATE-----\n")
	inSync := gatekeeperSecret()
	inSync.Data = bundle.secretData()
	deleting := gatekeeperSecret()
	deleting.DeletionTimestamp = &metav1.Time{Time: time.Now()}
	deleting.Finalizers = []string{"example.com/hold"}
	elsewhere := gatekeeperSecret()
	elsewhere.Namespace = "default"

	tests := []struct {
		name    string
		objects []runtime.Object
		// The resources written by the first pass, in order.
		wantFirst []string
	}{
		{name: "nothing there", wantFirst: nil},
		{
			name:      "webhook configurations without the secret",
			objects:   []runtime.Object{validatingConf(nil, nil), mutatingConf(nil)},
			wantFirst: nil,
		},
		{
			name:      "secret in another namespace",
			objects:   []runtime.Object{elsewhere, validatingConf(nil)},
			wantFirst: nil,
		},
		{
			name:      "secret being deleted",
			objects:   []runtime.Object{deleting, validatingConf(nil)},
			wantFirst: nil,
		},
		{
			name:      "secret alone",
			objects:   []runtime.Object{gatekeeperSecret()},
			wantFirst: []string{"secrets"},
		},
		{
			name:      "all three",
			objects:   []runtime.Object{gatekeeperSecret(), validatingConf(nil, stale), mutatingConf(nil)},
			wantFirst: []string{"secrets", "validatingwebhookconfigurations", "mutatingwebhookconfigurations"},
		},
		{
			name:      "validating configuration only partly stale",
			objects:   []runtime.Object{inSync, validatingConf(ca, stale), mutatingConf(ca)},
			wantFirst: []string{"validatingwebhookconfigurations"},
		},
		{
			name:      "everything already in sync",
			objects:   []runtime.Object{inSync, validatingConf(ca, ca), mutatingConf(ca)},
			wantFirst: nil,
		},
		{
			name:      "configuration without webhooks",
			objects:   []runtime.Object{inSync, validatingConf(), mutatingConf()},
			wantFirst: nil,
		},
	}
	for _, tc := range tests {
		t.Run(tc.name, func(t *testing.T) {
			client := fake.NewClientset(tc.objects...)
			var logs syncedLog
			s := newSyncer(client, bundle, log.New(&logs, "", 0))

			if err := s.syncOnce(context.Background()); err != nil {
				t.Fatalf("first pass: %v", err)
			}
			first := writes(client)
			var got []string
			for _, a := range first {
				if a.GetVerb() != "update" {
					t.Errorf("first pass did %s %s, want only updates", a.GetVerb(), a.GetResource().Resource)
				}
				got = append(got, a.GetResource().Resource)
			}
			if strings.Join(got, ",") != strings.Join(tc.wantFirst, ",") {
				t.Fatalf("first pass wrote [%s], want %v", describe(first), tc.wantFirst)
			}
			if lines := strings.Count(logs.String(), "\n"); lines != len(tc.wantFirst) {
				t.Errorf("first pass logged %d lines for %d writes: %q", lines, len(tc.wantFirst), logs.String())
			}
			for _, secret := range []string{string(bundle.caKeyPEM), string(bundle.keyPEM), "PRIVATE KEY"} {
				if strings.Contains(logs.String(), secret) {
					t.Errorf("the log holds key material: %q", logs.String())
				}
			}
			for _, a := range first {
				obj := a.(k8stesting.UpdateAction).GetObject().(metav1.Object)
				if want := map[string]string{"secrets": "7", "validatingwebhookconfigurations": "11", "mutatingwebhookconfigurations": "12"}[a.GetResource().Resource]; obj.GetResourceVersion() != want {
					t.Errorf("%s updated at resourceVersion %q, want the one read, %q", a.GetResource().Resource, obj.GetResourceVersion(), want)
				}
			}
			checkInSync(t, client, bundle, tc.wantFirst)

			client.ClearActions()
			if err := s.syncOnce(context.Background()); err != nil {
				t.Fatalf("second pass: %v", err)
			}
			if second := writes(client); len(second) != 0 {
				t.Errorf("second pass wrote [%s], want nothing", describe(second))
			}
		})
	}
}

// checkInSync checks that each written resource holds the bundle.
func checkInSync(t *testing.T, client *fake.Clientset, bundle *certBundle, written []string) {
	t.Helper()
	ctx := context.Background()
	for _, resource := range written {
		switch resource {
		case "secrets":
			secret, err := client.CoreV1().Secrets(gatekeeperNamespace).Get(ctx, secretName, metav1.GetOptions{})
			if err != nil {
				t.Fatalf("reading the secret: %v", err)
			}
			for _, key := range []string{"ca.crt", "ca.key", "tls.crt", "tls.key"} {
				if !bytes.Equal(secret.Data[key], bundle.secretData()[key]) {
					t.Errorf("secret %s is not the bundle's", key)
				}
			}
			if string(secret.Data["other"]) != "kept" {
				t.Errorf("secret lost its other key: %v", secret.Data["other"])
			}
			if secret.Labels["gatekeeper.sh/system"] != "yes" {
				t.Errorf("secret lost its labels: %v", secret.Labels)
			}
		case "validatingwebhookconfigurations":
			conf, err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Get(ctx, validatingWebhookConfName, metav1.GetOptions{})
			if err != nil {
				t.Fatalf("reading the validating configuration: %v", err)
			}
			for _, wh := range conf.Webhooks {
				if !bytes.Equal(wh.ClientConfig.CABundle, bundle.caCertPEM) {
					t.Errorf("webhook %s caBundle is not the CA", wh.Name)
				}
				if wh.ClientConfig.Service == nil || wh.ClientConfig.Service.Name != serviceName {
					t.Errorf("webhook %s lost its service", wh.Name)
				}
			}
		case "mutatingwebhookconfigurations":
			conf, err := client.AdmissionregistrationV1().MutatingWebhookConfigurations().Get(ctx, mutatingWebhookConfName, metav1.GetOptions{})
			if err != nil {
				t.Fatalf("reading the mutating configuration: %v", err)
			}
			for _, wh := range conf.Webhooks {
				if !bytes.Equal(wh.ClientConfig.CABundle, bundle.caCertPEM) {
					t.Errorf("webhook %s caBundle is not the CA", wh.Name)
				}
			}
		}
	}
}

func TestSyncRetriesAConflict(t *testing.T) {
	bundle := testBundle(t)
	client := fake.NewClientset(gatekeeperSecret(), validatingConf(nil))
	conflicts := 0
	client.PrependReactor("update", "secrets", func(k8stesting.Action) (bool, runtime.Object, error) {
		if conflicts > 0 {
			return false, nil, nil
		}
		conflicts++
		return true, nil, apierrors.NewConflict(schema.GroupResource{Resource: "secrets"}, secretName, errors.New("the object has been modified"))
	})
	s := newSyncer(client, bundle, log.New(&syncedLog{}, "", 0))
	if err := s.syncOnce(context.Background()); err != nil {
		t.Fatalf("sync: %v", err)
	}
	var verbs []string
	for _, a := range client.Actions() {
		if a.GetResource().Resource == "secrets" {
			verbs = append(verbs, a.GetVerb())
		}
	}
	if got := strings.Join(verbs, ","); got != "get,update,get,update" {
		t.Errorf("secret actions %s, want a read again after the conflict", got)
	}
	checkInSync(t, client, bundle, []string{"secrets", "validatingwebhookconfigurations"})
}

func TestSyncReportsReadErrors(t *testing.T) {
	bundle := testBundle(t)
	client := fake.NewClientset(gatekeeperSecret(), validatingConf(nil), mutatingConf(nil))
	client.PrependReactor("get", "validatingwebhookconfigurations", func(k8stesting.Action) (bool, runtime.Object, error) {
		return true, nil, apierrors.NewInternalError(errors.New("etcd is away"))
	})
	s := newSyncer(client, bundle, log.New(&syncedLog{}, "", 0))
	err := s.syncOnce(context.Background())
	if err == nil || !strings.Contains(err.Error(), "reading the ValidatingWebhookConfiguration") || !apierrors.IsInternalError(err) {
		t.Fatalf("sync error %v, want the wrapped read error", err)
	}
	// The other two objects are still brought in sync.
	checkInSync(t, client, bundle, []string{"secrets", "mutatingwebhookconfigurations"})
}

// eventually waits up to timeout for cond, checking it every few
// milliseconds.
func eventually(t *testing.T, timeout time.Duration, what string, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(timeout)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("timed out after %s waiting for %s", timeout, what)
		}
		time.Sleep(5 * time.Millisecond)
	}
}

func TestRunFollowsTheWatches(t *testing.T) {
	bundle := testBundle(t)
	client := fake.NewClientset()
	var logs syncedLog
	s := newSyncer(client, bundle, log.New(&logs, "", 0))
	// Only the watches can bring the objects in sync within the test.
	s.resyncPeriod = time.Hour

	ctx, cancel := context.WithCancel(context.Background())
	done := make(chan error, 1)
	go func() { done <- s.run(ctx) }()
	defer func() {
		cancel()
		if err := <-done; err != nil {
			t.Errorf("run: %v", err)
		}
	}()

	bg := context.Background()
	caBundleSet := func() bool {
		conf, err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Get(bg, validatingWebhookConfName, metav1.GetOptions{})
		return err == nil && len(conf.Webhooks) == 2 &&
			bytes.Equal(conf.Webhooks[0].ClientConfig.CABundle, bundle.caCertPEM) &&
			bytes.Equal(conf.Webhooks[1].ClientConfig.CABundle, bundle.caCertPEM)
	}
	secretSet := func() bool {
		secret, err := client.CoreV1().Secrets(gatekeeperNamespace).Get(bg, secretName, metav1.GetOptions{})
		return err == nil && bytes.Equal(secret.Data["tls.crt"], bundle.certPEM)
	}

	// The configuration comes first and waits for the secret.
	if _, err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Create(bg, validatingConf(nil, nil), metav1.CreateOptions{}); err != nil {
		t.Fatalf("creating the validating configuration: %v", err)
	}
	if _, err := client.CoreV1().Secrets(gatekeeperNamespace).Create(bg, gatekeeperSecret(), metav1.CreateOptions{}); err != nil {
		t.Fatalf("creating the secret: %v", err)
	}
	eventually(t, 10*time.Second, "the secret and the caBundle", func() bool { return secretSet() && caBundleSet() })

	// A configuration recreated without its CA gets it again.
	if err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Delete(bg, validatingWebhookConfName, metav1.DeleteOptions{}); err != nil {
		t.Fatalf("deleting the validating configuration: %v", err)
	}
	if _, err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Create(bg, validatingConf(nil, nil), metav1.CreateOptions{}); err != nil {
		t.Fatalf("recreating the validating configuration: %v", err)
	}
	eventually(t, 10*time.Second, "the caBundle on the recreated configuration", caBundleSet)

	// The secret's data overwritten by someone else is written again.
	secret, err := client.CoreV1().Secrets(gatekeeperNamespace).Get(bg, secretName, metav1.GetOptions{})
	if err != nil {
		t.Fatalf("reading the secret: %v", err)
	}
	secret.Data = nil
	if _, err := client.CoreV1().Secrets(gatekeeperNamespace).Update(bg, secret, metav1.UpdateOptions{}); err != nil {
		t.Fatalf("emptying the secret: %v", err)
	}
	eventually(t, 10*time.Second, "the secret written again", secretSet)

	wantLines := 4 // secret, configuration, configuration again, secret again
	eventually(t, 10*time.Second, "the write log lines", func() bool { return strings.Count(logs.String(), "wrote ") == wantLines })
	if strings.Count(logs.String(), "\n") != wantLines {
		t.Errorf("log %q, want %d lines", logs.String(), wantLines)
	}
}

func TestRunRecoversOnAWatchEventDuringBackoff(t *testing.T) {
	bundle := testBundle(t)
	client := fake.NewClientset(gatekeeperSecret())
	var mu sync.Mutex
	failures, failing := 0, true
	client.PrependReactor("get", "secrets", func(k8stesting.Action) (bool, runtime.Object, error) {
		mu.Lock()
		defer mu.Unlock()
		if !failing {
			return false, nil, nil
		}
		failures++
		return true, nil, apierrors.NewServiceUnavailable("starting")
	})
	var logs syncedLog
	s := newSyncer(client, bundle, log.New(&logs, "", 0))
	s.resyncPeriod = time.Hour

	ctx, cancel := context.WithCancel(context.Background())
	done := make(chan error, 1)
	go func() { done <- s.run(ctx) }()
	defer func() {
		cancel()
		if err := <-done; err != nil {
			t.Errorf("run: %v", err)
		}
	}()

	// Five failures put the next retry 3.2 s away.
	eventually(t, 10*time.Second, "five failed syncs", func() bool {
		mu.Lock()
		defer mu.Unlock()
		return failures >= 5
	})
	mu.Lock()
	failing = false
	mu.Unlock()
	start := time.Now()
	bg := context.Background()
	if _, err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Create(bg, validatingConf(nil), metav1.CreateOptions{}); err != nil {
		t.Fatalf("creating the validating configuration: %v", err)
	}
	eventually(t, 10*time.Second, "the caBundle", func() bool {
		conf, err := client.AdmissionregistrationV1().ValidatingWebhookConfigurations().Get(bg, validatingWebhookConfName, metav1.GetOptions{})
		return err == nil && bytes.Equal(conf.Webhooks[0].ClientConfig.CABundle, bundle.caCertPEM)
	})
	if took := time.Since(start); took > 2*time.Second {
		t.Errorf("the watch event took %s to end the backoff", took)
	}
	if n := strings.Count(logs.String(), "syncing the certificate (retrying in "); n < 5 {
		t.Errorf("logged %d failures, want a line for each: %q", n, logs.String())
	}
}
