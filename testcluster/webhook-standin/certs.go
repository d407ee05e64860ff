package main

import (
	"bytes"
	"crypto/rand"
	"crypto/rsa"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"fmt"
	"math/big"
	"time"
)

// These follow the certificate rotator that Gatekeeper runs: the CA's name
// and organisation, a CA valid for ten years and a serving certificate for
// one, both back-dated by an hour, RSA 2048 keys in PKCS#1 PEM blocks.
const (
	caName              = "gatekeeper-ca"
	caOrganization      = "gatekeeper"
	caValidity          = 10 * 365 * 24 * time.Hour
	servingValidity     = 365 * 24 * time.Hour
	certBackdate        = time.Hour
	rsaKeyBits          = 2048
	serviceName         = "gatekeeper-webhook-service"
	gatekeeperNamespace = "gatekeeper-system"
)

// servingDNSNames are the names the serving certificate is issued for; the
// first is the one the API server puts in its TLS ServerName.
func servingDNSNames() []string {
	svc := serviceName + "." + gatekeeperNamespace + ".svc"
	return []string{svc, svc + ".cluster.local"}
}

// certBundle is the CA and the serving certificate it signed, PEM-encoded
// as they go into the Secret, and the parsed pair the TLS listener serves.
type certBundle struct {
	caCertPEM []byte
	caKeyPEM  []byte
	certPEM   []byte
	keyPEM    []byte
	tlsCert   tls.Certificate
	notAfter  time.Time
	dnsNames  []string
}

// newCertBundle makes a fresh CA and a serving certificate for dnsNames.
func newCertBundle(now time.Time, dnsNames []string) (*certBundle, error) {
	if len(dnsNames) == 0 {
		return nil, fmt.Errorf("making the serving certificate: no DNS names")
	}
	begin := now.Add(-certBackdate)

	caKey, err := rsa.GenerateKey(rand.Reader, rsaKeyBits)
	if err != nil {
		return nil, fmt.Errorf("generating the CA key: %w", err)
	}
	caTemplate := &x509.Certificate{
		SerialNumber: big.NewInt(0),
		Subject: pkix.Name{
			CommonName:   caName,
			Organization: []string{caOrganization},
		},
		DNSNames:              []string{caName},
		NotBefore:             begin,
		NotAfter:              now.Add(caValidity),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment | x509.KeyUsageCertSign,
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, caKey.Public(), caKey)
	if err != nil {
		return nil, fmt.Errorf("signing the CA certificate: %w", err)
	}
	caCert, err := x509.ParseCertificate(caDER)
	if err != nil {
		return nil, fmt.Errorf("parsing the CA certificate: %w", err)
	}

	key, err := rsa.GenerateKey(rand.Reader, rsaKeyBits)
	if err != nil {
		return nil, fmt.Errorf("generating the serving key: %w", err)
	}
	template := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: dnsNames[0]},
		DNSNames:              append([]string(nil), dnsNames...),
		NotBefore:             begin,
		NotAfter:              now.Add(servingValidity),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, caCert, key.Public(), caKey)
	if err != nil {
		return nil, fmt.Errorf("signing the serving certificate: %w", err)
	}

	b := &certBundle{
		caCertPEM: encodePEM("CERTIFICATE", caDER),
		caKeyPEM:  encodePEM("RSA PRIVATE KEY", x509.MarshalPKCS1PrivateKey(caKey)),
		certPEM:   encodePEM("CERTIFICATE", der),
		keyPEM:    encodePEM("RSA PRIVATE KEY", x509.MarshalPKCS1PrivateKey(key)),
		notAfter:  template.NotAfter,
		dnsNames:  template.DNSNames,
	}
	b.tlsCert, err = tls.X509KeyPair(b.certPEM, b.keyPEM)
	if err != nil {
		return nil, fmt.Errorf("loading the serving key pair: %w", err)
	}
	return b, nil
}

func encodePEM(blockType string, der []byte) []byte {
	var buf bytes.Buffer
	// Writing into a bytes.Buffer cannot fail.
	_ = pem.Encode(&buf, &pem.Block{Type: blockType, Bytes: der})
	return buf.Bytes()
}

// secretData is the Secret's content as Gatekeeper's rotator writes it.
func (b *certBundle) secretData() map[string][]byte {
	return map[string][]byte{
		"ca.crt":  b.caCertPEM,
		"ca.key":  b.caKeyPEM,
		"tls.crt": b.certPEM,
		"tls.key": b.keyPEM,
	}
}
