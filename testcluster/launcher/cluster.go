package main

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"time"

	"policy-warden/testcluster/launcher/podrunner"
)

// Addresses inside the namespace. The service range is the lower half of 192.0.2.0/24; the
// advertise address and node IPs are in the upper half; pod CIDRs split 198.51.100.0/24.
const (
	serviceRange     = "192.0.2.0/25"
	kubernetesSvcIP  = "192.0.2.1"
	advertiseAddress = "192.0.2.200"
	podRange         = "198.51.100.0/24"
)

// fakeNode is one Node object kwok acts for.
type fakeNode struct {
	name, ip, podCIDR, zone string
}

func fakeNodes() []fakeNode {
	return []fakeNode{
		{"kwok-node-0", "192.0.2.201", "198.51.100.0/25", "zone-a"},
		{"kwok-node-1", "192.0.2.202", "198.51.100.128/25", "zone-b"},
	}
}

// clusterConfig says where the binaries are and where the state goes.
type clusterConfig struct {
	stateDir         string
	kubernetesBinDir string
	etcdBinDir       string
	kwokBinDir       string
	podRunner        string // the pod runner's config file; empty: kwok runs every pod
	timeout          time.Duration
	stopGrace        time.Duration
}

// cluster is the running control plane; stop undoes start, in reverse, whatever start got to.
type cluster struct {
	cfg       clusterConfig
	pki       *pki
	etcd      *etcd
	apiserver *apiServer
	started   []*process // in start order
	runner    *podrunner.Runner
	forwarder *serviceForwarder
	runnerLog *os.File

	// opMu serialises the control requests with each other and with stop; closed is set
	// by stop, after which requests are refused.
	opMu   sync.Mutex
	closed bool
}

func (c *cluster) auditLog() string   { return filepath.Join(c.cfg.stateDir, "audit.log") }
func (c *cluster) kubeconfig() string { return c.pki.kubeconfigs["admin"] }

func freePorts(n int) ([]int, error) {
	// Held open together so that they differ.
	var ls []net.Listener
	defer func() {
		for _, l := range ls {
			l.Close()
		}
	}()
	var ports []int
	for range n {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			return nil, err
		}
		ls = append(ls, l)
		ports = append(ports, l.Addr().(*net.TCPAddr).Port)
	}
	return ports, nil
}

// componentError wraps a start failure with the tail of the component's log.
func componentError(p *process, err error) error {
	if p == nil {
		return err
	}
	return fmt.Errorf("%w\n--- last lines of %s ---\n%s\n---", err, p.logPath, p.logTail(40))
}

