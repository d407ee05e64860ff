// Command launcher starts a real Kubernetes control plane (etcd, kube-apiserver,
// kube-controller-manager, kube-scheduler, kwok for the nodes) inside the network namespace
// it is started in, and either runs a command against it (run) or serves until signalled
// (serve). scripts/real-cluster.sh creates the namespace and drives it.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	"time"
)

func usage() {
	fmt.Fprintf(os.Stderr, `usage:
  launcher run   [flags] -- CMD [ARGS...]   start, run CMD with KUBECONFIG set, stop; exits with CMD's status
  launcher serve [flags]                    start, write <state-dir>/ready, serve until SIGTERM or SIGINT
  launcher ctl --state-dir DIR VERB [ARGS]  ask the launcher running from DIR to stop, start, ... a component
flags:
`)
}

func main() {
	if len(os.Args) < 2 {
		usage()
		os.Exit(2)
	}
	mode := os.Args[1]
	if mode == "ctl" {
		os.Exit(ctlMain(os.Args[2:]))
	}
	if mode == "guard" {
		os.Exit(guardMain(os.Args[2:]))
	}
	if mode != "run" && mode != "serve" {
		usage()
		os.Exit(2)
	}
	fs := flag.NewFlagSet(mode, flag.ExitOnError)
	var cfg clusterConfig
	fs.StringVar(&cfg.stateDir, "state-dir", "", "directory for certificates, kubeconfigs, logs and etcd data (required)")
	fs.StringVar(&cfg.kubernetesBinDir, "kubernetes-bin-dir", "", "directory holding kube-apiserver, kube-controller-manager, kube-scheduler")
	fs.StringVar(&cfg.etcdBinDir, "etcd-bin-dir", "", "directory holding etcd")
	fs.StringVar(&cfg.kwokBinDir, "kwok-bin-dir", "", "directory holding kwok and its stages.yaml")
	fs.StringVar(&cfg.podRunner, "pod-runner-config", "", "the pod runner's config (JSON: namespaces, containerExec, images); without it kwok runs every pod")
	fs.DurationVar(&cfg.timeout, "timeout", 30*time.Second, "how long each component may take to become healthy")
	fs.DurationVar(&cfg.stopGrace, "stop-grace", 15*time.Second, "how long a component may take to exit after SIGTERM before SIGKILL")
	fs.Usage = func() { usage(); fs.PrintDefaults() }
	_ = fs.Parse(os.Args[2:])
	if cfg.stateDir == "" || cfg.kubernetesBinDir == "" || cfg.etcdBinDir == "" || cfg.kwokBinDir == "" {
		fs.Usage()
		os.Exit(2)
	}
	cmdArgs := fs.Args()
	if mode == "run" && len(cmdArgs) == 0 {
		fmt.Fprintln(os.Stderr, "launcher run: no command after --")
		os.Exit(2)
	}
	if mode == "serve" && len(cmdArgs) != 0 {
		fmt.Fprintln(os.Stderr, "launcher serve: takes no command")
		os.Exit(2)
	}
	os.Exit(launch(mode, cfg, cmdArgs))
}

