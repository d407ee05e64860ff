// warden-peer: a controller-runtime manager that caches what policy-warden
// caches and makes, from its cache, the reads of one steady-state pass of the
// operator's Gatekeeper controller. It writes nothing. It exists to be
// measured next to the operator (scripts/measure-real.sh): resident memory
// once the caches synced, CPU and requests until then, and the time of the
// reads of one reconcile.
//
//	warden-peer --kubeconfig FILE [--metrics-bind-address 127.0.0.1:8080]
//	            [--health-probe-bind-address 127.0.0.1:8081] [--user-agent warden-peer/...]
//
// Prints one JSON line {"msg":"caches synced",...} once the manager's caches
// have synced (its /readyz answers 200 from then on), and one line
// {"msg":"reconcile reads","ns":...} after each reconcile of the Gatekeeper
// controller. Memory options: managed fields are stripped by the cache's
// transform (cache.TransformStripManagedFields); GOGC and GOMEMLIMIT are left
// to the environment (unset: the Go defaults).
package main

import (
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"net/http"
	"os"
	"sync/atomic"
	"time"

	"github.com/prometheus/client_golang/prometheus"
	admissionregistrationv1 "k8s.io/api/admissionregistration/v1"
	appsv1 "k8s.io/api/apps/v1"
	corev1 "k8s.io/api/core/v1"
	policyv1 "k8s.io/api/policy/v1"
	rbacv1 "k8s.io/api/rbac/v1"
	apiextensionsv1 "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/apis/meta/v1/unstructured"
	"k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/apimachinery/pkg/types"
	clientgoscheme "k8s.io/client-go/kubernetes/scheme"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/client-go/util/workqueue"
	"sigs.k8s.io/controller-runtime/pkg/builder"
	"sigs.k8s.io/controller-runtime/pkg/cache"
	"sigs.k8s.io/controller-runtime/pkg/client"
	"sigs.k8s.io/controller-runtime/pkg/controller"
	"sigs.k8s.io/controller-runtime/pkg/event"
	"sigs.k8s.io/controller-runtime/pkg/handler"
	logf "sigs.k8s.io/controller-runtime/pkg/log"
	"sigs.k8s.io/controller-runtime/pkg/log/zap"
	"sigs.k8s.io/controller-runtime/pkg/manager"
	"sigs.k8s.io/controller-runtime/pkg/manager/signals"
	"sigs.k8s.io/controller-runtime/pkg/metrics"
	metricsserver "sigs.k8s.io/controller-runtime/pkg/metrics/server"
	"sigs.k8s.io/controller-runtime/pkg/reconcile"
)

const (
	gatekeeperNamespace = "gatekeeper-system"
	platformNamespace   = "halden-system-zarn"
	operatorName        = "policy-warden"
	fixedRequestName    = "mock-opa-policy"
	managedAnnotation   = "zarn.halden.io/managed"
	gatekeeperLabel     = "gatekeeper.sh/system"
)

// The ConfigMaps a pass reads in the platform's namespace: feature flags,
// policy settings, the dependent images.
var settingsConfigMaps = []string{"kvt-feature-flags", "policy-settings", "policy-warden-dependent-images"}

var readsSeconds = prometheus.NewHistogram(prometheus.HistogramOpts{
	Name:    "warden_peer_reconcile_reads_seconds",
	Help:    "Time of the cache reads of one reconcile of the Gatekeeper controller.",
	Buckets: prometheus.ExponentialBuckets(1e-5, 2, 20),
})

func printJSON(fields map[string]any) {
	fields["ts"] = float64(time.Now().UnixNano()) / 1e9
	b, _ := json.Marshal(fields)
	fmt.Fprintln(os.Stdout, string(b))
}

func unstructuredOf(gvk schema.GroupVersionKind) *unstructured.Unstructured {
	u := &unstructured.Unstructured{}
	u.SetGroupVersionKind(gvk)
	return u
}

// fixedRequest maps an object to the operator's single request when `accept`
// holds for it, as the operator's watches do.
func fixedRequest(accept func(client.Object) bool) handler.MapFunc {
	return func(_ context.Context, obj client.Object) []reconcile.Request {
		if !accept(obj) {
			return nil
		}
		return []reconcile.Request{{NamespacedName: types.NamespacedName{Name: fixedRequestName}}}
	}
}

func isGatekeeperResource(obj client.Object) bool {
	_, ok := obj.GetLabels()[gatekeeperLabel]
	return ok
}

func isManagedGatekeeperObject(obj client.Object) bool {
	_, managed := obj.GetAnnotations()[managedAnnotation]
	return managed && isGatekeeperResource(obj)
}

// gatekeeperReconciler makes the reads of one steady-state pass from the
// cache: the policies, each desired object by name, the settings.
type gatekeeperReconciler struct {
	reader client.Reader
	scheme *runtime.Scheme
}

