package main

import (
	"context"
	"fmt"
	"net/http"
	"path/filepath"
	"time"
)

// etcd is a single-member etcd on loopback with its data under the state dir.
type etcd struct {
	binary     string
	dataDir    string
	clientPort int
	peerPort   int
	proc       *process
}

func (e *etcd) clientURL() string { return fmt.Sprintf("http://127.0.0.1:%d", e.clientPort) }

func (e *etcd) args() []string {
	peer := fmt.Sprintf("http://127.0.0.1:%d", e.peerPort)
	return []string{
		"--name=etcd0",
		"--data-dir=" + e.dataDir,
		"--listen-client-urls=" + e.clientURL(),
		"--advertise-client-urls=" + e.clientURL(),
		"--listen-peer-urls=" + peer,
		"--initial-advertise-peer-urls=" + peer,
		"--initial-cluster=etcd0=" + peer,
		"--initial-cluster-state=new",
		"--unsafe-no-fsync=true",
		"--auto-compaction-mode=periodic",
		"--auto-compaction-retention=5m",
		"--quota-backend-bytes=4294967296",
	}
}

func (e *etcd) start(ctx context.Context, stateDir string, timeout time.Duration) error {
	e.proc = &process{
		name:    "etcd",
		path:    e.binary,
		args:    e.args(),
		env:     childEnv(),
		logPath: filepath.Join(stateDir, "etcd.log"),
		what:    "etcd /health",
		timeout: timeout,
	}
	client := &http.Client{Transport: &http.Transport{Proxy: nil}}
	e.proc.check = func(ctx context.Context) error {
		req, err := http.NewRequestWithContext(ctx, http.MethodGet, e.clientURL()+"/health", nil)
		if err != nil {
			return err
		}
		resp, err := client.Do(req)
		if err != nil {
			return err
		}
		resp.Body.Close()
		client.CloseIdleConnections()
		if resp.StatusCode != http.StatusOK {
			return fmt.Errorf("/health: %d", resp.StatusCode)
		}
		return nil
	}
	return e.proc.startAndWait(ctx)
}
