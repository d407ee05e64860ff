#include "warden/startup.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "ctrl/log.h"
#include "ctrl/signals.h"
#include "kube/discovery/server_version.h"
#include "kube/log/level_flag.h"
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/cache/multi_namespace_cache.h"
#include "warden/controllers/decouple.h"
#include "warden/controllers/detachconfig/detachconfig_controller.h"
#include "warden/controllers/detachconfig/detachlock.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/gatekeeper_install.h"
#include "warden/metrics_endpoint.h"
#include "warden/platform.h"
#include "warden/probes.h"
#include "warden/state/state.h"

namespace warden {

namespace {

// The start-up records; follows whatever root logger is installed.
kube::log::Logger setupLog() { return ctrl::Log().WithName("setup"); }

}  // namespace

void DefineFlags(kube::flags::FlagSet& flags, Options* options) {
  flags.String("kubeconfig", &options->kubeconfig, "", "Paths to a kubeconfig. Only required if out-of-cluster.");
  flags.String("metrics-addr", &options->metricsAddr, ":8080", "The address the metric endpoint binds to.");
  const char* image = std::getenv(kGatekeeperImageEnv);
  flags.String("gatekeeper-image", &options->gatekeeperImage, image == nullptr ? "" : image,
               "Gatekeeper Image URL without tag/sha256.");
  flags.Bool("enable-leader-election", &options->enableLeaderElection, false,
             "Enable leader election for controller manager. Enabling this will ensure there is only one active "
             "controller manager.");
  flags.Var("log-level", std::make_unique<kube::log::LevelFlag>(&options->logLevel, kube::log::Level::kInfo),
            "Set log level (debug/info/warn/error). default=info.");
  flags.String("health-probe-bind-address", &options->healthProbeAddr, "0",
               "The address the health probe endpoint binds to (GET /healthz, GET /readyz), as host:port or :port. "
               "\"0\" switches it off.");
  flags.String("metrics-bind-address", &options->metricsBindAddr, "0",
               "The address the metrics endpoint binds to (GET /metrics, Prometheus text format), as host:port or "
               ":port. \"0\" switches it off.");
}

std::shared_ptr<const kube::Scheme> SharedScheme() {
  static const std::shared_ptr<const kube::Scheme> scheme = [] {
    auto s = std::make_shared<kube::Scheme>();
    // Registration of fixed tables cannot fail in a way start-up could
    // handle; the results are ignored.
    (void)kube::AddBuiltinKindsToScheme(*s);
    (void)intents::AddToScheme(*s);
    (void)kube::AddAPIExtensionsToScheme(*s);
    (void)clusters::AddToScheme(*s);
    return s;
  }();
  return scheme;
}

namespace {

// Each step below logs its own failure; Run then ends with status 1.

// The manager: the client configuration with the operator's request
// limits, and the cache over the operator's namespaces.
kube::Result<std::shared_ptr<ctrl::Manager>> newManager(const Options& options, const Seams& seams,
                                                        std::shared_ptr<const kube::Scheme> scheme) {
  kube::Result<kube::RestConfig> config = kube::LoadRestConfig(options.kubeconfig);
  if (!config.ok()) {
    ctrl::RuntimeLog().WithName("client").WithName("config").Error(config.error(), "unable to get kubeconfig");
    return config.error();
  }
  // An installation sends about sixty requests at once (the creates, the
  // first list and watch of each kind the cache starts holding, discovery of
  // groups met for the first time). Under the usual 20 per second with
  // bursts of 30 half of them would queue for 50 ms each; 50 per second with
  // bursts of 100 lets an installation through unhindered and still bounds a
  // runaway loop.
  config->qps = kClientQPS;
  config->burst = kClientBurst;

  ctrl::ManagerOptions managerOptions;
  managerOptions.scheme = std::move(scheme);
  managerOptions.new_cache = cache::MultiNamespacedCacheBuilder(
      std::vector<std::string>(std::begin(kCacheNamespaces), std::end(kCacheNamespaces)));
  managerOptions.leader_election = options.enableLeaderElection;
  if (seams.managerOptions) seams.managerOptions(managerOptions);
  kube::Result<std::shared_ptr<ctrl::Manager>> mgr = ctrl::Manager::New(*config, std::move(managerOptions));
  if (!mgr.ok()) setupLog().Error(mgr.error(), "unable to start manager");
  return mgr;
}

// The optional metrics and probe endpoints; they stop when this goes.
struct Endpoints {
  std::unique_ptr<HttpEndpoint> metrics;
  std::unique_ptr<HttpEndpoint> probes;

