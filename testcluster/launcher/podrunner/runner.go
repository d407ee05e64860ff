package podrunner

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net"
	"strings"
	"sync"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	listerscorev1 "k8s.io/client-go/listers/core/v1"
	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/cache"
)

// Runner watches the pods, Secrets and ConfigMaps of its namespaces and keeps a podWorker
// for each pod bound to a node. Start it once; Stop ends every process it started.
type Runner struct {
	cfg       Config
	client    kubernetes.Interface
	podsDir   string
	stopGrace time.Duration
	// kubernetesService is "host:port" of the kubernetes Service as its processes reach it.
	kubernetesService string
	logger            *log.Logger

	nodeAllocatable corev1.ResourceList
	ips             *ipAllocator

	mu       sync.Mutex
	workers  map[types.UID]*podWorker
	secrets  map[string]listerscorev1.SecretLister    // by namespace
	cms      map[string]listerscorev1.ConfigMapLister // by namespace
	cancel   context.CancelFunc
	stopping chan struct{}
	wg       sync.WaitGroup
}

// Options are what a Runner needs besides its Config.
type Options struct {
	RestConfig *rest.Config
	// PodsDir holds a directory per pod: its volumes and its containers' logs.
	PodsDir string
	// StopGrace bounds how long a container may take to stop when the runner stops.
	StopGrace time.Duration
	// KubernetesService is the kubernetes Service's "host:port" inside the network namespace.
	KubernetesService string
	Log               io.Writer
}

func New(cfg Config, o Options) (*Runner, error) {
	rc := rest.CopyConfig(o.RestConfig)
	rc.UserAgent = "pod-runner"
	rc.QPS, rc.Burst = 50, 100
	client, err := kubernetes.NewForConfig(rc)
	if err != nil {
		return nil, fmt.Errorf("making the pod runner's client: %w", err)
	}
	return &Runner{
		cfg:               cfg,
		client:            client,
		podsDir:           o.PodsDir,
		stopGrace:         o.StopGrace,
		kubernetesService: o.KubernetesService,
		logger:            log.New(o.Log, "pod-runner: ", log.LstdFlags|log.Lmicroseconds),
		nodeAllocatable: corev1.ResourceList{
			corev1.ResourceCPU: resource.MustParse("1k"), corev1.ResourceMemory: resource.MustParse("1Ti"),
		},
		ips:      newIPAllocator(),
		workers:  map[types.UID]*podWorker{},
		secrets:  map[string]listerscorev1.SecretLister{},
		cms:      map[string]listerscorev1.ConfigMapLister{},
		stopping: make(chan struct{}),
	}, nil
}

func (r *Runner) logf(format string, args ...any) { r.logger.Printf(format, args...) }

// Start begins watching; it returns once the caches have synced.
func (r *Runner) Start(ctx context.Context) error {
	ctx, r.cancel = context.WithCancel(ctx)
	var synced []cache.InformerSynced
	for _, ns := range r.cfg.Namespaces {
		f := informers.NewSharedInformerFactoryWithOptions(r.client, 0, informers.WithNamespace(ns))
		pods := f.Core().V1().Pods().Informer()
		secrets := f.Core().V1().Secrets()
		cms := f.Core().V1().ConfigMaps()
		if _, err := pods.AddEventHandler(cache.ResourceEventHandlerFuncs{
			AddFunc:    func(o any) { r.podEvent(ctx, o, false) },
			UpdateFunc: func(_, o any) { r.podEvent(ctx, o, false) },
			DeleteFunc: func(o any) { r.podEvent(ctx, o, true) },
		}); err != nil {
			return err
		}
		// A Secret or ConfigMap changed: every pod of the namespace looks at its volumes again.
		changed := cache.ResourceEventHandlerFuncs{
			AddFunc:    func(any) { r.pokeNamespace(ns) },
			UpdateFunc: func(any, any) { r.pokeNamespace(ns) },
		}
		if _, err := secrets.Informer().AddEventHandler(changed); err != nil {
			return err
		}
		if _, err := cms.Informer().AddEventHandler(changed); err != nil {
			return err
		}
		r.mu.Lock()
		r.secrets[ns], r.cms[ns] = secrets.Lister(), cms.Lister()
		r.mu.Unlock()
		synced = append(synced, pods.HasSynced, secrets.Informer().HasSynced, cms.Informer().HasSynced)
		f.Start(ctx.Done())
	}
	syncCtx, cancel := context.WithTimeout(ctx, time.Minute)
	defer cancel()
	if !cache.WaitForCacheSync(syncCtx.Done(), synced...) {
		return fmt.Errorf("the pod runner's caches did not sync")
	}
	r.logf("running the pods of %s", strings.Join(r.cfg.Namespaces, ", "))
	return nil
}

// Stop ends every container (SIGTERM, SIGKILL after the stop grace) and waits for the workers.
func (r *Runner) Stop() {
	if r.cancel == nil {
		return
	}
	close(r.stopping)
	r.cancel()
	r.wg.Wait()
}

