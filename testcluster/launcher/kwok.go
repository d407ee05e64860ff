package main

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"time"
)

// kwokController is kwok acting as the kubelet of the fake nodes: it keeps them Ready with
// fresh leases and marks pods bound to them Running and Ready with an IP from the node's
// pod CIDR. It manages only nodes annotated kwok.x-k8s.io/node=fake.
type kwokController struct {
	binary     string
	stages     string
	kubeconfig string
	port       int
	cidr       string
	nodeIP     string
	home       string
	proc       *process
}

func (k *kwokController) args() []string {
	return []string{
		"--kubeconfig=" + k.kubeconfig,
		"--config=" + k.stages,
		"--manage-all-nodes=false",
		"--manage-nodes-with-annotation-selector=kwok.x-k8s.io/node=fake",
		"--cidr=" + k.cidr,
		"--node-ip=" + k.nodeIP,
		"--node-lease-duration-seconds=40",
		fmt.Sprintf("--server-address=127.0.0.1:%d", k.port),
	}
}

func (k *kwokController) start(ctx context.Context, stateDir string, timeout time.Duration) error {
	// Its own HOME and work dir: kwok would otherwise also read ~/.kwok/kwok.yaml.
	if err := os.MkdirAll(k.home, 0o700); err != nil {
		return err
	}
	k.proc = &process{
		name:    "kwok",
		path:    k.binary,
		args:    k.args(),
		env:     childEnv("HOME="+k.home, "KWOK_WORKDIR="+filepath.Join(k.home, ".kwok")),
		logPath: filepath.Join(stateDir, "kwok.log"),
		what:    "kwok /healthz",
		timeout: timeout,
	}
	url := fmt.Sprintf("http://127.0.0.1:%d/healthz", k.port)
	k.proc.check = func(ctx context.Context) error { return insecureGetOK(ctx, url) }
	return k.proc.startAndWait(ctx)
}
