// The runtime's metrics, in one process-wide Prometheus registry that an
// endpoint serves in the text format (see Serialize). The names are those
// Go operators publish, so that dashboards and alerts written for them work
// unchanged:
//
//   controller_runtime_reconcile_total{controller,result}  counter; result is
//       "success", "error", "requeue" or "requeue_after"
//   controller_runtime_reconcile_errors_total{controller}  counter
//   controller_runtime_reconcile_panics_total{controller}  counter: reconciles
//       that threw
//   controller_runtime_terminal_reconcile_errors_total{controller},
//   controller_runtime_reconcile_timeouts_total{controller}  counters, always 0
//   controller_runtime_reconcile_time_seconds{controller}  histogram
//   controller_runtime_active_workers{controller}          gauge
//   controller_runtime_max_concurrent_reconciles{controller}  gauge
//   controller_runtime_webhook_panics_total,
//   controller_runtime_conversion_webhook_panics_total     counters, always 0
//   workqueue_depth{controller,name,priority}              gauge; priority "0"
//   workqueue_adds_total{controller,name}                  counter
//   workqueue_queue_duration_seconds{controller,name}      histogram
//   workqueue_work_duration_seconds{controller,name}       histogram
//   workqueue_unfinished_work_seconds{controller,name}     gauge, as of the
//       collection
//   workqueue_longest_running_processor_seconds{controller,name}  gauge, same
//   workqueue_retries_total{controller,name}               counter
// (a queue's controller and name labels both carry the controller's name)
//   rest_client_requests_total{code,method,host}           counter; code is
//       the HTTP status, "<error>" when no answer came
//   rest_client_request_duration_seconds{verb}             histogram
//
// Programs add their own metrics to Registry().
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <prometheus/registry.h>

#include "ctrl/workqueue/queue.h"
#include "kube/rest/request_metrics.h"

namespace ctrl::metrics {

// The registry every metric of the process goes to.
prometheus::Registry& Registry();

// Everything registered, in the Prometheus text format (version 0.0.4).
std::string Serialize();

// The outcome of one reconcile, as the result label names it.
enum class ReconcileOutcome { kSuccess, kError, kRequeue, kRequeueAfter };

// The reconcile metrics of one controller.
class ControllerMetrics {
 public:
  explicit ControllerMetrics(const std::string& controller, int max_concurrent_reconciles = 1);
  void Reconciled(ReconcileOutcome outcome, std::chrono::nanoseconds took);
  // A reconcile threw (and was counted as an error).
  void Panicked();
  // A worker took a request to reconcile, or is done with it: the gauge
  // counts the workers busy at the moment, not those running.
  void WorkerBusy();
  void WorkerIdle();

 private:
  prometheus::Counter* outcomes_[4];
  prometheus::Counter* errors_;
  prometheus::Counter* panics_;
  prometheus::Histogram* time_;
  prometheus::Gauge* workers_;
};

// The metrics of the work queue `name`, for RateLimitingQueue.
std::shared_ptr<QueueMetrics> ForQueue(const std::string& name);

// The REST client's request metrics; SetRequestMetrics(RestClientMetrics())
// sends the client's requests there.
std::shared_ptr<kube::RequestMetrics> RestClientMetrics();

}  // namespace ctrl::metrics
