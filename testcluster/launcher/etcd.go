package main

import (
	"bytes"
	"context"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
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

// compact compacts etcd's history at its current revision through etcd's HTTP/JSON
// gateway, waiting until the compaction has been applied, and returns that revision.
func (e *etcd) compact(ctx context.Context) (int64, error) {
	client := &http.Client{Transport: &http.Transport{Proxy: nil}, Timeout: 30 * time.Second}
	defer client.CloseIdleConnections()
	post := func(path string, body any) ([]byte, error) {
		data, err := json.Marshal(body)
		if err != nil {
			return nil, err
		}
		req, err := http.NewRequestWithContext(ctx, http.MethodPost, e.clientURL()+path, bytes.NewReader(data))
		if err != nil {
			return nil, err
		}
		req.Header.Set("Content-Type", "application/json")
		resp, err := client.Do(req)
		if err != nil {
			return nil, err
		}
		defer resp.Body.Close()
		out, err := io.ReadAll(resp.Body)
		if err != nil {
			return nil, err
		}
		if resp.StatusCode != http.StatusOK {
			return out, fmt.Errorf("POST %s: %d: %s", path, resp.StatusCode, bytes.TrimSpace(out))
		}
		return out, nil
	}
	// Any key will do: the header carries the store's current revision.
	out, err := post("/v3/kv/range", map[string]any{"key": base64.StdEncoding.EncodeToString([]byte("/")), "count_only": true})
	if err != nil {
		return 0, err
	}
	var rr struct {
		Header struct {
			Revision json.Number `json:"revision"` // an int64: a string in the gateway's JSON
		} `json:"header"`
	}
	if err := json.Unmarshal(out, &rr); err != nil {
		return 0, fmt.Errorf("range answer %s: %w", bytes.TrimSpace(out), err)
	}
	rev, err := rr.Header.Revision.Int64()
	if err != nil || rev <= 0 {
		return 0, fmt.Errorf("range answer %s: no revision", bytes.TrimSpace(out))
	}
	out, err = post("/v3/kv/compaction", map[string]any{"revision": rev, "physical": true})
	if err != nil {
		// Nothing written since an earlier compaction at this same revision.
		if bytes.Contains(out, []byte("required revision has been compacted")) {
			return rev, nil
		}
		return 0, err
	}
	return rev, nil
}