func (c *cluster) start(ctx context.Context) error {
	dir := c.cfg.stateDir
	ports, err := freePorts(6)
	if err != nil {
		return fmt.Errorf("choosing ports: %w", err)
	}
	etcdClient, etcdPeer, apiPort, kcmPort, schedPort, kwokPort := ports[0], ports[1], ports[2], ports[3], ports[4], ports[5]

	apiURL := fmt.Sprintf("https://127.0.0.1:%d", apiPort)
	c.pki, err = newPKI(dir, apiURL, net.ParseIP(advertiseAddress), net.ParseIP(kubernetesSvcIP))
	if err != nil {
		return fmt.Errorf("writing certificates: %w", err)
	}

	e := &etcd{
		binary:     filepath.Join(c.cfg.etcdBinDir, "etcd"),
		dataDir:    filepath.Join(dir, "etcd-data"),
		clientPort: etcdClient,
		peerPort:   etcdPeer,
	}
	c.etcd = e
	err = e.start(ctx, dir, c.cfg.timeout)
	c.track(e.proc)
	if err != nil {
		return componentError(e.proc, fmt.Errorf("starting etcd: %w", err))
	}

	c.apiserver = &apiServer{
		binary:         filepath.Join(c.cfg.kubernetesBinDir, "kube-apiserver"),
		port:           apiPort,
		etcdURL:        e.clientURL(),
		advertise:      advertiseAddress,
		serviceRange:   serviceRange,
		pki:            c.pki,
		auditPolicy:    filepath.Join(dir, "audit-policy.yaml"),
		auditLog:       c.auditLog(),
		certDir:        filepath.Join(dir, "kube-apiserver-certs"),
		extraAdmission: []string{"NodeRestriction"},
	}
	err = c.apiserver.start(ctx, dir, 2*c.cfg.timeout)
	c.track(c.apiserver.proc)
	if err != nil {
		return componentError(c.apiserver.proc, fmt.Errorf("starting kube-apiserver: %w", err))
	}

	kcm := &controllerManager{
		binary:     filepath.Join(c.cfg.kubernetesBinDir, "kube-controller-manager"),
		port:       kcmPort,
		kubeconfig: c.pki.kubeconfigs["kube-controller-manager"],
		pki:        c.pki,
		certDir:    filepath.Join(dir, "kube-controller-manager-certs"),
	}
	sched := &scheduler{
		binary:     filepath.Join(c.cfg.kubernetesBinDir, "kube-scheduler"),
		port:       schedPort,
		kubeconfig: c.pki.kubeconfigs["kube-scheduler"],
		certDir:    filepath.Join(dir, "kube-scheduler-certs"),
	}
	// Both only need the apiserver: started together, waited on one after the other.
	kcmErr := make(chan error, 1)
	go func() { kcmErr <- kcm.start(ctx, dir, c.cfg.timeout) }()
	schedErr := sched.start(ctx, dir, c.cfg.timeout)
	err = <-kcmErr
	c.track(kcm.proc)
	c.track(sched.proc)
	if err != nil {
		return componentError(kcm.proc, fmt.Errorf("starting kube-controller-manager: %w", err))
	}
	if schedErr != nil {
		return componentError(sched.proc, fmt.Errorf("starting kube-scheduler: %w", schedErr))
	}

	client, err := c.adminClient()
	if err != nil {
		return err
	}
	if err := createNodes(ctx, client); err != nil {
		return err
	}
	stages := filepath.Join(c.cfg.kwokBinDir, "stages.yaml")
	var runnerCfg podrunner.Config
	if c.cfg.podRunner != "" {
		if runnerCfg, err = podrunner.LoadConfig(c.cfg.podRunner); err != nil {
			return err
		}
		own := filepath.Join(dir, "kwok-stages.yaml")
		if err := stagesWithout(stages, own, runnerCfg.Namespaces); err != nil {
			return err
		}
		stages = own
	}
	k := &kwokController{
		binary:     filepath.Join(c.cfg.kwokBinDir, "kwok"),
		stages:     stages,
		kubeconfig: c.pki.kubeconfigs["kwok"],
		port:       kwokPort,
		cidr:       podRange,
		nodeIP:     fakeNodes()[0].ip,
		home:       filepath.Join(dir, "kwok-home"),
	}
	err = k.start(ctx, dir, c.cfg.timeout)
	c.track(k.proc)
	if err != nil {
		return componentError(k.proc, fmt.Errorf("starting kwok: %w", err))
	}
	if err := k.proc.waitUntil(ctx, c.cfg.timeout, "every node Ready without taints", func(ctx context.Context) error {
		return nodesReady(ctx, client)
	}); err != nil {
		return componentError(k.proc, err)
	}
	if err := kcm.proc.waitUntil(ctx, c.cfg.timeout, "namespace default with its service account default", func(ctx context.Context) error {
		if err := client.expectOK(ctx, "/api/v1/namespaces/default"); err != nil {
			return err
		}
		return client.expectOK(ctx, "/api/v1/namespaces/default/serviceaccounts/default")
	}); err != nil {
		return componentError(kcm.proc, err)
	}

	if c.cfg.podRunner != "" {
		if err := c.startPodRunner(ctx, runnerCfg); err != nil {
			return err
		}
	}

	return c.writePids()
}

func (c *cluster) track(p *process) {
	if p != nil && p.pid() != 0 {
		c.started = append(c.started, p)
	}
}

// component returns the started component of that name, or nil.
func (c *cluster) component(name string) *process {
	for _, p := range c.started {
		if p.name == name {
			return p
		}
	}
	return nil
}

