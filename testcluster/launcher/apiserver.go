package main

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"time"
)

// apiServer is kube-apiserver bound to 127.0.0.1 with the admission plugins and
// authorization modes of a real cluster.
type apiServer struct {
	binary         string
	port           int
	etcdURL        string
	advertise      string
	serviceRange   string
	pki            *pki
	auditPolicy    string
	auditLog       string
	certDir        string
	extraAdmission []string
	proc           *process
}

func (a *apiServer) url() string { return fmt.Sprintf("https://127.0.0.1:%d", a.port) }

func (a *apiServer) args() []string {
	args := []string{
		"--bind-address=127.0.0.1",
		fmt.Sprintf("--secure-port=%d", a.port),
		"--advertise-address=" + a.advertise,
		"--etcd-servers=" + a.etcdURL,
		"--service-cluster-ip-range=" + a.serviceRange,
		"--authorization-mode=Node,RBAC",
		"--client-ca-file=" + a.pki.caCert,
		"--tls-cert-file=" + a.pki.servingCert,
		"--tls-private-key-file=" + a.pki.servingKey,
		"--cert-dir=" + a.certDir,
		"--service-account-issuer=https://kubernetes.default.svc.cluster.local",
		"--service-account-key-file=" + a.pki.saPub,
		"--service-account-signing-key-file=" + a.pki.saKey,
		"--enable-aggregator-routing=true",
		"--requestheader-client-ca-file=" + a.pki.frontProxyCA,
		"--requestheader-allowed-names=front-proxy-client",
		"--requestheader-username-headers=X-Remote-User",
		"--requestheader-group-headers=X-Remote-Group",
		"--requestheader-extra-headers-prefix=X-Remote-Extra-",
		"--proxy-client-cert-file=" + a.pki.proxyClientCert,
		"--proxy-client-key-file=" + a.pki.proxyClientKey,
		"--allow-privileged=true",
		"--audit-policy-file=" + a.auditPolicy,
		"--audit-log-path=" + a.auditLog,
		"--audit-log-maxbackup=1",
		"--audit-log-maxsize=200",
		"--profiling=false",
	}
	if len(a.extraAdmission) > 0 {
		// On top of the defaults, which stay enabled.
		args = append(args, "--enable-admission-plugins="+strings.Join(a.extraAdmission, ","))
	}
	return args
}

// auditPolicyText logs every request at Metadata level once it has a response.
const auditPolicyText = `apiVersion: audit.k8s.io/v1
kind: Policy
omitStages:
- RequestReceived
rules:
- level: Metadata
`

func (a *apiServer) start(ctx context.Context, stateDir string, timeout time.Duration) error {
	if err := os.MkdirAll(a.certDir, 0o700); err != nil {
		return err
	}
	if err := os.WriteFile(a.auditPolicy, []byte(auditPolicyText), 0o644); err != nil {
		return fmt.Errorf("writing audit policy: %w", err)
	}
	a.proc = &process{
		name:    "kube-apiserver",
		path:    a.binary,
		args:    a.args(),
		env:     childEnv(),
		logPath: filepath.Join(stateDir, "kube-apiserver.log"),
		what:    "kube-apiserver /readyz",
		timeout: timeout,
	}
	client, err := newAPIClient(a.url(), a.pki.caCert, filepath.Join(stateDir, "pki", "admin.crt"), filepath.Join(stateDir, "pki", "admin.key"))
	if err != nil {
		return err
	}
	a.proc.check = func(ctx context.Context) error {
		// A fresh connection each time: a restarted server is not reached over the old one.
		defer client.http.CloseIdleConnections()
		return client.expectOK(ctx, "/readyz")
	}
	return a.proc.startAndWait(ctx)
}
