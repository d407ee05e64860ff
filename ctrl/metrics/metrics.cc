/*
 * Keeps the process's Prometheus metrics in one registry and renders them as text. Queues,
 * controllers and the REST client report events as they happen, and these go straight into
 * counters, histograms and gauges that the registry owns. The two gauges about a queue's work in
 * progress depend on the current time, so Serialize recomputes them for each live queue just
 * before it collects. The metric objects hold plain pointers into the registry, which is never
 * destroyed, so those pointers stay valid until exit.
 */
#include "ctrl/metrics/metrics.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

namespace ctrl::metrics {
namespace {

using prometheus::Histogram;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// 1e-8 s to 10 s, ten steps of ten, as Go's work queues measure.
Histogram::BucketBoundaries QueueBuckets() {
  // The tenth and last bound is 1e-8 times 10^9, about 10 s; anything longer falls into the
  // histogram's implicit +Inf bucket.
  Histogram::BucketBoundaries b;
  double v = 1e-8;
  for (int i = 0; i < 10; ++i, v *= 10) b.push_back(v);
  return b;
}

// Bounds in seconds, which prometheus-cpp requires in ascending order. A reconcile of 0.12 s is
// first counted in the 0.15 bucket.
const Histogram::BucketBoundaries kReconcileBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.25, 1.5,
    1.75,  2.0,  2.5,   3.0,  3.5, 4.0,  4.5, 5,    6,   7,    8,   9,    10,  15,  20,   25,  30,  40,  50,   60};
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.025, 0.1, 0.25, 0.5, 1.0,
                                                     2.0,   4.0,   8.0, 15.0, 30.0, 60.0};

// The metrics of one queue. Additions, waits, work times and retries are recorded as they happen;
// the start times in running_ serve only the two gauges that Refresh computes. Adding a metric
// whose labels already exist returns the existing one, so two objects of the same name would write
// to the same series.
class WorkQueueMetrics : public QueueMetrics {
 public:
  // A controller's queue carries the controller's name, under both labels.
  explicit WorkQueueMetrics(const std::string& name) {
    prometheus::Labels labels{{"controller", name}, {"name", name}};
    // A copy, so that the priority label appears on the depth gauge alone.
    prometheus::Labels depth_labels = labels;
    depth_labels.emplace("priority", "0");  // every request has the one priority
    depth_ = &prometheus::BuildGauge()
                  .Name("workqueue_depth")
                  .Help("Current depth of workqueue")
                  .Register(Registry())
                  .Add(depth_labels);
    unfinished_ = &prometheus::BuildGauge()
                       .Name("workqueue_unfinished_work_seconds")
                       .Help("How many seconds of work has done that is in progress and hasn't been observed by "
                             "work_duration. Large values indicate stuck threads. One can deduce the number of stuck "
                             "threads by observing the rate at which this increases.")
                       .Register(Registry())
                       .Add(labels);
    longest_ = &prometheus::BuildGauge()
                    .Name("workqueue_longest_running_processor_seconds")
                    .Help("How many seconds has the longest running processor for workqueue been running.")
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
  // Raises the depth, which HandedOut lowers again: the gauge returns to zero only if each
  // addition is matched by one hand-out.
  void Added() override {
    adds_->Increment();
    depth_->Increment();
  }
  // Moves a request from waiting to in progress: the depth falls, the wait is recorded and the
  // start time is remembered until Finished removes it.
  void HandedOut(std::chrono::nanoseconds waited) override {
    depth_->Decrement();
    queued_->Observe(Seconds(waited));
    std::lock_guard<std::mutex> lock(mu_);
    running_.insert(std::chrono::steady_clock::now());
  }
  void Finished(std::chrono::nanoseconds worked) override {
    work_->Observe(Seconds(worked));
    // The request that started closest to `worked` ago.
    std::lock_guard<std::mutex> lock(mu_);
    // Nothing is recorded as in progress, so there is nothing to remove; the step back from end()
    // below also needs a non-empty set.
    if (running_.empty()) return;
    // The caller passes no identity, only a duration, so the start is worked back from now and
    // matched to the nearest recorded one. The match may be another request's entry of nearly the
    // same age, which hardly changes the gauges.
    const auto started = std::chrono::steady_clock::now() - worked;
    auto it = running_.lower_bound(started);
    // lower_bound gives the first start at or after the computed one, and this steps back if the
    // one before is nearer. With starts at 10 s and 12 s, a computed 10.5 s finds 12, but 10 is
    // only 0.5 away against 1.5, so 10 is erased. A computed 12.1 s finds the end and steps back
    // to 12.
    if (it == running_.end() || (it != running_.begin() && started - *std::prev(it) < *it - started)) --it;
    running_.erase(it);
  }
  void Retried() override { retries_->Increment(); }

  // The two gauges of the work in progress, as of now.
  void Refresh() {
    // Two requests running for 3 s and 5 s give 8 s unfinished and 5 s longest. The set is
    // ordered, so its first element is the oldest start; with no work in progress both gauges go
    // to zero.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    double total = 0;
    for (auto t : running_) total += Seconds(now - t);
    unfinished_->Set(total);
    longest_->Set(running_.empty() ? 0 : Seconds(now - *running_.begin()));
  }

 private:
  // Guards running_ only; the prometheus metrics do their own synchronisation.
  std::mutex mu_;
  // A multiset, because two workers may be handed requests at the same clock reading and each
  // needs its own entry.
  std::multiset<std::chrono::steady_clock::time_point> running_;  // when each request in progress was handed out
  prometheus::Gauge* unfinished_;
  prometheus::Gauge* longest_;
  prometheus::Gauge* depth_;
  prometheus::Counter* adds_;
  prometheus::Histogram* queued_;
  prometheus::Histogram* work_;
  prometheus::Counter* retries_;
};

// Counts the process's API requests by code, method and host, and their latency by method alone.
// The constructor registers just the two families; a series appears with the first request that
// needs it. The path is ignored, so requests for new objects add no series.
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

