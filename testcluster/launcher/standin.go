package main

import (
	"context"
	"net"
	"path/filepath"
	"time"
)

// webhookStandin is the project's stand-in admission webhook server, started once the
// control plane is ready.
type webhookStandin struct {
	binary     string
	kubeconfig string
	listen     string
	exempt     []string
	proc       *process
}

func (w *webhookStandin) args() []string {
	args := []string{"--kubeconfig", w.kubeconfig, "--listen", w.listen}
	for _, ns := range w.exempt {
		args = append(args, "--exempt-namespace", ns)
	}
	return args
}

func (w *webhookStandin) start(ctx context.Context, stateDir string, timeout time.Duration) error {
	w.proc = &process{
		name:    "webhook-standin",
		path:    w.binary,
		args:    w.args(),
		env:     childEnv(),
		logPath: filepath.Join(stateDir, "webhook-standin.log"),
		timeout: timeout,
	}
	_, port, err := net.SplitHostPort(w.listen)
	if err != nil {
		return err
	}
	addr := net.JoinHostPort("127.0.0.1", port)
	w.proc.what = "webhook-standin listening on " + addr
	w.proc.check = func(ctx context.Context) error {
		var d net.Dialer
		c, err := d.DialContext(ctx, "tcp", addr)
		if err != nil {
			return err
		}
		return c.Close()
	}
	return w.proc.startAndWait(ctx)
}
