/*
 * Records what work queues, REST requests and reconciles do as Prometheus metrics in one shared
 * registry, and renders that registry as text. Queue and controller recorders look up their
 * metrics once, at construction, and keep the pointers, so an event later only updates a number.
 * Registering the same family again gives back the existing one, so many queues or controllers
 * share a family and differ by label. The REST recorder learns its labels only with each request,
 * so it creates metrics on first use and remembers them under a lock.
 */
#include "ctrl/metrics/metrics.h"

#include <map>
#include <mutex>
#include <tuple>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

namespace ctrl::metrics {
namespace {

using prometheus::Histogram;

// Prometheus durations are in seconds with a fraction: 250ms becomes 0.25.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// 1e-8 s to 10 s, ten steps of ten, as Go's work queues measure.
Histogram::BucketBoundaries QueueBuckets() {
  Histogram::BucketBoundaries b;
  double v = 1e-8;
  // The first bound is 1e-8, and nine multiplications bring the tenth to about 10. Anything longer
  // falls into the +Inf bucket that Prometheus adds.
  for (int i = 0; i < 10; ++i, v *= 10) b.push_back(v);
  return b;
}

// Bounds must be in ascending order. A bound belongs to its bucket, so 0.3 s counts under 0.3, and
// a reconcile of more than a minute under +Inf.
const Histogram::BucketBoundaries kReconcileBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.25, 1.5,
    1.75,  2.0,  2.5,   3.0,  3.5, 4.0,  4.5, 5,    6,   7,    8,   9,    10,  15,  20,   25,  30,  40,  50,   60};
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.025, 0.1, 0.25, 0.5, 1.0,
                                                     2.0,   4.0,   8.0, 15.0, 30.0, 60.0};

// Adding labels that already exist returns the existing metric, so two instances made for the same
// name update the same series.
class WorkQueueMetrics : public QueueMetrics {
 public:
  explicit WorkQueueMetrics(const std::string& name) {
    prometheus::Labels labels{{"name", name}};
    depth_ = &prometheus::BuildGauge()
                  .Name("workqueue_depth")
                  .Help("Current depth of workqueue")
                  .Register(Registry())
                  .Add(labels);
    adds_ = &prometheus::BuildCounter()
                 .Name("workqueue_adds_total")
                 .Help("Total number of adds handled by workqueue")
                 .Register(Registry())
                 .Add(labels);
    queued_ = &prometheus::BuildHistogram()
                   .Name("workqueue_queue_duration_seconds")
                   .Help("How long in seconds an item stays in workqueue before being requested")
                   .Register(Registry())
                   .Add(labels, QueueBuckets());
    work_ = &prometheus::BuildHistogram()
                 .Name("workqueue_work_duration_seconds")
                 .Help("How long in seconds processing an item from workqueue takes.")
                 .Register(Registry())
                 .Add(labels, QueueBuckets());
    retries_ = &prometheus::BuildCounter()
                    .Name("workqueue_retries_total")
                    .Help("Total number of retries handled by workqueue")
                    .Register(Registry())
                    .Add(labels);
  }
  // Depth rises here and falls in HandedOut, so it counts items waiting and not those being worked
  // on. Two adds and one item handed out leave adds at 2 and depth at 1.
  void Added() override {
    adds_->Increment();
    depth_->Increment();
  }
  void HandedOut(std::chrono::nanoseconds waited) override {
    depth_->Decrement();
    queued_->Observe(Seconds(waited));
  }
  void Finished(std::chrono::nanoseconds worked) override { work_->Observe(Seconds(worked)); }
  void Retried() override { retries_->Increment(); }

 private:
  // Owned by the registry, which is not destroyed, so the pointers stay valid for as long as the
  // queue may use them.
  prometheus::Gauge* depth_;
  prometheus::Counter* adds_;
  prometheus::Histogram* queued_;
  prometheus::Histogram* work_;
  prometheus::Counter* retries_;
};

// Shared by all requests of the process, so Observe can run on several threads at once; the mutex
// guards the two maps.
class RequestMetricsToRegistry : public kube::RequestMetrics {
 public:
  RequestMetricsToRegistry()
      : requests_(prometheus::BuildCounter()
                      .Name("rest_client_requests_total")
                      .Help("Number of HTTP requests, partitioned by status code, method, and host.")
                      .Register(Registry())),
        durations_(prometheus::BuildHistogram()
                       .Name("rest_client_request_duration_seconds")
                       .Help("Request latency in seconds. Broken down by verb.")
                       .Register(Registry())) {}