  void Observe(std::string_view method, std::string_view host, std::string_view /*path*/, int code,
               std::chrono::nanoseconds latency) override {
    prometheus::Counter* counter;
    prometheus::Histogram* duration;
    {
      // The family's Add would build a new metric each time only to find
      // the one of the same labels: look them up here instead.
      std::lock_guard<std::mutex> lock(mu_);
      // A code of 0 is labelled "<error>" and any other by its number, so 404 becomes "404".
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
      // Looked up with the string_view itself, which the map's std::less<> allows; a string is
      // built only when a new verb is inserted.
      auto d = durations_by_verb_.find(method);
      if (d == durations_by_verb_.end()) {
        d = durations_by_verb_
                .emplace(std::string(method), &durations_.Add({{"verb", std::string(method)}}, kRequestBuckets))
                .first;
      }
      duration = d->second;
    }
    // Done outside the lock: the metrics are thread-safe themselves, and no series is ever removed
    // here, so the pointers stay valid.
    counter->Increment();
    duration->Observe(Seconds(latency));
  }

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, prometheus::Counter*> counters_;
  std::map<std::string, prometheus::Histogram*, std::less<>> durations_by_verb_;
};

// The queues' metrics, for the gauges refreshed at each collection.
std::mutex queues_mu;
// Callers hold queues_mu. The entries are weak, so the list does not keep a queue's metrics object
// alive; Serialize drops the expired ones.
std::vector<std::weak_ptr<WorkQueueMetrics>>& Queues() {
  static auto* queues = new std::vector<std::weak_ptr<WorkQueueMetrics>>();  // never destroyed
  return *queues;
}

}  // namespace

prometheus::Registry& Registry() {
  // A function-local static is initialised once, even with concurrent first callers. The code
  // inside must use *r and not call Registry(), which would re-enter the initialisation still in
  // progress.
  static prometheus::Registry* registry = [] {
    auto* r = new prometheus::Registry();  // never destroyed: used until exit
    // This process serves no webhooks; the families exist, at zero, as in
    // any controller-runtime process, for the alerts that watch them.
    prometheus::BuildCounter()
        .Name("controller_runtime_webhook_panics_total")
        .Help("Total number of webhook panics")
        .Register(*r)
        .Add({});
    prometheus::BuildCounter()
        .Name("controller_runtime_conversion_webhook_panics_total")
        .Help("Total number of conversion webhook panics")
        .Register(*r)
        .Add({});
    return r;
  }();
  return *registry;
}