func (r *gatekeeperReconciler) Reconcile(ctx context.Context, _ reconcile.Request) (reconcile.Result, error) {
	start := time.Now()
	found, missing := 0, 0
	var policies OpaPolicyList
	if err := r.reader.List(ctx, &policies); err != nil {
		return reconcile.Result{}, err
	}
	for _, d := range desiredObjects {
		obj, err := r.scheme.New(d.gvk)
		if err != nil {
			return reconcile.Result{}, err
		}
		if err := r.reader.Get(ctx, types.NamespacedName{Namespace: d.namespace, Name: d.name}, obj.(client.Object)); err != nil {
			if !apierrors.IsNotFound(err) {
				return reconcile.Result{}, err
			}
			missing++
		} else {
			found++
		}
	}
	for _, name := range settingsConfigMaps {
		var cm corev1.ConfigMap
		if err := r.reader.Get(ctx, types.NamespacedName{Namespace: platformNamespace, Name: name}, &cm); err != nil &&
			!apierrors.IsNotFound(err) {
			return reconcile.Result{}, err
		}
	}
	elapsed := time.Since(start)
	readsSeconds.Observe(elapsed.Seconds())
	printJSON(map[string]any{"msg": "reconcile reads", "ns": elapsed.Nanoseconds(), "policies": len(policies.Items),
		"found": found, "missing": missing})
	return reconcile.Result{}, nil
}

// detachReconciler reads the DetachConfig it is called for.
type detachReconciler struct{ reader client.Reader }

func (r *detachReconciler) Reconcile(ctx context.Context, req reconcile.Request) (reconcile.Result, error) {
	if err := r.reader.Get(ctx, req.NamespacedName, unstructuredOf(detachConfigGVK)); err != nil &&
		!apierrors.IsNotFound(err) {
		return reconcile.Result{}, err
	}
	return reconcile.Result{}, nil
}

// The kinds the cache holds and where: the Gatekeeper controller's watches
// (namespaced kinds in both namespaces), the kinds an installation reads
// (each in its one namespace), and the detach controller's DetachConfig.
// Cluster-scoped kinds are cached cluster-wide.
func cachedKinds() (watched []client.Object, installOnly map[client.Object]string) {
	watched = []client.Object{
		&OpaPolicy{}, &corev1.Namespace{}, &appsv1.Deployment{}, &corev1.Service{}, &corev1.Secret{},
		&corev1.Endpoints{}, &corev1.ServiceAccount{}, &rbacv1.ClusterRoleBinding{}, &rbacv1.ClusterRole{},
		&admissionregistrationv1.ValidatingWebhookConfiguration{}, &apiextensionsv1.CustomResourceDefinition{},
		unstructuredOf(extensionIntegrationGVK), &corev1.ConfigMap{}, unstructuredOf(detachConfigGVK),
	}
	installOnly = map[client.Object]string{
		&corev1.ResourceQuota{}:         gatekeeperNamespace,
		&rbacv1.Role{}:                  gatekeeperNamespace,
		&rbacv1.RoleBinding{}:           gatekeeperNamespace,
		&policyv1.PodDisruptionBudget{}: gatekeeperNamespace,
		&admissionregistrationv1.MutatingWebhookConfiguration{}: "",
		unstructuredOf(extensionGVK):                            platformNamespace,
	}
	return watched, installOnly
}

