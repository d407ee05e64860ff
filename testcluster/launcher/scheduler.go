package main

import (
	"context"
	"fmt"
	"path/filepath"
	"time"
)

// scheduler is kube-scheduler with its default profile; it binds pods to the kwok nodes.
type scheduler struct {
	binary     string
	port       int
	kubeconfig string
	certDir    string
	proc       *process
}

func (s *scheduler) args() []string {
	return []string{
		"--kubeconfig=" + s.kubeconfig,
		"--authentication-kubeconfig=" + s.kubeconfig,
		"--authorization-kubeconfig=" + s.kubeconfig,
		"--bind-address=127.0.0.1",
		fmt.Sprintf("--secure-port=%d", s.port),
		"--cert-dir=" + s.certDir,
		"--leader-elect=false",
		"--profiling=false",
	}
}

func (s *scheduler) start(ctx context.Context, stateDir string, timeout time.Duration) error {
	s.proc = &process{
		name:    "kube-scheduler",
		path:    s.binary,
		args:    s.args(),
		env:     childEnv(),
		logPath: filepath.Join(stateDir, "kube-scheduler.log"),
		what:    "kube-scheduler /healthz",
		timeout: timeout,
	}
	url := fmt.Sprintf("https://127.0.0.1:%d/healthz", s.port)
	s.proc.check = func(ctx context.Context) error { return insecureGetOK(ctx, url) }
	return s.proc.startAndWait(ctx)
}
