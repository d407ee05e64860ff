// Command webhook-standin plays the admission-webhook side of OPA
// Gatekeeper v3.19.1 against a real kube-apiserver: it serves the webhook
// endpoints over TLS with a certificate it makes at start, and keeps that
// CA and certificate in Gatekeeper's Secret and webhook configurations as
// Gatekeeper's certificate rotator does.
package main

import (
	"context"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
)

const shutdownTimeout = 5 * time.Second

type options struct {
	kubeconfig       string
	listen           string
	exemptNamespaces []string
	// pod is set when the stand-in runs as Gatekeeper's container (--pod-ip given).
	pod *podOptions
}

// stringList is a flag that may be given more than once.
type stringList []string

func (l *stringList) String() string { return strings.Join(*l, ",") }

func (l *stringList) Set(v string) error {
	if v == "" {
		return errors.New("empty value")
	}
	*l = append(*l, v)
	return nil
}

func parseFlags(args []string, output io.Writer) (options, error) {
	var o options
	fs := flag.NewFlagSet("webhook-standin", flag.ContinueOnError)
	fs.SetOutput(output)
	fs.StringVar(&o.kubeconfig, "kubeconfig", "", "kubeconfig of the API server to keep the Secret and webhook configurations on (required)")
	fs.StringVar(&o.listen, "listen", "", "address the TLS webhook server listens on, such as 0.0.0.0:8443 (required)")
	exempt := stringList{}
	fs.Var(&exempt, "exempt-namespace", "namespace allowed to carry the admission.gatekeeper.sh/ignore label; may be repeated")
	var pod podOptions
	pod.register(fs)
	if err := fs.Parse(args); err != nil {
		return options{}, fmt.Errorf("parsing the command line: %w", err)
	}
	if fs.NArg() > 0 {
		return options{}, fmt.Errorf("unexpected arguments: %q", fs.Args())
	}
	if pod.podIP != "" {
		if o.listen != "" {
			return options{}, errors.New("--listen and --pod-ip exclude each other")
		}
		o.exemptNamespaces = exempt
		o.pod = &pod
		return o, nil
	}
	if o.kubeconfig == "" {
		return options{}, errors.New("--kubeconfig is required")
	}
	if o.listen == "" {
		return options{}, errors.New("--listen is required")
	}
	o.exemptNamespaces = exempt
	return o, nil
}

func main() {
	os.Exit(run(os.Args[1:], os.Stderr))
}

func run(args []string, stderr io.Writer) int {
	logger := log.New(stderr, "webhook-standin: ", log.LstdFlags|log.Lmicroseconds)
	o, err := parseFlags(args, stderr)
	if err != nil {
		if errors.Is(err, flag.ErrHelp) {
			return 0
		}
		logger.Print(err)
		return 2
	}
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()
	if o.pod != nil {
		if err := servePod(ctx, o, logger); err != nil {
			logger.Print(err)
			return 1
		}
		return 0
	}
	if err := serve(ctx, o, logger); err != nil {
		logger.Print(err)
		return 1
	}
	return 0
}

// serve listens where o says and runs the webhook server and the
// certificate sync until ctx ends or the server fails.
func serve(ctx context.Context, o options, logger *log.Logger) error {
	bundle, err := newCertBundle(time.Now(), servingDNSNames())
	if err != nil {
		return fmt.Errorf("making the certificates: %w", err)
	}
	ln, err := net.Listen("tcp", o.listen)
	if err != nil {
		return fmt.Errorf("listening on %s: %w", o.listen, err)
	}
	return serveOn(ctx, ln, bundle, o, logger)
}

// serveOn is serve with the certificates made and the listener open; it
// closes ln.
func serveOn(ctx context.Context, ln net.Listener, bundle *certBundle, o options, logger *log.Logger) error {
	defer ln.Close()
	restConfig, err := clientcmd.BuildConfigFromFlags("", o.kubeconfig)
	if err != nil {
		return fmt.Errorf("loading the kubeconfig %s: %w", o.kubeconfig, err)
	}
	restConfig.UserAgent = "webhook-standin"
	client, err := kubernetes.NewForConfig(restConfig)
	if err != nil {
		return fmt.Errorf("making the API client: %w", err)
	}

	srv := newServer(bundle, newAdmitter(o.exemptNamespaces, logger), logger)
	serveErr := make(chan error, 1)
	go func() { serveErr <- srv.ServeTLS(ln, "", "") }()
	logger.Printf("started: serving TLS on %s for %s (valid until %s), exempt namespaces %q, API server %s",
		ln.Addr(), strings.Join(bundle.dnsNames, ","), bundle.notAfter.UTC().Format(time.RFC3339),
		o.exemptNamespaces, restConfig.Host)

	syncCtx, cancelSync := context.WithCancel(ctx)
	syncDone := make(chan error, 1)
	go func() { syncDone <- newSyncer(client, bundle, logger).run(syncCtx) }()

	var failure error
	select {
	case <-ctx.Done():
	case err := <-serveErr:
		failure = fmt.Errorf("serving on %s: %w", ln.Addr(), err)
	case err := <-syncDone:
		syncDone <- err
		if err != nil {
			failure = fmt.Errorf("keeping the certificate in sync: %w", err)
		}
	}
	cancelSync()
	if err := <-syncDone; err != nil && failure == nil {
		failure = fmt.Errorf("keeping the certificate in sync: %w", err)
	}
	shutdownCtx, cancel := context.WithTimeout(context.Background(), shutdownTimeout)
	defer cancel()
	if err := srv.Shutdown(shutdownCtx); err != nil && failure == nil {
		failure = fmt.Errorf("shutting down the server: %w", err)
	}
	logger.Print("stopped")
	return failure
}

// newServer serves the admission endpoints and health over TLS with the
// bundle's serving certificate, at TLS 1.3 or later as Gatekeeper's
// default --tls-min-version is.
func newServer(bundle *certBundle, a *admitter, logger *log.Logger) *http.Server {
	return &http.Server{
		Handler: a.handler(),
		TLSConfig: &tls.Config{
			Certificates: []tls.Certificate{bundle.tlsCert},
			MinVersion:   tls.VersionTLS13,
		},
		ReadHeaderTimeout: 10 * time.Second,
		ErrorLog:          logger,
	}
}
