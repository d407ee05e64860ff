package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"

	admissionv1 "k8s.io/api/admission/v1"
)

func TestCertificatesAreGatekeepers(t *testing.T) {
	bundle := testBundle(t)
	block, _ := pem.Decode(bundle.caCertPEM)
	if block == nil || block.Type != "CERTIFICATE" {
		t.Fatalf("ca.crt is not a PEM certificate")
	}
	ca, err := x509.ParseCertificate(block.Bytes)
	if err != nil {
		t.Fatalf("parsing the CA: %v", err)
	}
	if !ca.IsCA || ca.Subject.CommonName != "gatekeeper-ca" || ca.Subject.Organization[0] != "gatekeeper" {
		t.Errorf("CA subject %v, IsCA %v", ca.Subject, ca.IsCA)
	}
	// Gatekeeper's rotator reads ca.key back with ParsePKCS1PrivateKey.
	for name, keyPEM := range map[string][]byte{"ca.key": bundle.caKeyPEM, "tls.key": bundle.keyPEM} {
		block, _ := pem.Decode(keyPEM)
		if block == nil || block.Type != "RSA PRIVATE KEY" {
			t.Fatalf("%s is not an RSA PRIVATE KEY block", name)
		}
		if _, err := x509.ParsePKCS1PrivateKey(block.Bytes); err != nil {
			t.Errorf("parsing %s: %v", name, err)
		}
	}
	block, _ = pem.Decode(bundle.certPEM)
	leaf, err := x509.ParseCertificate(block.Bytes)
	if err != nil {
		t.Fatalf("parsing tls.crt: %v", err)
	}
	roots := x509.NewCertPool()
	roots.AddCert(ca)
	// Gatekeeper renews 90 days ahead; the certificate must verify then too.
	for _, at := range []time.Time{time.Now(), time.Now().Add(90 * 24 * time.Hour)} {
		for _, name := range []string{
			"gatekeeper-webhook-service.gatekeeper-system.svc",
			"gatekeeper-webhook-service.gatekeeper-system.svc.cluster.local",
		} {
			_, err := leaf.Verify(x509.VerifyOptions{
				DNSName: name, Roots: roots, CurrentTime: at,
				KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
			})
			if err != nil {
				t.Errorf("serving certificate for %s at %s: %v", name, at.Format(time.DateOnly), err)
			}
		}
	}
}

// writeKubeconfig writes a kubeconfig for an API server at server.
func writeKubeconfig(t *testing.T, server string) string {
	t.Helper()
	path := filepath.Join(t.TempDir(), "kubeconfig")
	content := fmt.Sprintf(`apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: %s
contexts:
- name: c
  context:
    cluster: c
    user: u
current-context: c
users:
- name: u
  user:
    token: t
`, server)
	if err := os.WriteFile(path, []byte(content), 0o600); err != nil {
		t.Fatalf("writing the kubeconfig: %v", err)
	}
	return path
}

// closedAddress is a loopback address nothing listens on.
func closedAddress(t *testing.T) string {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatalf("listening: %v", err)
	}
	addr := ln.Addr().String()
	if err := ln.Close(); err != nil {
		t.Fatalf("closing: %v", err)
	}
	return addr
}

// TestServesTLSWithoutAnAPIServer runs the program's server against an
// API server that is not there: the webhook answers over TLS from the
// start, verified against its CA under the service's name, and the sync
// only logs and backs off.
func TestServesTLSWithoutAnAPIServer(t *testing.T) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatalf("listening: %v", err)
	}
	var logs syncedLog
	logger := log.New(&logs, "", log.Lmicroseconds)
	o := options{
		kubeconfig:       writeKubeconfig(t, "https://"+closedAddress(t)),
		listen:           ln.Addr().String(),
		exemptNamespaces: []string{"gatekeeper-system"},
	}
	bundle := testBundle(t)
	ctx, cancel := context.WithCancel(context.Background())
	done := make(chan error, 1)
	go func() { done <- serveOn(ctx, ln, bundle, o, logger) }()

	checkTLSServer(t, ln.Addr().String(), bundle.caCertPEM)
	eventually(t, 10*time.Second, "a logged sync error", func() bool {
		return strings.Contains(logs.String(), "syncing the certificate (retrying in ")
	})

	cancel()
	if err := <-done; err != nil {
		t.Fatalf("serve: %v", err)
	}
	out := logs.String()
	t.Logf("%s", out)
	if strings.Count(out, "started: ") != 1 || !strings.Contains(out, "stopped") {
		t.Errorf("log %q, want one start line and a stop line", out)
	}
	if strings.Count(out, "denied ") != 1 {
		t.Errorf("log %q, want one denial line", out)
	}
	if strings.Contains(out, "PRIVATE KEY") {
		t.Errorf("the log holds key material: %q", out)
	}
}

