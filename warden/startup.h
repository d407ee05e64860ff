// The start-up of policy-warden: the command line, the shared scheme, and
// the sequence that builds the controller manager, reads the server version,
// registers the controllers and runs the manager until a termination signal.
//
// The executable (main.cc) defines the flags in the process-wide flag set,
// parses them and calls Run; tests call DefineFlags on a flag set of their
// own and Run with seams that replace single steps.
//
// Run is meant to run once per process on the main thread; it installs the
// root logger, and, unless a seam supplies the stop context, the signal
// handling. The scheme is built once and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ctrl/context.h"
#include "ctrl/manager/manager.h"
#include "kube/config/rest_config.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/discovery/discovery_client.h"
#include "kube/flags/flags.h"
#include "kube/log/level.h"
#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "warden/controllers/detachconfig/detachconfig_controller.h"
#include "warden/controllers/gatekeeper_controller.h"

namespace warden {

// The environment variable that supplies the default of `gatekeeper-image`.
inline constexpr const char* kGatekeeperImageEnv = "VORTANE_GATEKEEPER_IMAGE";
// The namespaces the manager's cache covers; the first also serves the
// cluster-scoped kinds.
inline constexpr const char* kCacheNamespaces[] = {"gatekeeper-system", "halden-system-zarn"};
// The client's rate limit: requests per second, and the burst allowed.
inline constexpr double kClientQPS = 50;
inline constexpr int kClientBurst = 100;

// The command line's values.
struct Options {
  std::string metricsAddr;        // `metrics-addr`: accepted, not used
  std::string gatekeeperImage;    // `gatekeeper-image`
  bool enableLeaderElection = false;  // `enable-leader-election`
  kube::log::Level logLevel = kube::log::Level::kInfo;  // `log-level`
  std::string kubeconfig;         // `kubeconfig`
  // `health-probe-bind-address`: where /healthz and /readyz are served;
  // "0" (the default) or "" switches them off.
  std::string healthProbeAddr = "0";
  // `metrics-bind-address`: where /metrics is served; "0" (the default) or
  // "" switches it off.
  std::string metricsBindAddr = "0";
};

// Defines the flags in `flags`, bound to `options`: `kubeconfig` (as the
// client-configuration loader does), `metrics-addr`, `gatekeeper-image`
// (its default read from kGatekeeperImageEnv now, empty when unset),
// `enable-leader-election`, `log-level` and `health-probe-bind-address`.
void DefineFlags(kube::flags::FlagSet& flags, Options* options);

// The process-wide scheme: the built-in kinds, the intents group,
// apiextensions (CustomResourceDefinition) and the clusters group
// (ExtensionIntegration), registered in this order at first use.
std::shared_ptr<const kube::Scheme> SharedScheme();

// Seams for tests; each empty member keeps the ordinary step.
struct Seams {
  // Where records go (null: standard error).
  std::shared_ptr<kube::log::Sink> sink;
  // Replaces the signal-bound context the manager runs with.
  std::function<ctrl::Context()> stopContext;
  // Changes the manager's options before it is created.
  std::function<void(ctrl::ManagerOptions&)> managerOptions;
  // Replaces InitializeConditionManager.
  std::function<kube::Result<controllers::ConditionManagerAndStatus>()> initializeConditionManager;
  // Replaces the creation of the discovery client.
  std::function<kube::Result<std::shared_ptr<kube::DiscoveryClient>>(const kube::RestConfig&)> newDiscoveryClient;
  // Sees the detach reconciler once it is built, before it is registered
  // (and may change it, e.g. its cleanup).
  std::function<void(const std::shared_ptr<detachconfig::DetachConfigReconciler>&)> detachReconcilerBuilt;
  // Sees the Gatekeeper reconciler once it is built.
  std::function<void(const std::shared_ptr<controllers::GatekeeperReconciler>&)> reconcilerBuilt;
};

// Runs the operator with `options` until the stop context is done and the
// manager has stopped. Returns the exit status: 0 when the manager stops
// without error, 1 for every failure (each logged with its message: "unable
// to get kubeconfig", "unable to start manager", "unable to initialize
// gatekeeper state", "unable to create a new discovery client", "unable to
// retrieve discovery client's server version", "detecting DetachConfig",
// "unable to create controller", "problem running manager").
//
// Between reading the server version and registering the Gatekeeper
// controller it looks once, directly at the API server, for DetachConfig
// objects naming the operator (detachconfig::detectDetachConfig), setting the
// shared detach lock for each, and registers the detach controller; both
// reconcilers share that one lock.
int Run(const Options& options, const Seams& seams = {});

}  // namespace warden
