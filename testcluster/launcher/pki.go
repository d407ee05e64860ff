package main

import (
	"crypto/x509"
	"encoding/base64"
	"fmt"
	"net"
	"os"
	"path/filepath"
)

// pki holds the files the control plane is configured with.
type pki struct {
	caCert, caKey                   string
	servingCert, servingKey         string
	frontProxyCA                    string
	proxyClientCert, proxyClientKey string
	saKey, saPub                    string
	// kubeconfigs by user: admin, kube-controller-manager, kube-scheduler, kwok.
	kubeconfigs map[string]string
}

// kubeconfigUser is a client certificate identity and the kubeconfig written for it.
type kubeconfigUser struct {
	file       string
	commonName string
	orgs       []string
}

func kubeconfigUsers() []kubeconfigUser {
	return []kubeconfigUser{
		{"admin", "kubernetes-admin", []string{"system:masters"}},
		{"kube-controller-manager", "system:kube-controller-manager", nil},
		{"kube-scheduler", "system:kube-scheduler", nil},
		{"kwok", "kwok-controller", []string{"system:masters"}},
	}
}

// newPKI writes a cluster CA, the apiserver's serving certificate (for localhost, 127.0.0.1,
// the advertise address and the kubernetes Service), a front-proxy CA and client, the
// service-account signing key, and one kubeconfig per user under stateDir.
func newPKI(stateDir, serverURL string, advertise, serviceIP net.IP) (*pki, error) {
	dir := filepath.Join(stateDir, "pki")
	if err := os.MkdirAll(dir, 0o700); err != nil {
		return nil, err
	}
	p := &pki{kubeconfigs: map[string]string{}}
	ca, err := newCA("policy-warden-test-ca")
	if err != nil {
		return nil, err
	}
	if p.caCert, p.caKey, err = ca.write(dir, "ca"); err != nil {
		return nil, err
	}
	serving, err := ca.issue(certRequest{
		commonName: "kube-apiserver",
		dnsNames: []string{"localhost", "kubernetes", "kubernetes.default", "kubernetes.default.svc",
			"kubernetes.default.svc.cluster.local"},
		ips:    []net.IP{net.ParseIP("127.0.0.1"), advertise, serviceIP},
		usages: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	})
	if err != nil {
		return nil, err
	}
	if p.servingCert, p.servingKey, err = serving.write(dir, "apiserver"); err != nil {
		return nil, err
	}
	fp, err := newCA("policy-warden-front-proxy-ca")
	if err != nil {
		return nil, err
	}
	if p.frontProxyCA, _, err = fp.write(dir, "front-proxy-ca"); err != nil {
		return nil, err
	}
	proxyClient, err := fp.issue(certRequest{commonName: "front-proxy-client", usages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}})
	if err != nil {
		return nil, err
	}
	if p.proxyClientCert, p.proxyClientKey, err = proxyClient.write(dir, "front-proxy-client"); err != nil {
		return nil, err
	}
	if p.saKey, p.saPub, err = writeServiceAccountKey(dir); err != nil {
		return nil, err
	}
	for _, u := range kubeconfigUsers() {
		client, err := ca.issue(certRequest{commonName: u.commonName, orgs: u.orgs, usages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}})
		if err != nil {
			return nil, err
		}
		if _, _, err := client.write(dir, u.file); err != nil {
			return nil, err
		}
		path := filepath.Join(stateDir, u.file+".kubeconfig")
		if err := writeKubeconfig(path, serverURL, ca.certPEM, client, u.commonName); err != nil {
			return nil, fmt.Errorf("writing kubeconfig for %s: %w", u.file, err)
		}
		p.kubeconfigs[u.file] = path
	}
	return p, nil
}

func writeKubeconfig(path, serverURL string, caPEM []byte, client *keyPair, user string) error {
	b64 := base64.StdEncoding.EncodeToString
	text := fmt.Sprintf(`apiVersion: v1
kind: Config
clusters:
- name: policy-warden-test
  cluster:
    server: %s
    certificate-authority-data: %s
users:
- name: %s
  user:
    client-certificate-data: %s
    client-key-data: %s
contexts:
- name: policy-warden-test
  context:
    cluster: policy-warden-test
    user: %s
current-context: policy-warden-test
`, serverURL, b64(caPEM), user, b64(client.certPEM), b64(client.keyPEM), user)
	return os.WriteFile(path, []byte(text), 0o600)
}
