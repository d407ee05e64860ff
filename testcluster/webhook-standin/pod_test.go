package main

import (
	"bytes"
	"context"
	"io"
	"log"
	"os"
	"path/filepath"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/kubernetes/fake"
)

// TestBundleFromSecret: which Secret contents a replica keeps as its own, as Gatekeeper's
// rotator keeps certificates that are still good.
func TestBundleFromSecret(t *testing.T) {
	now := time.Now()
	good := testBundle(t)
	other := testBundle(t)
	wrongName, err := newCertBundle(now, []string{"elsewhere.example"})
	if err != nil {
		t.Fatal(err)
	}
	with := func(b *certBundle, change func(map[string][]byte)) map[string][]byte {
		d := b.secretData()
		if change != nil {
			change(d)
		}
		return d
	}
	cases := []struct {
		name string
		data map[string][]byte
		at   time.Time
		keep bool
	}{
		{"a whole valid bundle", with(good, nil), now, true},
		{"the empty Secret of the manifest", map[string][]byte{}, now, false},
		{"no CA key", with(good, func(d map[string][]byte) { delete(d, "ca.key") }), now, false},
		{"a serving certificate of another CA", with(good, func(d map[string][]byte) {
			d["tls.crt"], d["tls.key"] = other.certPEM, other.keyPEM
		}), now, false},
		{"a serving certificate for other names", with(wrongName, nil), now, false},
		{"a serving certificate that expires within a day", with(good, nil), now.Add(servingValidity - time.Hour), false},
		{"not PEM", with(good, func(d map[string][]byte) { d["ca.crt"] = []byte("junk") }), now, false},
	}
	for _, c := range cases {
		b, err := bundleFromSecret(c.data, c.at)
		if c.keep {
			if err != nil || !bytes.Equal(b.caCertPEM, good.caCertPEM) {
				t.Errorf("%s: not kept: %v", c.name, err)
			}
		} else if err == nil {
			t.Errorf("%s: kept", c.name)
		}
	}
}

// TestReplicasAgreeOnOneBundle: a replica whose Secret already holds another replica's
// valid bundle adopts it and writes the Secret no more.
func TestReplicasAgreeOnOneBundle(t *testing.T) {
	first := testBundle(t)
	secret := &corev1.Secret{
		ObjectMeta: metav1.ObjectMeta{Name: secretName, Namespace: gatekeeperNamespace},
		Data:       first.secretData(),
	}
	client := fake.NewClientset(secret)
	s := newSyncer(client, testBundle(t), log.New(io.Discard, "", 0))
	s.adopt = true
	if err := s.syncOnce(context.Background()); err != nil {
		t.Fatalf("sync: %v", err)
	}
	if !bytes.Equal(s.bundle.caCertPEM, first.caCertPEM) {
		t.Errorf("the replica kept its own CA instead of the one in the Secret")
	}
	for _, a := range client.Actions() {
		if a.GetVerb() == "update" {
			t.Errorf("the replica wrote %s", a.GetResource().Resource)
		}
	}
}

// TestCertDirFollowsTheVolume: the served pair is the directory's, read again when it
// changes; an empty directory (the Secret not yet filled) is not ready.
func TestCertDirFollowsTheVolume(t *testing.T) {
	dir := t.TempDir()
	c := &certDirCert{dir: dir}
	if _, err := c.get(); err == nil {
		t.Errorf("an empty directory served a certificate")
	}
	for _, b := range []*certBundle{testBundle(t), testBundle(t)} {
		for name, data := range map[string][]byte{"tls.crt": b.certPEM, "tls.key": b.keyPEM} {
			if err := os.WriteFile(filepath.Join(dir, name), data, 0o644); err != nil {
				t.Fatal(err)
			}
		}
		got, err := c.get()
		if err != nil {
			t.Fatalf("get: %v", err)
		}
		if !bytes.Equal(got.Certificate[0], b.tlsCert.Certificate[0]) {
			t.Errorf("served a certificate other than the directory's")
		}
	}
}
