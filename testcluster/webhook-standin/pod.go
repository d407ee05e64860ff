package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"sync"
	"time"

	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/clientcmd"
)

// As Gatekeeper's container, the stand-in takes Gatekeeper's own command line (the
// container's args) and acts as its pod does: with the webhook operation it serves the
// webhooks with the certificate in --cert-dir (the Secret's volume, read again as it
// changes), keeps that certificate in the Secret and the webhook configurations unless
// --disable-cert-rotation (keeping a valid one it finds there), and answers /readyz once it
// has a certificate to serve; every operation answers /healthz. It talks to the API server
// in-cluster (the pod's service-account token), or through --kubeconfig when given. Pods
// here share one network namespace, so every listener binds the pod's IP (--pod-ip) rather
// than every address. Gatekeeper's flags that change nothing here are accepted and ignored.

type podOptions struct {
	podIP               string
	port                int
	healthAddr          string
	certDir             string
	operations          stringList
	disableCertRotation bool
	// Accepted for Gatekeeper's command line; nothing here depends on them.
	ignoredBool   bool
	ignoredString stringList
}

func (p *podOptions) register(fs *flag.FlagSet) {
	fs.StringVar(&p.podIP, "pod-ip", "", "run as Gatekeeper's container: the pod's IP, which every listener binds")
	fs.IntVar(&p.port, "port", 8443, "Gatekeeper's webhook port")
	fs.StringVar(&p.healthAddr, "health-addr", ":9090", "Gatekeeper's health and readiness address")
	fs.StringVar(&p.certDir, "cert-dir", "/certs", "Gatekeeper's certificate directory (the Secret's volume)")
	fs.Var(&p.operations, "operation", "a Gatekeeper operation (webhook, mutation-webhook, audit, status, ...); may be repeated")
	fs.BoolVar(&p.disableCertRotation, "disable-cert-rotation", false, "do not keep the certificate in the Secret and webhook configurations")
	fs.BoolVar(&p.ignoredBool, "logtostderr", false, "accepted and ignored (Gatekeeper's)")
	fs.Var(&p.ignoredString, "disable-opa-builtin", "accepted and ignored (Gatekeeper's)")
}

// serves reports whether the container runs Gatekeeper's webhook: with the webhook
// operation, or with no operation given (all of them, as in Gatekeeper).
func (p *podOptions) servesWebhook() bool {
	if len(p.operations) == 0 {
		return true
	}
	for _, op := range p.operations {
		if op == "webhook" || op == "mutation-webhook" {
			return true
		}
	}
	return false
}

func (p *podOptions) bind(addr string) (string, error) {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return "", fmt.Errorf("address %q: %w", addr, err)
	}
	if host == "" || host == "0.0.0.0" || host == "::" {
		host = p.podIP
	}
	return net.JoinHostPort(host, port), nil
}

func podRestConfig(kubeconfig string) (*rest.Config, error) {
	if kubeconfig != "" {
		return clientcmd.BuildConfigFromFlags("", kubeconfig)
	}
	return rest.InClusterConfig()
}

// servePod runs the stand-in as Gatekeeper's container until ctx ends.
func servePod(ctx context.Context, o options, logger *log.Logger) error {
	p := o.pod
	restConfig, err := podRestConfig(o.kubeconfig)
	if err != nil {
		return fmt.Errorf("loading the API server's configuration: %w", err)
	}
	restConfig.UserAgent = "webhook-standin"
	client, err := kubernetes.NewForConfig(restConfig)
	if err != nil {
		return fmt.Errorf("making the API client: %w", err)
	}
	certs := &certDirCert{dir: p.certDir}

	healthAddr, err := p.bind(p.healthAddr)
	if err != nil {
		return err
	}
	healthLn, err := net.Listen("tcp", healthAddr)
	if err != nil {
		return fmt.Errorf("listening on %s: %w", healthAddr, err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("GET /healthz", func(w http.ResponseWriter, _ *http.Request) { _, _ = w.Write([]byte("ok")) })
	webhook := p.servesWebhook()
	mux.HandleFunc("GET /readyz", func(w http.ResponseWriter, _ *http.Request) {
		if webhook {
			if _, err := certs.get(); err != nil {
				http.Error(w, "webhook certificate not ready: "+err.Error(), http.StatusServiceUnavailable)
				return
			}
		}
		_, _ = w.Write([]byte("ok"))
	})
	health := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second, ErrorLog: logger}
	errs := make(chan error, 3)
	go func() { errs <- health.Serve(healthLn) }()
	servers := []*http.Server{health}

	if webhook {
		addr, err := p.bind(":" + strconv.Itoa(p.port))
		if err != nil {
			return err
		}
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			return fmt.Errorf("listening on %s: %w", addr, err)
		}
		srv := &http.Server{
			Handler: newAdmitter(o.exemptNamespaces, logger).handler(),
			TLSConfig: &tls.Config{
				GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) { return certs.get() },
				MinVersion:     tls.VersionTLS13,
			},
			ReadHeaderTimeout: 10 * time.Second,
			ErrorLog:          logger,
		}
		go func() { errs <- srv.ServeTLS(ln, "", "") }()
		servers = append(servers, srv)
	}
	logger.Printf("started as Gatekeeper's container on %s: operations %q, webhook %t, certificate rotation %t, exempt namespaces %q, API server %s",
		p.podIP, p.operations, webhook, webhook && !p.disableCertRotation, o.exemptNamespaces, restConfig.Host)

	syncDone := make(chan error, 1)
	syncCtx, cancelSync := context.WithCancel(ctx)
	defer cancelSync()
	if webhook && !p.disableCertRotation {
		bundle, err := startingBundle(ctx, client, logger)
		if err != nil {
			return err
		}
		s := newSyncer(client, bundle, logger)
		s.adopt = true
		go func() { syncDone <- s.run(syncCtx) }()
	}

	var failure error
	select {
	case <-ctx.Done():
	case err := <-errs:
		failure = fmt.Errorf("serving: %w", err)
	case err := <-syncDone:
		if err != nil {
			failure = fmt.Errorf("keeping the certificate in sync: %w", err)
		}
	}
	cancelSync()
	shutdownCtx, cancel := context.WithTimeout(context.Background(), shutdownTimeout)
	defer cancel()
	for _, srv := range servers {
		// Connections still open at the deadline (the API server keeps its own) are closed.
		if err := srv.Shutdown(shutdownCtx); err != nil {
			logger.Printf("closing the connections still open after %s: %v", shutdownTimeout, err)
			_ = srv.Close()
		}
	}
	logger.Print("stopped")
	return failure
}