func (r *Runner) podEvent(ctx context.Context, o any, deleted bool) {
	if t, ok := o.(cache.DeletedFinalStateUnknown); ok {
		o = t.Obj
	}
	pod, ok := o.(*corev1.Pod)
	if !ok || !r.cfg.covers(pod.Namespace) || pod.Spec.NodeName == "" {
		return
	}
	r.mu.Lock()
	w, have := r.workers[pod.UID]
	if !have {
		if deleted || ctx.Err() != nil {
			r.mu.Unlock()
			return
		}
		w = newPodWorker(r, pod.DeepCopy())
		r.workers[pod.UID] = w
		r.wg.Add(1)
		go func() {
			defer r.wg.Done()
			w.run(ctx)
			r.mu.Lock()
			delete(r.workers, pod.UID)
			r.mu.Unlock()
		}()
	}
	r.mu.Unlock()
	w.update(pod.DeepCopy(), deleted)
}

func (r *Runner) pokeNamespace(ns string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	for _, w := range r.workers {
		if w.ns == ns {
			signal(w.poke)
		}
	}
}

func (r *Runner) secret(ns, name string) (*corev1.Secret, error) {
	r.mu.Lock()
	l := r.secrets[ns]
	r.mu.Unlock()
	if l == nil {
		return nil, fmt.Errorf("namespace %s is not the pod runner's", ns)
	}
	return l.Secrets(ns).Get(name)
}

func (r *Runner) configMap(ns, name string) (*corev1.ConfigMap, error) {
	r.mu.Lock()
	l := r.cms[ns]
	r.mu.Unlock()
	if l == nil {
		return nil, fmt.Errorf("namespace %s is not the pod runner's", ns)
	}
	return l.ConfigMaps(ns).Get(name)
}

// serviceEnv is the kubernetes Service's variables, as the kubelet sets them in every
// container.
func (r *Runner) serviceEnv() []corev1.EnvVar {
	host, port, err := net.SplitHostPort(r.kubernetesService)
	if err != nil {
		return nil
	}
	url := "tcp://" + net.JoinHostPort(host, port)
	prefix := "KUBERNETES_PORT_" + port + "_TCP"
	return []corev1.EnvVar{
		{Name: "KUBERNETES_SERVICE_HOST", Value: host},
		{Name: "KUBERNETES_SERVICE_PORT", Value: port},
		{Name: "KUBERNETES_SERVICE_PORT_HTTPS", Value: port},
		{Name: "KUBERNETES_PORT", Value: url},
		{Name: prefix, Value: url},
		{Name: prefix + "_PROTO", Value: "tcp"},
		{Name: prefix + "_PORT", Value: port},
		{Name: prefix + "_ADDR", Value: host},
	}
}

// addresses gives a pod on node an IP of the node's pod CIDR (held until the worker releases
// it), and the node's InternalIP.
func (r *Runner) addresses(ctx context.Context, nodeName string) (string, string, error) {
	node, err := r.client.CoreV1().Nodes().Get(ctx, nodeName, metav1.GetOptions{})
	if err != nil {
		return "", "", fmt.Errorf("reading node %s: %w", nodeName, err)
	}
	hostIP := ""
	for _, a := range node.Status.Addresses {
		if a.Type == corev1.NodeInternalIP {
			hostIP = a.Address
		}
	}
	cidr := node.Spec.PodCIDR
	if len(node.Spec.PodCIDRs) > 0 {
		cidr = node.Spec.PodCIDRs[0]
	}
	pods, err := r.client.CoreV1().Pods("").List(ctx, metav1.ListOptions{FieldSelector: "spec.nodeName=" + nodeName})
	if err != nil {
		return "", "", fmt.Errorf("listing the pods of node %s: %w", nodeName, err)
	}
	shown := map[string]bool{}
	for _, p := range pods.Items {
		if p.Status.PodIP != "" {
			shown[p.Status.PodIP] = true
		}
	}
	ip, err := r.ips.allocate(cidr, shown)
	if err != nil {
		return "", "", fmt.Errorf("node %s: %w", nodeName, err)
	}
	return ip, hostIP, nil
}

// patchStatus writes a pod's status as the kubelet does: a strategic merge patch of the
// status subresource that also names the pod's UID, so that it cannot reach a new pod of the
// same name.
func (r *Runner) patchStatus(ctx context.Context, ns, name string, uid types.UID, status corev1.PodStatus) error {
	patch, err := json.Marshal(map[string]any{
		"metadata": map[string]any{"uid": uid},
		"status":   status,
	})
	if err != nil {
		return err
	}
	_, err = r.client.CoreV1().Pods(ns).Patch(ctx, name, types.StrategicMergePatchType, patch, metav1.PatchOptions{}, "status")
	if apierrors.IsNotFound(err) {
		return nil
	}
	return err
}

