// Controller: a work queue, the watches that fill it, and workers that take
// requests from it and call the Reconciler.
//
// Watches start when they are added (the informers then fill the queue even
// before the controller runs); Start waits until every watched kind's
// informer has synced (at most cache_sync_timeout), then runs the workers
// until its context is done. Each worker takes one request at a time; the
// queue never hands the same request to two workers. With the default of
// one worker, the reconciler is called for one request at a time.
//
// What a reconcile's outcome does is documented in reconcile.h. An
// exception escaping the reconciler is caught and logged ("Reconciler
// error") and counts as an error ("panic: <what> [recovered]").
//
// Stopping: when the context is done the queue is shut down; a reconcile
// that is running finishes, requests still queued are dropped, and Start
// returns once every worker has.
//
// Metrics: the controller's reconciles and its work queue (named after the
// controller) are counted in the registry of ctrl/metrics.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ctrl/clock.h"
#include "ctrl/context.h"
#include "ctrl/handler/event_handler.h"
#include "ctrl/healthz/liveness.h"
#include "ctrl/manager/runnable.h"
#include "ctrl/metrics/metrics.h"
#include "ctrl/reconcile.h"
#include "ctrl/source/source.h"
#include "ctrl/workqueue/queue.h"
#include "ctrl/workqueue/rate_limiter.h"
#include "kube/log/logger.h"

namespace ctrl {

struct ControllerOptions {
  int max_concurrent_reconciles = 1;
  std::shared_ptr<Reconciler> reconciler;
  // Null: DefaultControllerRateLimiter(clock).
  std::shared_ptr<RateLimiter> rate_limiter;
  // Null: the real clock.
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds cache_sync_timeout = std::chrono::minutes(2);
  // Null: the framework's root logger; the controller adds the key
  // "controller" with its name.
  std::optional<kube::log::Logger> log;
  // Told of every reconcile while it runs; null: nobody.
  std::shared_ptr<Liveness> liveness;
};

class Controller : public Runnable {
 public:
  // Errors: an empty name ("must specify Name for Controller"), no
  // reconciler ("must specify Reconciler"). Fewer than one worker means one.
  static kube::Result<std::shared_ptr<Controller>> New(std::string name, ControllerOptions options);

  // Starts `source` delivering to `handler` with this controller's queue.
  // Errors: the source's (a kind the cache cannot watch), or the controller
  // has stopped.
  kube::Error Watch(std::shared_ptr<Source> source, std::shared_ptr<EventHandler> handler);

  // Waits for the watches' informers (error "failed to wait for <name>
  // caches to sync: timed out waiting for cache to be synced for Kind=<kind>"
  // after cache_sync_timeout), runs the workers until `ctx` is done, and
  // returns once they have stopped. A second call fails with "controller
  // was started more than once. This is likely to be caused by being added
  // to a manager multiple times".
  kube::Error Start(const Context& ctx) override;

  const std::string& Name() const { return name_; }
  RateLimitingInterface& Queue() { return *queue_; }

 private:
  Controller(std::string name, ControllerOptions options);
  void Work(const Context& ctx);
  void ReconcileOne(const Context& ctx, const Request& request);

  const std::string name_;
  const ControllerOptions options_;
  const kube::log::Logger log_;
  const std::shared_ptr<RateLimitingQueue> queue_;
  metrics::ControllerMetrics metrics_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Source>> sources_;
  bool started_ = false;
};

}  // namespace ctrl