// startingBundle is the valid bundle the Secret already holds, or a new one.
func startingBundle(ctx context.Context, client kubernetes.Interface, logger *log.Logger) (*certBundle, error) {
	secret, err := client.CoreV1().Secrets(gatekeeperNamespace).Get(ctx, secretName, metav1.GetOptions{})
	if err == nil {
		if b, err := bundleFromSecret(secret.Data, time.Now()); err == nil {
			logger.Printf("keeping the certificates already in the Secret %s/%s", gatekeeperNamespace, secretName)
			return b, nil
		}
	} else if !apierrors.IsNotFound(err) {
		logger.Printf("reading the Secret %s/%s: %v", gatekeeperNamespace, secretName, err)
	}
	b, err := newCertBundle(time.Now(), servingDNSNames())
	if err != nil {
		return nil, fmt.Errorf("making the certificates: %w", err)
	}
	return b, nil
}

// bundleFromSecret reads a bundle from the Secret's data, if it is one the rotator would
// keep: a CA and a serving certificate it signed for the service's names, both valid for
// another day, with their keys.
func bundleFromSecret(data map[string][]byte, now time.Time) (*certBundle, error) {
	for _, k := range []string{"ca.crt", "ca.key", "tls.crt", "tls.key"} {
		if len(data[k]) == 0 {
			return nil, fmt.Errorf("no %s", k)
		}
	}
	caBlock, _ := pem.Decode(data["ca.crt"])
	if caBlock == nil {
		return nil, errors.New("ca.crt is not PEM")
	}
	ca, err := x509.ParseCertificate(caBlock.Bytes)
	if err != nil {
		return nil, fmt.Errorf("ca.crt: %w", err)
	}
	if _, err := tls.X509KeyPair(data["ca.crt"], data["ca.key"]); err != nil {
		return nil, fmt.Errorf("CA key pair: %w", err)
	}
	pair, err := tls.X509KeyPair(data["tls.crt"], data["tls.key"])
	if err != nil {
		return nil, fmt.Errorf("serving key pair: %w", err)
	}
	leaf, err := x509.ParseCertificate(pair.Certificate[0])
	if err != nil {
		return nil, fmt.Errorf("tls.crt: %w", err)
	}
	pool := x509.NewCertPool()
	pool.AddCert(ca)
	soon := now.Add(24 * time.Hour)
	if _, err := leaf.Verify(x509.VerifyOptions{DNSName: servingDNSNames()[0], Roots: pool, CurrentTime: soon}); err != nil {
		return nil, fmt.Errorf("serving certificate: %w", err)
	}
	if soon.After(ca.NotAfter) {
		return nil, errors.New("the CA expires within a day")
	}
	return &certBundle{
		caCertPEM: data["ca.crt"], caKeyPEM: data["ca.key"], certPEM: data["tls.crt"], keyPEM: data["tls.key"],
		tlsCert: pair, notAfter: leaf.NotAfter, dnsNames: leaf.DNSNames,
	}, nil
}

// certDirCert serves the key pair in a certificate directory, read again whenever its files
// change (the kubelet swaps a secret volume's content atomically).
type certDirCert struct {
	dir string

	mu              sync.Mutex
	certPEM, keyPEM []byte
	cert            *tls.Certificate
}

func (c *certDirCert) get() (*tls.Certificate, error) {
	certPEM, err := os.ReadFile(filepath.Join(c.dir, "tls.crt"))
	if err != nil {
		return nil, err
	}
	keyPEM, err := os.ReadFile(filepath.Join(c.dir, "tls.key"))
	if err != nil {
		return nil, err
	}
	if len(bytes.TrimSpace(certPEM)) == 0 || len(bytes.TrimSpace(keyPEM)) == 0 {
		return nil, errors.New("the certificate directory has no certificate yet")
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.cert != nil && bytes.Equal(certPEM, c.certPEM) && bytes.Equal(keyPEM, c.keyPEM) {
		return c.cert, nil
	}
	pair, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		return nil, fmt.Errorf("the certificate directory's key pair: %w", err)
	}
	c.certPEM, c.keyPEM, c.cert = certPEM, keyPEM, &pair
	return c.cert, nil
}