  ~Endpoints() { Stop(); }
  void Stop() {
    if (probes) probes->Stop();
    if (metrics) metrics->Stop();
  }
};

// The probe endpoint answers from its start, while the caches sync; it
// reports ready from the moment the manager has synced them and starts its
// runnables until the manager stops.
kube::Error startEndpoints(const Options& options, const std::shared_ptr<ctrl::Manager>& mgr, Endpoints& endpoints) {
  if (!EndpointDisabled(options.metricsBindAddr)) {
    kube::Result<std::unique_ptr<HttpEndpoint>> started = MetricsServer::Start(options.metricsBindAddr);
    if (!started.ok()) return started.error();
    endpoints.metrics = std::move(*started);
    setupLog().Info("serving metrics", {{"address", endpoints.metrics->Address()}});
  }
  if (ProbesDisabled(options.healthProbeAddr)) return {};
  auto ready = std::make_shared<std::atomic<bool>>(false);
  // A failing liveness is logged when it starts failing and when it passes
  // again, not at every probe.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto healthy = [manager = std::weak_ptr<ctrl::Manager>(mgr), failing]() -> kube::Error {
    std::shared_ptr<ctrl::Manager> m = manager.lock();
    kube::Error err = m ? m->Healthz() : kube::Error();
    if (err && !failing->exchange(true)) setupLog().Error(err, "liveness check failed");
    if (!err && failing->exchange(false)) setupLog().Info("liveness check passes again");
    return err;
  };
  kube::Result<std::unique_ptr<HttpEndpoint>> started = HealthProbeServer::Start(
      options.healthProbeAddr, [ready] { return ready->load(); }, healthy);
  if (!started.ok()) return started.error();
  endpoints.probes = std::move(*started);
  setupLog().Info("serving health probes", {{"address", endpoints.probes->Address()}});
  return mgr->Add(std::make_shared<ctrl::RunnableFunc>([ready](const ctrl::Context& ctx) {
    ready->store(true);
    ctx.Wait();
    ready->store(false);
    return kube::Error();
  }));
}

// The API server's version, read once here; both controllers build objects
// for it and read it again when a kind they write is no longer served (a
// control-plane upgrade).
kube::Result<std::shared_ptr<kube::ServerVersionTracker>> readServerVersion(const Seams& seams, ctrl::Manager& mgr) {
  kube::log::Logger root = ctrl::Log();
  kube::Result<std::shared_ptr<kube::DiscoveryClient>> discovery = seams.newDiscoveryClient
                                                                       ? seams.newDiscoveryClient(mgr.GetConfig())
                                                                       : kube::DiscoveryClient::New(mgr.GetConfig());
  if (!discovery.ok()) {
    root.Error(discovery.error(), "unable to create a new discovery client");
    return discovery.error();
  }
  kube::Result<kube::VersionInfo> version = (*discovery)->ServerVersion();
  if (!version.ok()) {
    root.Error(version.error(), "unable to retrieve discovery client's server version");
    return version.error();
  }
  root.Info("Kubernetes server version", {{"version", version->git_version}});
  return kube::ServerVersionTracker::ForDiscovery(version->git_version, *discovery);
}

// The start-up detach check, on a client configuration of its own. A detach
// found now sets `lock`, which blocks the Gatekeeper controller from its
// first request.
kube::Error detectDetach(const Options& options, ctrl::Manager& mgr, detachconfig::DetachLock& lock) {
  kube::Result<kube::RestConfig> config = kube::LoadRestConfig(options.kubeconfig);
  if (!config.ok()) {
    ctrl::RuntimeLog().WithName("client").WithName("config").Error(config.error(), "unable to get kubeconfig");
    return config.error();
  }
  kube::Error err = detachconfig::detectDetachConfig(ctrl::Context::Background(), *config, mgr.GetScheme(), lock);
  if (err) ctrl::Log().Error(err, "detecting DetachConfig");
  return err;
}

// Creates, with the manager's cache, the informers of what an installation
// reads, each in the one namespace it is read in, so that they start and
// sync with the cache. A kind whose informer cannot be created is logged and
// left to be created on its first read.
void cacheInstallReads(ctrl::Manager& mgr, std::string_view k8sVersion) {
  const ctrl::Context ctx;
  std::shared_ptr<ctrl::Cache> shared = mgr.GetCache();
  auto* perNamespace = dynamic_cast<cache::multiNamespaceCache*>(shared.get());
  for (const auto& [gvk, ns] : controllers::installReads(k8sVersion)) {
    kube::Result<std::shared_ptr<ctrl::Informer>> informer =
        perNamespace ? perNamespace->GetInformerForKindIn(ctx, gvk, ns) : shared->GetInformerForKind(ctx, gvk);
    if (!informer.ok()) {
      setupLog().Error(informer.error(), "unable to cache a kind the installation reads",
                       {{"kind", gvk.String()}, {"namespace", ns}});
    }
  }
}

// The controllers, the detach controller first, sharing `lock` and
// `serverVersion`.
kube::Error addControllers(const Options& options, const Seams& seams, ctrl::Manager& mgr,
                           const controllers::ConditionManagerAndStatus& conditions,
                           const std::shared_ptr<kube::ServerVersionTracker>& serverVersion,
                           const std::shared_ptr<detachconfig::DetachLock>& lock) {
  const std::string k8sVersion = serverVersion->Current();

  auto detachReconciler = std::make_shared<detachconfig::DetachConfigReconciler>();
  detachReconciler->Client = mgr.GetClient();
  detachReconciler->APIReader = mgr.GetAPIReader();
  detachReconciler->Log = ctrl::Log().WithName("controllers").WithName(detachconfig::kDetachConfigControllerName);
  detachReconciler->Scheme = mgr.GetScheme();
  detachReconciler->DetachLock = lock;
  detachReconciler->CleanupFunc = controllers::Decouple;
  detachReconciler->K8sVersion = k8sVersion;
  detachReconciler->ServerVersion = serverVersion;
  if (seams.detachReconcilerBuilt) seams.detachReconcilerBuilt(detachReconciler);
  if (kube::Error err = detachconfig::SetupWithManager(detachReconciler, mgr)) {
    setupLog().Error(err, "unable to create controller", {{"controller", detachconfig::kDetachConfigControllerName}});
    return err;
  }

  auto reconciler = std::make_shared<controllers::GatekeeperReconciler>();
  reconciler->Client = mgr.GetClient();
  reconciler->APIReader = mgr.GetAPIReader();
  reconciler->Cache = mgr.GetCache();
  reconciler->ClientScheme = mgr.GetScheme();
  reconciler->RestMapper = mgr.GetRESTMapper();
  reconciler->Log = ctrl::Log().WithName("controllers").WithName(controllers::kGatekeeperControllerName);
  reconciler->State = state::Unknown;
  reconciler->ConditionManager = conditions.ConditionManager;
  reconciler->AppStatus = conditions.AppStatus;
  reconciler->Config = std::make_shared<dynamicconfig::Config>(dynamicconfig::DefaultConfig(options.gatekeeperImage));
  reconciler->K8sVersion = k8sVersion;
  reconciler->ServerVersion = serverVersion;
  reconciler->DetachLock = lock;
  if (seams.reconcilerBuilt) seams.reconcilerBuilt(reconciler);
  if (kube::Error err = controllers::SetupWithManager(reconciler, mgr)) {
    setupLog().Error(err, "unable to create controller", {{"controller", controllers::kGatekeeperControllerName}});
    return err;
  }
  cacheInstallReads(mgr, k8sVersion);
  return {};
}

}  // namespace