// Refreshes the live queues' gauges first, so that the collected values are as of now. The list's
// lock is released before collecting, so a new queue can register while the text is built.
std::string Serialize() {
  {
    std::lock_guard<std::mutex> lock(queues_mu);
    auto& queues = Queues();
    std::erase_if(queues, [](const std::weak_ptr<WorkQueueMetrics>& q) { return q.expired(); });
    for (const auto& q : queues) {
      // The owner may let go of the queue's metrics between the clean-up above and this line, so
      // the lock can still come back empty.
      if (auto live = q.lock()) live->Refresh();
    }
  }
  return prometheus::TextSerializer().Serialize(Registry().Collect());
}

// Creates the controller's series up front, so that they are exported at zero before the first
// reconcile. The pointers kept are those that later calls update; the maximum is set once here and
// needs none.
ControllerMetrics::ControllerMetrics(const std::string& controller, int max_concurrent_reconciles) {
  auto& total = prometheus::BuildCounter()
                    .Name("controller_runtime_reconcile_total")
                    .Help("Total number of reconciliations per controller")
                    .Register(Registry());
  // The order must follow the numeric values of ReconcileOutcome, which Reconciled uses as the
  // index: an outcome of value 1 is counted as "error".
  const char* results[] = {"success", "error", "requeue", "requeue_after"};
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
  prometheus::BuildGauge()
      .Name("controller_runtime_max_concurrent_reconciles")
      .Help("Maximum number of concurrent reconciles per controller")
      .Register(Registry())
      .Add({{"controller", controller}})
      .Set(max_concurrent_reconciles);
  panics_ = &prometheus::BuildCounter()
                 .Name("controller_runtime_reconcile_panics_total")
                 .Help("Total number of reconciliation panics per controller")
                 .Register(Registry())
                 .Add({{"controller", controller}});
  // Neither kind of outcome exists here (no reconcile has a time limit or
  // marks an error terminal): at zero, for the dashboards that show them.
  prometheus::BuildCounter()
      .Name("controller_runtime_terminal_reconcile_errors_total")
      .Help("Total number of terminal reconciliation errors per controller")
      .Register(Registry())
      .Add({{"controller", controller}});
  prometheus::BuildCounter()
      .Name("controller_runtime_reconcile_timeouts_total")
      .Help("Total number of reconciliation timeouts per controller")
      .Register(Registry())
      .Add({{"controller", controller}});
}

// Touches neither the result counters nor the duration; those change only through Reconciled.
void ControllerMetrics::Panicked() { panics_->Increment(); }

// An error raises two counters, the total with result "error" and the separate error count. The
// duration is recorded whatever the outcome.
void ControllerMetrics::Reconciled(ReconcileOutcome outcome, std::chrono::nanoseconds took) {
  outcomes_[static_cast<int>(outcome)]->Increment();
  if (outcome == ReconcileOutcome::kError) errors_->Increment();
  time_->Observe(Seconds(took));
}

// Each call needs a matching WorkerIdle, or the gauge stays too high.
void ControllerMetrics::WorkerBusy() { workers_->Increment(); }
void ControllerMetrics::WorkerIdle() { workers_->Decrement(); }

// The caller gets the only owning pointer, since the list holds a weak one: the in-progress gauges
// are refreshed for as long as the caller keeps it. The metrics are built before the lock is
// taken, so registering them does not hold up Serialize on queues_mu.
std::shared_ptr<QueueMetrics> ForQueue(const std::string& name) {
  auto m = std::make_shared<WorkQueueMetrics>(name);
  std::lock_guard<std::mutex> lock(queues_mu);
  Queues().push_back(m);
  return m;
}

// One object for the whole process, so each manager that installs it shares the same lookup maps
// and series.
std::shared_ptr<kube::RequestMetrics> RestClientMetrics() {
  static auto metrics = std::make_shared<RequestMetricsToRegistry>();
  return metrics;
}

}  // namespace ctrl::metrics
