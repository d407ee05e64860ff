// The runtime's metrics as a scrape shows them: a work queue's counts, the
// REST client's requests against kubesim, a controller's reconciles.
#include "ctrl/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "ctrl/controller/controller.h"
#include "ctrl/test_support.h"
#include "kube/rest/request_metrics.h"

namespace ctrl::metrics {
namespace {

using testing::Kubesim;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// The value of the sample written exactly as `series` in a scrape, or -1.
double Sample(const std::string& series) {
  // Each call takes a fresh scrape, so gauges are read as of that moment. The labels in `series`
  // must be in the order the scrape prints them, and -1 tells a missing series from one at 0.
  std::istringstream in(Serialize());
  std::string line;
  while (std::getline(in, line)) {
    // The match must start the line, and the added space ends the series, so a bare name matches
    // neither a longer name nor the same name with labels.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// The registry is process-wide, so the exact counts below need a queue name that no other test
// uses.
TEST(MetricsTest, WorkQueue) {
  RateLimitingQueue q(nullptr, nullptr, ForQueue("metrics-test"));
  q.Add({"ns", "a"});
  q.Add({"ns", "a"});  // waiting already: not an add
  q.Add({"ns", "b"});
  auto a = q.Get();
  ASSERT_TRUE(a);
  q.Done(*a);
  // The request c is delayed, so it counts as a retry but is not expected among the adds (a and b)
  // or in the depth (b alone, since a was handed out).
  q.AddRateLimited({"ns", "c"});
  const std::string l = R"({controller="metrics-test",name="metrics-test"})";
  EXPECT_EQ(Sample("workqueue_adds_total" + l), 2);
  EXPECT_EQ(Sample(R"(workqueue_depth{controller="metrics-test",name="metrics-test",priority="0"})"), 1);
  EXPECT_EQ(Sample("workqueue_retries_total" + l), 1);
  EXPECT_EQ(Sample("workqueue_queue_duration_seconds_count" + l), 1);
  EXPECT_EQ(Sample("workqueue_work_duration_seconds_count" + l), 1);
  EXPECT_EQ(Sample("workqueue_unfinished_work_seconds" + l), 0);
  EXPECT_EQ(Sample("workqueue_longest_running_processor_seconds" + l), 0);
  // Work in progress shows in both gauges, as of the scrape.
  auto b = q.Get();
  ASSERT_TRUE(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only a lower bound can hold, since the sleep may last longer than its 20 ms.
  EXPECT_GE(Sample("workqueue_unfinished_work_seconds" + l), 0.02);
  EXPECT_GE(Sample("workqueue_longest_running_processor_seconds" + l), 0.02);
  q.Done(*b);
  EXPECT_EQ(Sample("workqueue_unfinished_work_seconds" + l), 0);
  EXPECT_EQ(Sample("workqueue_longest_running_processor_seconds" + l), 0);
  // A result of 0 rather than -1 shows that these series are exported although nothing has counted
  // on them.
  EXPECT_EQ(Sample("controller_runtime_webhook_panics_total"), 0);
  EXPECT_EQ(Sample("controller_runtime_conversion_webhook_panics_total"), 0);
  q.ShutDown();
}

TEST(MetricsTest, RestClientRequestsByCodeMethodAndHost) {
  kube::SetRequestMetrics(RestClientMetrics());
  Kubesim env;
  // This goes straight to the simulator, not through the client, so it adds nothing to the
  // client's request counts.
  env.CreateNamespace("metrics-a");
  const std::string host = std::string(kube::HostOfURL(env.sim().url()));
  const std::string ok = R"(rest_client_requests_total{code="200",host=")" + host + R"(",method="GET"})";
  const std::string missing = R"(rest_client_requests_total{code="404",host=")" + host + R"(",method="GET"})";
  // The first request also reads the server's discovery.
  ASSERT_TRUE(env.client()->Get(ctx, testing::kNamespace, "", "metrics-a").ok());
  // Discovery requests may have been counted too, so the baseline is taken after the first Get and
  // only the next one is measured: from 3, say, to 4.
  const double okBefore = Sample(ok);
  ASSERT_TRUE(env.client()->Get(ctx, testing::kNamespace, "", "metrics-a").ok());
  EXPECT_TRUE(kube::IsNotFound(env.client()->Get(ctx, testing::kNamespace, "", "metrics-none").error()));
  EXPECT_EQ(Sample(ok), okBefore + 1);
  EXPECT_EQ(Sample(missing), 1);
  // This histogram has no host label, so requests to other servers would land in it too and only a
  // minimum is checked.
  EXPECT_GE(Sample(R"(rest_client_request_duration_seconds_count{verb="GET"})"), 2);

  // With the server stopped the next Get receives no answer, which is counted under the code
  // "<error>" instead of an HTTP status.
  env.Stop();
  EXPECT_TRUE(kube::IsTransport(env.client()->Get(ctx, testing::kNamespace, "", "metrics-a").error()));
  EXPECT_EQ(Sample(R"(rest_client_requests_total{code="<error>",host=")" + host + R"(",method="GET"})"), 1);
  env.Reset();
}

TEST(MetricsTest, ReconcilesByResult) {
  std::atomic<bool> holding{false}, release{false};
  auto reconciler = std::make_shared<ReconcileFunc>([&](const Context&, const Request& r) {
    // The request "held" blocks its worker until the test sets `release`; it does not watch the
    // context, so cancelling alone would not end it.
    if (r.name == "held") {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r.name == "fails") return std::pair<Result, kube::Error>{Result{}, kube::Error::New("no")};
    // The hour's delay keeps "again" from coming back during the test, so its count can be
    // expected to be exactly 1, while "fails" is retried with back-off and may count more than
    // once.
    if (r.name == "again") return std::pair<Result, kube::Error>{Result{false, std::chrono::hours(1)}, {}};
    return std::pair<Result, kube::Error>{};
  });
  ControllerOptions o;
  o.reconciler = reconciler;
  auto c = Controller::New("metrics-test-controller", o);
  ASSERT_TRUE(c.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)(*c)->Start(ctx); });
  for (const char* name : {"ok", "fails", "again"}) (*c)->Queue().Add({"", name});
  const std::string c_ = R"(controller="metrics-test-controller")";
  // The worker runs on another thread, so the checks that follow wait until all three outcomes
  // have been counted.
  ASSERT_TRUE(testing::Eventually([&] {
    return Sample("controller_runtime_reconcile_total{" + c_ + R"(,result="success"})") == 1 &&
           Sample("controller_runtime_reconcile_total{" + c_ + R"(,result="error"})") >= 1 &&
           Sample("controller_runtime_reconcile_total{" + c_ + R"(,result="requeue_after"})") == 1;
  }));
  EXPECT_GE(Sample("controller_runtime_reconcile_errors_total{" + c_ + "}"), 1);
  EXPECT_GE(Sample("controller_runtime_reconcile_time_seconds_count{" + c_ + "}"), 3);
  EXPECT_GE(Sample(R"(workqueue_adds_total{controller="metrics-test-controller",name="metrics-test-controller"})"), 3);
  EXPECT_EQ(Sample("controller_runtime_max_concurrent_reconciles{" + c_ + "}"), 1);
  // The failing reconcile returned its error and did not throw, so it counts as an error but not
  // as a panic.
  EXPECT_EQ(Sample("controller_runtime_reconcile_panics_total{" + c_ + "}"), 0);
  EXPECT_EQ(Sample("controller_runtime_terminal_reconcile_errors_total{" + c_ + "}"), 0);
  EXPECT_EQ(Sample("controller_runtime_reconcile_timeouts_total{" + c_ + "}"), 0);
  // The gauge counts workers in a reconcile: the only one is held in one.
  (*c)->Queue().Add({"", "held"});
  // Once `holding` is set the worker is inside the reconcile and stays there, so the gauge can be
  // read without a race.
  ASSERT_TRUE(testing::Eventually([&] { return holding.load(); }));
  EXPECT_EQ(Sample("controller_runtime_active_workers{" + c_ + "}"), 1);
  // The release must come before the join: a running reconcile is let finish, and this one would
  // otherwise loop forever and keep Start from returning.
  release = true;
  cancel();
  run.join();
  EXPECT_EQ(Sample("controller_runtime_active_workers{" + c_ + "}"), 0);
}

}  // namespace
}  // namespace ctrl::metrics