int Run(const Options& options, const Seams& seams) {
  // The root logger at the chosen threshold; every logger derived from the
  // root, before or after, writes through it.
  ctrl::SetLogger(kube::log::NewJSONLogger(options.logLevel, seams.sink));

  kube::Result<std::shared_ptr<ctrl::Manager>> mgr = newManager(options, seams, SharedScheme());
  if (!mgr.ok()) return 1;
  Endpoints endpoints;
  if (kube::Error err = startEndpoints(options, *mgr, endpoints)) {
    setupLog().Error(err, "unable to start manager");
    return 1;
  }

  kube::Result<controllers::ConditionManagerAndStatus> conditions =
      seams.initializeConditionManager ? seams.initializeConditionManager() : controllers::InitializeConditionManager();
  if (!conditions.ok()) {
    ctrl::Log().Error(conditions.error(), "unable to initialize gatekeeper state");
    return 1;
  }
  kube::Result<std::shared_ptr<kube::ServerVersionTracker>> serverVersion = readServerVersion(seams, **mgr);
  if (!serverVersion.ok()) return 1;
  // The lock shared by the detach check, the detach controller and the
  // Gatekeeper controller, created unset.
  auto detachLock = std::make_shared<detachconfig::DetachLock>();
  if (detectDetach(options, **mgr, *detachLock)) return 1;
  if (addControllers(options, seams, **mgr, *conditions, *serverVersion, detachLock)) return 1;

  // The signal handling is in place once "starting manager" is logged.
  ctrl::Context stop = seams.stopContext ? seams.stopContext() : ctrl::SetupSignalHandler();
  setupLog().Info("starting manager");
  kube::Error err = (*mgr)->Start(stop);
  endpoints.Stop();
  if (err) {
    setupLog().Error(err, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace warden
