// Manager: owns what controllers share - the scheme, the REST mapping, the
// cache, a client that reads through the cache and writes to the API
// server - and runs the cache and every added Runnable (controllers) until
// its context is done.
//
// Start, in order:
//   1. start the cache (on a thread of its own);
//   2. wait until the cache has synced, at most cache_sync_timeout
//      (120 s): on time-out stop everything and return "failed to wait for
//      caches to sync: timed out waiting for cache to be synced";
//   3. start every runnable, each on a thread of its own;
//   4. when the context is done, or a runnable returns an error: abandon
//      the requests of the manager's clients in flight and fail new ones
//      ("request canceled"), and end the client's waits for informers to
//      sync, so that a reconcile waiting for the API server ends at once;
//      cancel the runnables and wait for them at most
//      graceful_shutdown_timeout (30 s); then stop the cache;
//   5. return the first runnable's error, or the time-out's.
//
// Leader election is not implemented: switched on, creation fails, for want
// of an identity ("LeaderElectionID must be configured") or, with one, as
// "leader election is not supported". The manager serves no endpoints; the
// program that runs it serves metrics and health probes of its own.
//
// Metrics: the requests of every REST client of the process are counted in
// the registry of ctrl/metrics from the first manager's creation on.
//
// Thread-safe; Start is called once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ctrl/cache/cache.h"
#include "ctrl/context.h"
#include "ctrl/healthz/liveness.h"
#include "ctrl/manager/runnable.h"
#include "kube/client/client.h"
#include "kube/client/direct_client.h"
#include "kube/config/rest_config.h"
#include "kube/core/scheme.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/log/logger.h"

namespace ctrl {

struct ManagerOptions {
  // Null: a scheme with the built-in Kubernetes kinds.
  std::shared_ptr<const kube::Scheme> scheme;
  // Null: InformerCache::New.
  NewCacheFunc new_cache;
  // Null: a discovery-backed mapping read from the API server (an
  // unreachable server fails the creation).
  std::shared_ptr<kube::RESTMapper> mapper;
  bool leader_election = false;
  std::string leader_election_id;
  // The cache's namespace ("" for all) and resync period.
  std::string namespace_;
  std::optional<std::chrono::milliseconds> sync_period;
  // Back-off of the cache's informers.
  BackoffOptions backoff;
  std::chrono::milliseconds cache_sync_timeout = std::chrono::minutes(2);
  std::chrono::milliseconds graceful_shutdown_timeout = std::chrono::seconds(30);
  // The bounds of Healthz (ctrl/healthz/liveness.h).
  LivenessOptions liveness;
  // Null: the framework's root logger.
  std::optional<kube::log::Logger> logger;
};

class Manager {
 public:
  // Builds the REST client, the mapping, the cache (through new_cache) and
  // the clients. Errors: the switches above, the REST client's, the
  // mapping's, the cache constructor's.
  static kube::Result<std::shared_ptr<Manager>> New(const kube::RestConfig& config, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds a runnable; added after Start, it starts at once. Error: the
  // manager has stopped.
  kube::Error Add(std::shared_ptr<Runnable> runnable);
  // Runs as described above; blocks until everything has stopped. Error for
  // a second call: "manager already started".
  kube::Error Start(const Context& ctx);

  // Reads through the cache, writes to the API server.
  std::shared_ptr<kube::Client> GetClient() const { return client_; }
  // Talks to the API server directly, bypassing the cache.
  std::shared_ptr<kube::DirectClient> GetAPIReader() const { return direct_; }
  std::shared_ptr<Cache> GetCache() const { return cache_; }
  std::shared_ptr<const kube::Scheme> GetScheme() const { return scheme_; }
  std::shared_ptr<kube::RESTMapper> GetRESTMapper() const { return mapper_; }
  const kube::RestConfig& GetConfig() const { return config_; }
  kube::log::Logger GetLogger() const { return log_; }

  // What controllers, informers and the event dispatcher of this manager
  // report their work to.
  std::shared_ptr<Liveness> GetLiveness() const { return liveness_; }
  // Empty while the manager can do its work; otherwise why not (see
  // ctrl/healthz/liveness.h).
  kube::Error Healthz() const { return liveness_->Check(); }

  // Claims `name` for a controller of this manager; false when taken.
  bool ReserveControllerName(const std::string& name);

 private:
  Manager() = default;

  kube::RestConfig config_;
  ManagerOptions options_;
  std::shared_ptr<const kube::Scheme> scheme_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  std::shared_ptr<kube::DirectClient> direct_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<kube::Client> client_;
  kube::log::Logger log_;
  std::shared_ptr<Liveness> liveness_;
  // The manager's stop, cancelled once the run's context is done: the REST
  // client abandons its requests, and reads of the client stop waiting.
  Context stop_;
  CancelFunc cancel_stop_;

  struct Run;
  // Runs `runnable` on a thread of `run` (caller holds run->mu).
  static void LaunchLocked(const std::shared_ptr<Run>& run, std::shared_ptr<Runnable> runnable);

  std::mutex mu_;
  std::vector<std::shared_ptr<Runnable>> runnables_;
  std::set<std::string> controller_names_;
  std::shared_ptr<Run> run_;  // set by Start
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace ctrl