  // The path is ignored, which keeps the number of series from growing with the number of objects
  // requested.
  void Observe(std::string_view method, std::string_view host, std::string_view /*path*/, int code,
               std::chrono::nanoseconds latency) override {
    prometheus::Counter* counter;
    prometheus::Histogram* duration;
    {
      // The family's Add would build a new metric each time only to find
      // the one of the same labels: look them up here instead.
      std::lock_guard<std::mutex> lock(mu_);
      // Code 0 stands for a request without an HTTP answer and becomes "<error>"; 404 becomes
      // "404".
      std::string codeText = code == 0 ? "<error>" : std::to_string(code);
      auto key = std::make_tuple(codeText, std::string(method), std::string(host));
      auto c = counters_.find(key);
      if (c == counters_.end()) {
        c = counters_
                .emplace(key, &requests_.Add({{"code", codeText}, {"method", std::string(method)},
                                              {"host", std::string(host)}}))
                .first;
      }
      counter = c->second;
      // The histogram is split by method alone, so requests to different hosts and with different
      // codes share it.
      auto d = durations_by_verb_.find(method);
      if (d == durations_by_verb_.end()) {
        d = durations_by_verb_
                .emplace(std::string(method), &durations_.Add({{"verb", std::string(method)}}, kRequestBuckets))
                .first;
      }
      duration = d->second;
    }
    // Outside the lock, since Prometheus metrics are thread-safe themselves and the pointers stay
    // valid; the lock covers just the lookup.
    counter->Increment();
    duration->Observe(Seconds(latency));
  }

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, prometheus::Counter*> counters_;
  // The transparent comparator lets find take the string_view as it is; a string is built only
  // when a verb is new.
  std::map<std::string, prometheus::Histogram*, std::less<>> durations_by_verb_;
};

}  // namespace

// Created on the first call, which C++ makes thread-safe, so code that runs during static
// initialisation can register metrics too.
prometheus::Registry& Registry() {
  static prometheus::Registry* registry = new prometheus::Registry();  // never destroyed: used until exit
  return *registry;
}

std::string Serialize() { return prometheus::TextSerializer().Serialize(Registry().Collect()); }

ControllerMetrics::ControllerMetrics(const std::string& controller) {
  auto& total = prometheus::BuildCounter()
                    .Name("controller_runtime_reconcile_total")
                    .Help("Total number of reconciliations per controller")
                    .Register(Registry());
  // Must follow the order of ReconcileOutcome, because Reconciled uses the enumerator as the
  // index: kRequeueAfter is 3 and so "requeue_after". A new outcome also needs a larger array and
  // loop bound.
  const char* results[] = {"success", "error", "requeue", "requeue_after"};
  // All four series are created up front, so a scrape shows them as 0 before the first reconcile.
  for (int i = 0; i < 4; ++i) outcomes_[i] = &total.Add({{"controller", controller}, {"result", results[i]}});
  errors_ = &prometheus::BuildCounter()
                 .Name("controller_runtime_reconcile_errors_total")
                 .Help("Total number of reconciliation errors per controller")
                 .Register(Registry())
                 .Add({{"controller", controller}});
  time_ = &prometheus::BuildHistogram()
               .Name("controller_runtime_reconcile_time_seconds")
               .Help("Length of time per reconciliation per controller")
               .Register(Registry())
               .Add({{"controller", controller}}, kReconcileBuckets);
  workers_ = &prometheus::BuildGauge()
                  .Name("controller_runtime_active_workers")
                  .Help("Number of currently used workers per controller")
                  .Register(Registry())
                  .Add({{"controller", controller}});
}

// An error counts twice, under result="error" and in the separate error total. The duration is
// recorded whatever the outcome.
void ControllerMetrics::Reconciled(ReconcileOutcome outcome, std::chrono::nanoseconds took) {
  outcomes_[static_cast<int>(outcome)]->Increment();
  if (outcome == ReconcileOutcome::kError) errors_->Increment();
  time_->Observe(Seconds(took));
}

// Each call needs a later WorkerIdle, on failing paths too, or the gauge stays too high.
void ControllerMetrics::WorkerBusy() { workers_->Increment(); }
void ControllerMetrics::WorkerIdle() { workers_->Decrement(); }

std::shared_ptr<QueueMetrics> ForQueue(const std::string& name) { return std::make_shared<WorkQueueMetrics>(name); }

std::shared_ptr<kube::RequestMetrics> RestClientMetrics() {
  // One instance for the process, so that callers share its maps and its lock.
  static auto metrics = std::make_shared<RequestMetricsToRegistry>();
  return metrics;
}

}  // namespace ctrl::metrics