// RotateToken gives the pod namespace/name new service-account tokens, bound to a new
// Secret, writes them into its projected volumes as the kubelet does, and then deletes the
// Secret the previous tokens were bound to, which revokes those at once. It returns a line
// saying what it did.
func (r *Runner) RotateToken(ctx context.Context, namespace, name string) (string, error) {
	r.mu.Lock()
	var w *podWorker
	for _, cand := range r.workers {
		if cand.key == namespace+"/"+name && !cand.finished(ctx) {
			w = cand
		}
	}
	r.mu.Unlock()
	if w == nil {
		return "", fmt.Errorf("no running pod %s/%s of the pod runner", namespace, name)
	}
	pod := w.latest()
	// One rotation at a time with the worker's own volume writes, so that nothing requests
	// a token between the swap of the binding Secret and the new files.
	w.volMu.Lock()
	binder, old, err := r.rebind(ctx, w, pod)
	if err == nil {
		err = w.writeVolumesLocked(ctx, pod)
	}
	w.volMu.Unlock()
	if err != nil {
		return "", err
	}
	msg := fmt.Sprintf("rotated the token of %s/%s: bound to Secret %s", namespace, name, binder.Name)
	if old != nil {
		if err := r.deleteTokenBinder(ctx, old); err != nil {
			return "", err
		}
		msg += fmt.Sprintf("; Secret %s deleted", old.Name)
	}
	r.logf("%s", msg)
	return msg + "\n", nil
}

// rebind makes a new binding Secret and new tokens bound to it, and makes them the worker's;
// it returns the new Secret and the previous one (nil when there was none). The caller holds
// the worker's volMu.
func (r *Runner) rebind(ctx context.Context, w *podWorker, pod *corev1.Pod) (*corev1.Secret, *corev1.Secret, error) {
	w.mu.Lock()
	keys := make([]string, 0, len(w.tokens))
	for k := range w.tokens {
		keys = append(keys, k)
	}
	w.mu.Unlock()
	if len(keys) == 0 {
		return nil, nil, fmt.Errorf("pod %s has no service-account token", w.key)
	}
	binder, err := r.newTokenBinder(ctx, pod)
	if err != nil {
		return nil, nil, err
	}
	fresh := map[string]issuedToken{}
	for _, k := range keys {
		w.mu.Lock()
		prev := w.tokens[k]
		w.mu.Unlock()
		audience := ""
		if len(prev.audiences) > 0 {
			audience = prev.audiences[0]
		}
		tok, err := r.requestToken(ctx, pod, binder, audience, prev.expirationSeconds)
		if err != nil {
			_ = r.deleteTokenBinder(ctx, binder)
			return nil, nil, err
		}
		fresh[k] = tok
	}
	w.mu.Lock()
	old := w.binder
	w.binder = binder
	for k, t := range fresh {
		w.tokens[k] = t
	}
	w.mu.Unlock()
	return binder, old, nil
}

// ipAllocator hands out pod IPs from the top half of each node's pod CIDR, highest first: kwok
// hands out the same CIDR from the bottom up (and takes back the addresses of every deleted
// pod on its nodes, these included). An address is held from allocate until release, once
// the pod's containers have stopped; one that a pod of the node still shows is passed over.
type ipAllocator struct {
	mu   sync.Mutex
	held map[string]bool
}

func newIPAllocator() *ipAllocator { return &ipAllocator{held: map[string]bool{}} }

// allocate holds and returns the highest free address of the runner's half of cidr; shown
// are the addresses the node's pods show.
func (a *ipAllocator) allocate(cidr string, shown map[string]bool) (string, error) {
	_, n, err := net.ParseCIDR(cidr)
	if err != nil {
		return "", fmt.Errorf("pod CIDR %q: %w", cidr, err)
	}
	ones, bits := n.Mask.Size()
	if bits != 32 {
		return "", fmt.Errorf("pod CIDR %s: only IPv4", cidr)
	}
	size := 1 << (bits - ones)
	base := uint32(n.IP[0])<<24 | uint32(n.IP[1])<<16 | uint32(n.IP[2])<<8 | uint32(n.IP[3])
	a.mu.Lock()
	defer a.mu.Unlock()
	for off := 1; off < size/2; off++ { // 0: the broadcast address is skipped
		v := base + uint32(size-1-off)
		ip := net.IPv4(byte(v>>24), byte(v>>16), byte(v>>8), byte(v)).String()
		if a.held[ip] || shown[ip] {
			continue
		}
		a.held[ip] = true
		return ip, nil
	}
	return "", fmt.Errorf("pod CIDR %s: the runner's half is used up", cidr)
}

// release gives back an address of allocate.
func (a *ipAllocator) release(ip string) {
	a.mu.Lock()
	defer a.mu.Unlock()
	delete(a.held, ip)
}

// ParsePodRef splits "namespace/name".
func ParsePodRef(s string) (string, string, error) {
	ns, name, ok := strings.Cut(s, "/")
	if !ok || ns == "" || name == "" || strings.Contains(name, "/") {
		return "", "", fmt.Errorf("want NAMESPACE/POD, got %q", s)
	}
	return ns, name, nil
}