func (c *cluster) adminClient() (*apiClient, error) {
	pkiDir := filepath.Join(c.cfg.stateDir, "pki")
	return newAPIClient(c.apiserver.url(), c.pki.caCert, filepath.Join(pkiDir, "admin.crt"), filepath.Join(pkiDir, "admin.key"))
}

// writePids records "<name> <pid>" per running component in <state dir>/pids.
func (c *cluster) writePids() error {
	var b strings.Builder
	fmt.Fprintf(&b, "launcher %d\n", os.Getpid())
	for _, p := range c.started {
		if p.running() {
			fmt.Fprintf(&b, "%s %d\n", p.name, p.pid())
		}
	}
	return os.WriteFile(filepath.Join(c.cfg.stateDir, "pids"), []byte(b.String()), 0o644)
}

// stop stops the components still running in the reverse of their start order.
func (c *cluster) stop() {
	c.opMu.Lock()
	defer c.opMu.Unlock()
	c.closed = true
	c.stopPodRunner()
	for i := len(c.started) - 1; i >= 0; i-- {
		c.started[i].stop(c.cfg.stopGrace)
	}
	c.started = nil
}

// unexpectedExits returns, once each, the exits of components not stopped on purpose.
func (c *cluster) unexpectedExits() []error {
	var errs []error
	for _, p := range c.started {
		if err := p.unexpectedExit(); err != nil {
			errs = append(errs, componentError(p, err))
		}
	}
	return errs
}

func createNodes(ctx context.Context, client *apiClient) error {
	for _, n := range fakeNodes() {
		node := map[string]any{
			"apiVersion": "v1",
			"kind":       "Node",
			"metadata": map[string]any{
				"name": n.name,
				"annotations": map[string]string{
					"kwok.x-k8s.io/node":           "fake",
					"node.alpha.kubernetes.io/ttl": "0",
				},
				"labels": map[string]string{
					"kubernetes.io/os":              "linux",
					"kubernetes.io/arch":            "amd64",
					"kubernetes.io/hostname":        n.name,
					"topology.kubernetes.io/zone":   n.zone,
					"topology.kubernetes.io/region": "region-1",
					"type":                          "kwok",
				},
			},
			"spec": map[string]any{
				"podCIDR":  n.podCIDR,
				"podCIDRs": []string{n.podCIDR},
			},
			"status": map[string]any{
				"addresses": []map[string]string{
					{"type": "InternalIP", "address": n.ip},
					{"type": "Hostname", "address": n.name},
				},
			},
		}
		code, body, err := client.do(ctx, http.MethodPost, "/api/v1/nodes", node)
		if err != nil {
			return fmt.Errorf("creating node %s: %w", n.name, err)
		}
		if code != http.StatusCreated && code != http.StatusConflict {
			return fmt.Errorf("creating node %s: %d: %s", n.name, code, body)
		}
	}
	return nil
}

func nodesReady(ctx context.Context, client *apiClient) error {
	code, body, err := client.do(ctx, http.MethodGet, "/api/v1/nodes", nil)
	if err != nil {
		return err
	}
	if code != http.StatusOK {
		return fmt.Errorf("listing nodes: %d", code)
	}
	var list struct {
		Items []struct {
			Metadata struct {
				Name string `json:"name"`
			} `json:"metadata"`
			Spec struct {
				Taints []struct {
					Key    string `json:"key"`
					Effect string `json:"effect"`
				} `json:"taints"`
			} `json:"spec"`
			Status struct {
				Conditions []struct {
					Type   string `json:"type"`
					Status string `json:"status"`
				} `json:"conditions"`
			} `json:"status"`
		} `json:"items"`
	}
	if err := json.Unmarshal(body, &list); err != nil {
		return err
	}
	ready := map[string]bool{}
	for _, n := range list.Items {
		for _, cond := range n.Status.Conditions {
			if cond.Type == "Ready" && cond.Status == "True" && len(n.Spec.Taints) == 0 {
				ready[n.Metadata.Name] = true
			}
		}
	}
	var missing []string
	for _, n := range fakeNodes() {
		if !ready[n.name] {
			missing = append(missing, n.name)
		}
	}
	if len(missing) > 0 {
		return errors.New("not Ready or still tainted: " + strings.Join(missing, ", "))
	}
	return nil
}
