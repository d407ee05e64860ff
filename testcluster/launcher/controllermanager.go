package main

import (
	"context"
	"fmt"
	"path/filepath"
	"strings"
	"time"
)

// controllerManager is kube-controller-manager with the controllers a cluster without
// kubelets or a cloud can run. The node lifecycle controller is in: it lifts the not-ready
// taint the TaintNodesByCondition admission plugin puts on every new node, once kwok reports
// the node Ready, and taints nodes whose lease kwok stops renewing. Node IPAM is out: the
// nodes get their pod CIDRs at creation.
type controllerManager struct {
	binary     string
	port       int
	kubeconfig string
	pki        *pki
	certDir    string
	proc       *process
}

func controllerNames() []string {
	return []string{
		"garbage-collector-controller",
		"namespace-controller",
		"deployment-controller",
		"replicaset-controller",
		"replicationcontroller-controller",
		"statefulset-controller",
		"daemonset-controller",
		"job-controller",
		"cronjob-controller",
		"ttl-after-finished-controller",
		"disruption-controller",
		"endpoints-controller",
		"endpointslice-controller",
		"endpointslice-mirroring-controller",
		"serviceaccount-controller",
		"serviceaccount-token-controller",
		"root-ca-certificate-publisher-controller",
		"resourcequota-controller",
		"clusterrole-aggregation-controller",
		"pod-garbage-collector-controller",
		"node-lifecycle-controller",
		"taint-eviction-controller",
		"validatingadmissionpolicy-status-controller",
	}
}

func (c *controllerManager) args() []string {
	return []string{
		"--kubeconfig=" + c.kubeconfig,
		"--authentication-kubeconfig=" + c.kubeconfig,
		"--authorization-kubeconfig=" + c.kubeconfig,
		"--bind-address=127.0.0.1",
		fmt.Sprintf("--secure-port=%d", c.port),
		"--cert-dir=" + c.certDir,
		"--leader-elect=false",
		"--controllers=" + strings.Join(controllerNames(), ","),
		"--service-account-private-key-file=" + c.pki.saKey,
		"--root-ca-file=" + c.pki.caCert,
		"--use-service-account-credentials=true",
		"--cluster-name=policy-warden-test",
		"--profiling=false",
	}
}

func (c *controllerManager) start(ctx context.Context, stateDir string, timeout time.Duration) error {
	c.proc = &process{
		name:    "kube-controller-manager",
		path:    c.binary,
		args:    c.args(),
		env:     childEnv(),
		logPath: filepath.Join(stateDir, "kube-controller-manager.log"),
		what:    "kube-controller-manager /healthz",
		timeout: timeout,
	}
	url := fmt.Sprintf("https://127.0.0.1:%d/healthz", c.port)
	c.proc.check = func(ctx context.Context) error { return insecureGetOK(ctx, url) }
	return c.proc.startAndWait(ctx)
}
