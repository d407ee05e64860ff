/*
 * Runs a reconciler over requests that watches put in a rate-limited queue. Watch starts a source
 * feeding the queue; Start waits until the registered sources have synced, then runs the worker
 * threads until its context is done. Each worker takes a request, reconciles it and marks it done,
 * and the outcome decides whether and how the request is queued again. Shutting the queue down is
 * what releases workers waiting for a request.
 */
#include "ctrl/controller/controller.h"

#include <exception>
#include <thread>

#include "ctrl/log.h"
#include "ctrl/memory.h"
#include "kube/core/format.h"

namespace ctrl {

kube::Result<std::shared_ptr<Controller>> Controller::New(std::string name, ControllerOptions options) {
  if (name.empty()) return kube::Error::New("must specify Name for Controller");
  if (!options.reconciler) return kube::Error::New("must specify Reconciler");
  // Zero or a negative count becomes 1, so Start has at least one worker to drain the queue.
  if (options.max_concurrent_reconciles < 1) options.max_concurrent_reconciles = 1;
  return std::shared_ptr<Controller>(new Controller(std::move(name), std::move(options)));
}

Controller::Controller(std::string name, ControllerOptions options)
    : name_(std::move(name)),
      options_(std::move(options)),
      log_((options_.log ? *options_.log : Log()).WithValues({{"controller", name_}})),
      queue_(std::make_shared<RateLimitingQueue>(
          options_.rate_limiter ? options_.rate_limiter
                                : DefaultControllerRateLimiter(options_.clock ? options_.clock : RealClock()),
          options_.clock, metrics::ForQueue(name_))),
      metrics_(name_, options_.max_concurrent_reconciles) {}

kube::Error Controller::Watch(std::shared_ptr<Source> source, std::shared_ptr<EventHandler> handler) {
  if (queue_->ShuttingDown()) return kube::Errorf("controller %s has stopped", name_);
  // The source starts at once, under a context that Start's cancellation doesn't reach, so
  // requests can collect in the queue before workers exist.
  kube::Error err = source->Start(Context::Background(), std::move(handler), queue_);
  if (err) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded only after a successful start, so Start never waits for a source that failed.
  sources_.push_back(std::move(source));
  return kube::Error();
}

kube::Error Controller::Start(const Context& ctx) {
  std::vector<std::shared_ptr<Source>> sources;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) {
      return kube::Error::New(
          "controller was started more than once. This is likely to be caused by being added to a manager "
          "multiple times");
    }
    // Never reset, so a second Start is refused even after the first failed or ended.
    started_ = true;
    sources = sources_;
  }
  log_.Info("Starting Controller");

  {
    // One deadline covers all sources together: with a 60 s timeout, a first source taking 50 s
    // leaves 10 s for the rest.
    auto [sync_ctx, cancel_sync] = Context::WithTimeout(ctx, options_.cache_sync_timeout);
    for (const auto& source : sources) {
      // Sources offer no wake-up; a short poll is enough for a start-up wait.
      while (!source->HasSynced() && !sync_ctx.WaitFor(std::chrono::milliseconds(10))) {
      }
      // Asked again because the source may have synced just as the wait ended.
      if (source->HasSynced()) continue;
      cancel_sync();
      queue_->ShutDown();
      if (ctx.Done()) return kube::Error();  // stopped before the caches synced
      kube::Error err = kube::Errorf("failed to wait for %s caches to sync: %w", name_,
                                     kube::Errorf("timed out waiting for cache to be synced for %s", source->String()));
      log_.Error(err, "Could not wait for Cache to sync");
      return err;
    }
    cancel_sync();
  }

  log_.Info("Starting workers", {{"worker count", options_.max_concurrent_reconciles}});
  std::vector<std::thread> workers;
  for (int i = 0; i < options_.max_concurrent_reconciles; ++i) {
    workers.emplace_back([this, ctx] { Work(ctx); });
  }
  ctx.Wait();
  log_.Info("Shutdown signal received, waiting for all workers to finish");
  // Must precede the joins: a worker blocked in Get would otherwise keep join waiting.
  queue_->ShutDown();
  for (std::thread& w : workers) w.join();
  log_.Info("All workers finished");
  return kube::Error();
}

void Controller::Work(const Context& ctx) {
  for (;;) {
    std::optional<Request> request = queue_->Get();
    if (!request) return;
    if (ctx.Done()) {
      // Stopping: what is still queued is dropped.
      queue_->Done(*request);
      return;
    }
    metrics_.WorkerBusy();
    ReconcileOne(ctx, *request);
    metrics_.WorkerIdle();
    // Done follows the reconcile, pairing with Get on this path as on the stopping one.
    queue_->Done(*request);
  }
}

void Controller::ReconcileOne(const Context& ctx, const Request& request) {
  Result result;
  kube::Error err;
  const auto started = std::chrono::steady_clock::now();
  const uint64_t work =
      options_.liveness ? options_.liveness->Started(kube::Format("reconcile of %s request %s", name_, request.String()))
                        : 0;
  // An exception leaving a thread's function would terminate the process; here it becomes an
  // ordinary error and takes the retry path below.
  try {
    std::tie(result, err) = options_.reconciler->Reconcile(ctx, request);
  } catch (const std::exception& e) {
    err = kube::Errorf("panic: %s [recovered]", e.what());
    metrics_.Panicked();
  } catch (...) {
    err = kube::Error::New("panic: unknown exception [recovered]");
    metrics_.Panicked();
  }
  // Placed after the handlers so that a pass that threw is also reported finished.
  if (options_.liveness) options_.liveness->Finished(work);
  const auto took = std::chrono::steady_clock::now() - started;
  // A pass decodes and builds what it compares, then frees it all: without
  // this the process would stay at the largest pass's peak. Released at most
  // once a second, so that a run of passes does not give pages back after
  // each only to fault them in again in the next.
  ReleaseFreedMemorySoon();
  // An error outranks the result: a requeue_after returned with it is ignored and the rate limiter
  // sets the delay.
  if (err) {
    metrics_.Reconciled(metrics::ReconcileOutcome::kError, took);
    queue_->AddRateLimited(request);
    log_.Error(err, "Reconciler error", {{"namespace", request.namespace_}, {"name", request.name}});
    return;
  }
  // A positive delay outranks requeue: with requeue true and requeue_after 30 s, the request
  // returns after 30 s. Forget comes first, so earlier failures don't lengthen later back-off.
  if (result.requeue_after.count() > 0) {
    metrics_.Reconciled(metrics::ReconcileOutcome::kRequeueAfter, took);
    queue_->Forget(request);
    queue_->AddAfter(request, result.requeue_after);
    return;
  }
  if (result.requeue) {
    metrics_.Reconciled(metrics::ReconcileOutcome::kRequeue, took);
    queue_->AddRateLimited(request);
    return;
  }
  metrics_.Reconciled(metrics::ReconcileOutcome::kSuccess, took);
  queue_->Forget(request);
}

}  // namespace ctrl