func run() error {
	if flag.Lookup("kubeconfig") == nil { // controller-runtime's config package may have defined it
		flag.String("kubeconfig", "", "path of a kubeconfig")
	}
	metricsAddr := flag.String("metrics-bind-address", "127.0.0.1:8080", "address of the metrics endpoint (\"0\": off)")
	probeAddr := flag.String("health-probe-bind-address", "127.0.0.1:8081", "address of /healthz and /readyz")
	userAgent := flag.String("user-agent", "warden-peer/v0.1.0 (controller-runtime v0.24.1)", "User-Agent of every request")
	flag.Parse()
	kubeconfig := flag.Lookup("kubeconfig").Value.String()

	logf.SetLogger(zap.New(zap.UseDevMode(false)))
	log := logf.Log.WithName("setup")

	config, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return fmt.Errorf("loading %q: %w", kubeconfig, err)
	}
	config.UserAgent = *userAgent
	// The operator's request limits.
	config.QPS = 50
	config.Burst = 100

	scheme := runtime.NewScheme()
	for _, add := range []func(*runtime.Scheme) error{clientgoscheme.AddToScheme, apiextensionsv1.AddToScheme, addPlatformTypes} {
		if err := add(scheme); err != nil {
			return err
		}
	}
	metrics.Registry.MustRegister(readsSeconds)

	watched, installOnly := cachedKinds()
	byObject := map[client.Object]cache.ByObject{}
	for obj, ns := range installOnly {
		if ns != "" {
			byObject[obj] = cache.ByObject{Namespaces: map[string]cache.Config{ns: {}}}
		}
	}
	mgr, err := manager.New(config, manager.Options{
		Scheme:                 scheme,
		Metrics:                metricsserver.Options{BindAddress: *metricsAddr},
		HealthProbeBindAddress: *probeAddr,
		Cache: cache.Options{
			DefaultNamespaces: map[string]cache.Config{gatekeeperNamespace: {}, platformNamespace: {}},
			DefaultTransform:  cache.TransformStripManagedFields(),
			ByObject:          byObject,
		},
		Client: client.Options{Cache: &client.CacheOptions{Unstructured: true}},
	})
	if err != nil {
		return fmt.Errorf("creating the manager: %w", err)
	}

	// Every informer exists before the manager starts, so that the caches'
	// sync covers them all.
	ctx := context.Background()
	for _, obj := range watched {
		if _, err := mgr.GetCache().GetInformer(ctx, obj); err != nil {
			return fmt.Errorf("informer for %T: %w", obj, err)
		}
	}
	for obj := range installOnly {
		if _, err := mgr.GetCache().GetInformer(ctx, obj); err != nil {
			return fmt.Errorf("informer for %T: %w", obj, err)
		}
	}

	var synced atomic.Bool
	if err := mgr.AddReadyzCheck("caches-synced", func(*http.Request) error {
		if !synced.Load() {
			return errors.New("caches not synced")
		}
		return nil
	}); err != nil {
		return err
	}
	if err := mgr.AddHealthzCheck("ping", func(*http.Request) error { return nil }); err != nil {
		return err
	}
	// Runs once the manager has synced its caches (non-leader-election
	// runnables start after the cache group's sync).
	if err := mgr.Add(manager.RunnableFunc(func(ctx context.Context) error {
		if !mgr.GetCache().WaitForCacheSync(ctx) {
			return errors.New("caches did not sync")
		}
		synced.Store(true)
		printJSON(map[string]any{"msg": "caches synced"})
		<-ctx.Done()
		return nil
	})); err != nil {
		return err
	}

	reader := mgr.GetCache()
	gk := handler.EnqueueRequestsFromMapFunc(fixedRequest(isManagedGatekeeperObject))
	one := controller.Options{MaxConcurrentReconciles: 1}
	err = builder.ControllerManagedBy(mgr).
		Named("gatekeeper-controller").
		WithOptions(one).
		For(&OpaPolicy{}).
		Watches(&corev1.Namespace{}, gk).
		Watches(&appsv1.Deployment{}, gk).
		Watches(&corev1.Service{}, gk).
		Watches(&corev1.Secret{}, gk).
		Watches(&corev1.Endpoints{}, handler.EnqueueRequestsFromMapFunc(fixedRequest(isGatekeeperResource))).
		Watches(&corev1.ServiceAccount{}, gk).
		Watches(&rbacv1.ClusterRoleBinding{}, gk).
		Watches(&rbacv1.ClusterRole{}, gk).
		Watches(&admissionregistrationv1.ValidatingWebhookConfiguration{}, handler.Funcs{
			// Only a deletion of the managed configuration starts a pass.
			DeleteFunc: func(_ context.Context, e event.DeleteEvent, q workqueue.TypedRateLimitingInterface[reconcile.Request]) {
				if isManagedGatekeeperObject(e.Object) {
					q.Add(reconcile.Request{NamespacedName: types.NamespacedName{Name: fixedRequestName}})
				}
			},
		}).
		Watches(&apiextensionsv1.CustomResourceDefinition{}, gk).
		Watches(unstructuredOf(extensionIntegrationGVK), handler.EnqueueRequestsFromMapFunc(fixedRequest(
			func(obj client.Object) bool { return obj.GetName() == operatorName }))).
		Watches(&corev1.ConfigMap{}, handler.EnqueueRequestsFromMapFunc(fixedRequest(func(obj client.Object) bool {
			return obj.GetName() == settingsConfigMaps[0] || obj.GetName() == settingsConfigMaps[1]
		}))).
		Complete(&gatekeeperReconciler{reader: reader, scheme: scheme})
	if err != nil {
		return fmt.Errorf("gatekeeper controller: %w", err)
	}
	err = builder.ControllerManagedBy(mgr).
		Named("detachconfig-controller").
		WithOptions(one).
		For(unstructuredOf(detachConfigGVK)).
		Complete(&detachReconciler{reader: reader})
	if err != nil {
		return fmt.Errorf("detach controller: %w", err)
	}

	log.Info("starting manager")
	return mgr.Start(signals.SetupSignalHandler())
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "warden-peer:", err)
		os.Exit(1)
	}
}