func TestCommandLine(t *testing.T) {
	o, err := parseFlags([]string{"--kubeconfig", "k", "--listen", "0.0.0.0:8443",
		"--exempt-namespace", "gatekeeper-system", "--exempt-namespace", "kube-system"}, io.Discard)
	if err != nil {
		t.Fatalf("parsing: %v", err)
	}
	if o.kubeconfig != "k" || o.listen != "0.0.0.0:8443" || strings.Join(o.exemptNamespaces, ",") != "gatekeeper-system,kube-system" {
		t.Errorf("parsed %+v", o)
	}
	for _, args := range [][]string{
		{"--listen", "127.0.0.1:0"},
		{"--kubeconfig", "k"},
		{"--kubeconfig", "k", "--listen", "127.0.0.1:0", "extra"},
		{"--kubeconfig", "k", "--listen", "127.0.0.1:0", "--exempt-namespace", ""},
		{"--kubeconfig", "k", "--listen", "127.0.0.1:0", "--unknown"},
	} {
		if _, err := parseFlags(args, io.Discard); err == nil {
			t.Errorf("%q parsed without an error", args)
		}
		if code := run(args, io.Discard); code != 2 {
			t.Errorf("%q exited %d, want 2", args, code)
		}
	}
	if code := run([]string{"--kubeconfig", filepath.Join(t.TempDir(), "absent"), "--listen", "127.0.0.1:0"}, io.Discard); code != 1 {
		t.Errorf("an absent kubeconfig exited %d, want 1", code)
	}
}

// TestTLSServer checks the listener as the API server meets it.
func TestTLSServer(t *testing.T) {
	bundle := testBundle(t)
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatalf("listening: %v", err)
	}
	var logs syncedLog
	logger := log.New(&logs, "", 0)
	srv := newServer(bundle, newAdmitter([]string{"gatekeeper-system"}, logger), logger)
	served := make(chan error, 1)
	go func() { served <- srv.ServeTLS(ln, "", "") }()
	defer func() {
		if err := srv.Close(); err != nil {
			t.Errorf("closing: %v", err)
		}
		if err := <-served; err != http.ErrServerClosed {
			t.Errorf("serve: %v", err)
		}
	}()
	checkTLSServer(t, ln.Addr().String(), bundle.caCertPEM)
}

func checkTLSServer(t *testing.T, addr string, caPEM []byte) {
	t.Helper()
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(caPEM) {
		t.Fatalf("no CA in the bundle")
	}
	var transports []*http.Transport
	defer func() {
		for _, tr := range transports {
			tr.CloseIdleConnections()
		}
	}()
	clientFor := func(serverName string, maxVersion uint16) *http.Client {
		tr := &http.Transport{
			TLSClientConfig:   &tls.Config{RootCAs: roots, ServerName: serverName, MaxVersion: maxVersion},
			ForceAttemptHTTP2: true,
		}
		transports = append(transports, tr)
		return &http.Client{Timeout: 10 * time.Second, Transport: tr}
	}
	const svc = "gatekeeper-webhook-service.gatekeeper-system.svc"

	for _, name := range []string{svc, svc + ".cluster.local"} {
		resp, err := clientFor(name, 0).Get("https://" + addr + "/readyz")
		if err != nil {
			t.Fatalf("GET /readyz as %s: %v", name, err)
		}
		_ = resp.Body.Close()
		if resp.StatusCode != http.StatusOK {
			t.Errorf("GET /readyz as %s: %s", name, resp.Status)
		}
	}
	if _, err := clientFor("other.example", 0).Get("https://" + addr + "/healthz"); err == nil {
		t.Errorf("a client expecting another name accepted the certificate")
	}
	if _, err := clientFor(svc, tls.VersionTLS12).Get("https://" + addr + "/healthz"); err == nil {
		t.Errorf("a TLS 1.2 client was served; Gatekeeper's minimum is 1.3")
	}

	review := reviewJSON(t, "admission.k8s.io/v1", namespaceRequest(admissionv1.Create, namespaceJSON(t, "team-a", map[string]string{ignoreLabel: "yes"})))
	resp, err := clientFor(svc, 0).Post("https://"+addr+"/v1/admitlabel", "application/json", bytes.NewReader(review))
	if err != nil {
		t.Fatalf("POST /v1/admitlabel: %v", err)
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	var got admissionv1.AdmissionReview
	if err := json.Unmarshal(body, &got); err != nil {
		t.Fatalf("decoding %s: %v", body, err)
	}
	if got.Response == nil || got.Response.Allowed || got.Response.Result.Message != deniedIgnoreLabelMessage {
		t.Errorf("admitlabel answered %s, want the denial", body)
	}
}
