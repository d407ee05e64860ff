package main

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"sync"

	"k8s.io/client-go/rest"
	"sigs.k8s.io/yaml"

	"policy-warden/testcluster/launcher/podrunner"
)

// The pod runner is the kubelet of the pods of a few namespaces (see podrunner): kwok's pod
// stages are given a selector that leaves those namespaces out, so that kwok neither marks
// their pods Running and Ready nor deletes them, and the runner does both for real. The
// runner's processes reach the API server at the kubernetes Service's ClusterIP, which the
// launcher forwards to the API server as kube-proxy would.

// kubernetesServicePort is the kubernetes Service's port (443, as the API server publishes it).
const kubernetesServicePort = "443"

// stagesWithout writes kwok's stages to path with every Pod stage restricted to pods outside
// namespaces.
func stagesWithout(src, path string, namespaces []string) error {
	data, err := os.ReadFile(src)
	if err != nil {
		return fmt.Errorf("reading kwok's stages: %w", err)
	}
	var out bytes.Buffer
	for i, doc := range bytes.Split(data, []byte("\n---\n")) {
		var stage map[string]any
		if err := yaml.Unmarshal(doc, &stage); err != nil {
			return fmt.Errorf("kwok's stage %d: %w", i, err)
		}
		spec, _ := stage["spec"].(map[string]any)
		ref, _ := spec["resourceRef"].(map[string]any)
		if ref["kind"] == "Pod" {
			sel, _ := spec["selector"].(map[string]any)
			if sel == nil {
				sel = map[string]any{}
				spec["selector"] = sel
			}
			exprs, _ := sel["matchExpressions"].([]any)
			values := make([]any, len(namespaces))
			for j, ns := range namespaces {
				values[j] = ns
			}
			sel["matchExpressions"] = append(exprs, map[string]any{
				"key": ".metadata.namespace", "operator": "NotIn", "values": values,
			})
		}
		text, err := yaml.Marshal(stage)
		if err != nil {
			return err
		}
		if i > 0 {
			out.WriteString("---\n")
		}
		out.Write(text)
	}
	return os.WriteFile(path, out.Bytes(), 0o644)
}

// serviceForwarder accepts on the kubernetes Service's address and copies each connection to
// the API server, as kube-proxy does for a ClusterIP.
type serviceForwarder struct {
	ln     net.Listener
	target string
	wg     sync.WaitGroup
	mu     sync.Mutex
	conns  map[net.Conn]bool
	closed bool
}

func startServiceForwarder(listen, target string) (*serviceForwarder, error) {
	ln, err := net.Listen("tcp", listen)
	if err != nil {
		return nil, fmt.Errorf("listening on the kubernetes Service's address %s: %w", listen, err)
	}
	f := &serviceForwarder{ln: ln, target: target, conns: map[net.Conn]bool{}}
	f.wg.Add(1)
	go f.serve()
	return f, nil
}

func (f *serviceForwarder) track(c net.Conn, add bool) bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	if add {
		if f.closed {
			return false
		}
		f.conns[c] = true
	} else {
		delete(f.conns, c)
	}
	return true
}

func (f *serviceForwarder) serve() {
	defer f.wg.Done()
	for {
		in, err := f.ln.Accept()
		if err != nil {
			return
		}
		f.wg.Add(1)
		go func() {
			defer f.wg.Done()
			defer in.Close()
			out, err := net.Dial("tcp", f.target)
			if err != nil {
				return
			}
			defer out.Close()
			if !f.track(in, true) || !f.track(out, true) {
				return
			}
			defer f.track(in, false)
			defer f.track(out, false)
			done := make(chan struct{}, 2)
			pipe := func(dst, src net.Conn) {
				_, _ = io.Copy(dst, src)
				if tc, ok := dst.(*net.TCPConn); ok {
					_ = tc.CloseWrite()
				}
				done <- struct{}{}
			}
			go pipe(out, in)
			go pipe(in, out)
			<-done
			<-done
		}()
	}
}

func (f *serviceForwarder) close() {
	f.ln.Close()
	f.mu.Lock()
	f.closed = true
	for c := range f.conns {
		c.Close()
	}
	f.mu.Unlock()
	f.wg.Wait()
}

// startPodRunner starts the forwarder and the runner of cfg.
func (c *cluster) startPodRunner(ctx context.Context, cfg podrunner.Config) error {
	fwd, err := startServiceForwarder(net.JoinHostPort(kubernetesSvcIP, kubernetesServicePort),
		fmt.Sprintf("127.0.0.1:%d", c.apiserver.port))
	if err != nil {
		return err
	}
	c.forwarder = fwd
	pkiDir := filepath.Join(c.cfg.stateDir, "pki")
	rc := &rest.Config{
		Host: c.apiserver.url(),
		TLSClientConfig: rest.TLSClientConfig{
			CAFile:   c.pki.caCert,
			CertFile: filepath.Join(pkiDir, "admin.crt"),
			KeyFile:  filepath.Join(pkiDir, "admin.key"),
		},
	}
	logFile, err := os.OpenFile(filepath.Join(c.cfg.stateDir, "pod-runner.log"), os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return err
	}
	c.runnerLog = logFile
	r, err := podrunner.New(cfg, podrunner.Options{
		RestConfig:        rc,
		PodsDir:           filepath.Join(c.cfg.stateDir, "pods"),
		StopGrace:         c.cfg.stopGrace,
		KubernetesService: net.JoinHostPort(kubernetesSvcIP, kubernetesServicePort),
		Log:               logFile,
	})
	if err != nil {
		return err
	}
	if err := r.Start(ctx); err != nil {
		r.Stop()
		return fmt.Errorf("starting the pod runner: %w", err)
	}
	c.runner = r
	return nil
}

// stopPodRunner stops every pod's processes, then the forwarder.
func (c *cluster) stopPodRunner() {
	if c.runner != nil {
		c.runner.Stop()
		c.runner = nil
	}
	if c.forwarder != nil {
		c.forwarder.close()
		c.forwarder = nil
	}
	if c.runnerLog != nil {
		c.runnerLog.Close()
		c.runnerLog = nil
	}
}

func (c *cluster) rotateToken(ctx context.Context, ref string) (string, error) {
	if c.runner == nil {
		return "", errors.New("no pod runner in this cluster (the launcher has no --pod-runner-config)")
	}
	ns, name, err := podrunner.ParsePodRef(ref)
	if err != nil {
		return "", err
	}
	return c.runner.RotateToken(ctx, ns, name)
}