func launch(mode string, cfg clusterConfig, cmdArgs []string) int {
	var err error
	if cfg.stateDir, err = filepath.Abs(cfg.stateDir); err != nil {
		fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
		return 1
	}
	if err := os.MkdirAll(cfg.stateDir, 0o755); err != nil {
		fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
		return 1
	}
	if mode == "run" {
		if err := dieWithParent(); err != nil {
			fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
			return 1
		}
	}
	if err := setupNetns(); err != nil {
		fmt.Fprintf(os.Stderr, "launcher: network namespace: %v\n", err)
		return 1
	}
	g, err := startGuard(cfg.stopGrace)
	if err != nil {
		fmt.Fprintf(os.Stderr, "launcher: starting its guard: %v\n", err)
		return 1
	}
	// Runs last: after everything else has been stopped.
	defer g.release()

	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	sigs := make(chan os.Signal, 4)
	signal.Notify(sigs, syscall.SIGINT, syscall.SIGTERM, syscall.SIGHUP)
	defer signal.Stop(sigs)
	go func() {
		if s, ok := <-sigs; ok {
			fmt.Fprintf(os.Stderr, "launcher: %v: stopping\n", s)
			cancel()
		}
	}()

	c := &cluster{cfg: cfg}
	watching := make(chan struct{})
	watcherStarted := false
	defer func() {
		cancel()
		if watcherStarted {
			<-watching
		}
		c.stop()
		sweepNetns(cfg.stopGrace, "launcher", g.pid())
	}()

	began := time.Now()
	if err := c.start(ctx); err != nil {
		fmt.Fprintf(os.Stderr, "launcher: control plane did not come up: %v\n", err)
		_ = os.WriteFile(filepath.Join(cfg.stateDir, "failed"), []byte(err.Error()+"\n"), 0o644)
		return 1
	}
	env := []string{
		"KUBECONFIG=" + c.kubeconfig(),
		"PW_REAL_CLUSTER_DIR=" + cfg.stateDir,
		"PW_REAL_CLUSTER_AUDIT_LOG=" + c.auditLog(),
		"PW_REAL_CLUSTER_APISERVER=" + c.apiserver.url(),
	}
	ctl, err := ctlCommand(cfg.stateDir)
	if err != nil {
		fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
		return 1
	}
	env = append(env, "PW_REAL_CLUSTER_CTL="+ctl)
	if kubectl := filepath.Join(cfg.kubernetesBinDir, "kubectl"); fileExists(kubectl) {
		env = append(env, "PW_REAL_CLUSTER_KUBECTL="+kubectl)
	}
	var envFile strings.Builder
	for _, kv := range env {
		k, v, _ := strings.Cut(kv, "=")
		fmt.Fprintf(&envFile, "export %s='%s'\n", k, v)
	}
	if err := os.WriteFile(filepath.Join(cfg.stateDir, "env"), []byte(envFile.String()), 0o644); err != nil {
		fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
		return 1
	}
	fmt.Fprintf(os.Stderr, "launcher: control plane ready in %.1fs (%s)\n", time.Since(began).Seconds(), c.apiserver.url())

	watcherStarted = true
	go func() {
		defer close(watching)
		watchComponents(ctx, c)
	}()
	closeCtl, err := serveCtl(ctx, c)
	if err != nil {
		fmt.Fprintf(os.Stderr, "launcher: control socket: %v\n", err)
		return 1
	}
	defer closeCtl()

	if mode == "serve" {
		if err := os.WriteFile(filepath.Join(cfg.stateDir, "ready"), nil, 0o644); err != nil {
			fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
			return 1
		}
		<-ctx.Done()
		return 0
	}
	return runCommand(ctx, cmdArgs, childEnv(env...), cfg.stopGrace)
}

// watchComponents reports, once per exit, any component that exits while the cluster is in
// use without having been stopped through ctl.
func watchComponents(ctx context.Context, c *cluster) {
	t := time.NewTicker(time.Second)
	defer t.Stop()
	for {
		select {
		case <-ctx.Done():
			return
		case <-t.C:
			for _, err := range c.unexpectedExits() {
				if ctx.Err() == nil {
					fmt.Fprintf(os.Stderr, "launcher: a component stopped: %v\n", err)
				}
			}
		}
	}
}

// runCommand runs the command with the terminal's stdio and returns its exit status. When the
// launcher is signalled, the command gets SIGTERM, and SIGKILL after grace.
func runCommand(ctx context.Context, args []string, env []string, grace time.Duration) int {
	cmd := exec.Command(args[0], args[1:]...)
	cmd.Env = env
	cmd.Stdin, cmd.Stdout, cmd.Stderr = os.Stdin, os.Stdout, os.Stderr
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
		return 127
	}
	done := make(chan error, 1)
	go func() { done <- cmd.Wait() }()
	var err error
	select {
	case err = <-done:
	case <-ctx.Done():
		_ = cmd.Process.Signal(syscall.SIGTERM)
		select {
		case err = <-done:
		case <-time.After(grace):
			_ = cmd.Process.Signal(syscall.SIGKILL)
			err = <-done
		}
	}
	if err == nil {
		return 0
	}
	var exit *exec.ExitError
	if errors.As(err, &exit) {
		if ws, ok := exit.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
			return 128 + int(ws.Signal())
		}
		return exit.ExitCode()
	}
	fmt.Fprintf(os.Stderr, "launcher: %v\n", err)
	return 1
}

func fileExists(path string) bool {
	st, err := os.Stat(path)
	return err == nil && !st.IsDir()
}
