// The health-probe endpoint: its address, what it answers, and its life in
// a running operator (ready once the caches have synced, closed with the
// manager), in-process against kubesim.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ctrl/log.h"
#include "kube/core/yaml.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/test_support.h"
#include "warden/probes.h"
#include "warden/startup.h"

namespace warden {
namespace {

using namespace controllers::testsupport;

// "status body" of GET `path` on 127.0.0.1:`port`; "no answer" when the
// connection fails.
std::string Get(int port, const std::string& path) {
  // Both timeouts are two seconds, so a server that accepts a connection but never replies ends as
  // "no answer" too, and the test does not hang.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(2));
  auto res = client.Get(path.c_str());
  if (!res) return "no answer";
  return std::to_string(res->status) + " " + res->body;
}

// Each row is either a success, with an empty want_error, or a failure, whose whole message is
// compared. The valid ports run from 0 to 65535: ":65536" fails by one. A bare "8081" has no
// colon, so it counts as a missing port and not as a host.
TEST(ProbeAddressTest, Parse) {
  struct Case {
    std::string address;
    std::string want_host;
    int want_port;
    std::string want_error;
  } cases[] = {
      {":8081", "0.0.0.0", 8081, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"[::1]:9440", "::1", 9440, ""},
      {"8081", "", 0, R"(invalid health probe address "8081": missing port)"},
      {"127.0.0.1:", "", 0, R"(invalid health probe address "127.0.0.1:": invalid port)"},
      {":65536", "", 0, R"(invalid health probe address ":65536": invalid port)"},
      {":80a", "", 0, R"(invalid health probe address ":80a": invalid port)"},
      {":-1", "", 0, R"(invalid health probe address ":-1": invalid port)"},
      {"::1:80", "", 0, R"(invalid health probe address "::1:80": an IPv6 host needs brackets)"},
      {"[]:80", "", 0, R"(invalid health probe address "[]:80": empty host in brackets)"},
      {"[::1]", "", 0, R"(invalid health probe address "[::1]": missing port after the bracketed host)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    kube::Result<ProbeAddress> got = ParseProbeAddress(tc.address);
    // A failing row has no value to look at, so it is finished here and the host and port checks
    // below see successful results only.
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->host, tc.want_host);
    EXPECT_EQ(got->port, tc.want_port);
  }
  // "0" switches the endpoint off, while ":0" is a real address that asks the system for a free
  // port. Mixing up the two would silently disable the endpoint.
  EXPECT_TRUE(ProbesDisabled(""));
  EXPECT_TRUE(ProbesDisabled("0"));
  EXPECT_FALSE(ProbesDisabled(":0"));
}

TEST(HealthProbeServerTest, AnswersAndStops) {
  // Atomic because the test thread writes it while the server's threads read it through the
  // callback.
  std::atomic<bool> ready{false};
  auto server = HealthProbeServer::Start("127.0.0.1:0", [&] { return ready.load(); });
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The address asked for port 0, so the number has to come from the running server. The requests
  // below need this bound port.
  const int port = (*server)->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ((*server)->Address(), "127.0.0.1:" + std::to_string(port));

  EXPECT_EQ(Get(port, "/healthz"), "200 ok");
  EXPECT_EQ(Get(port, "/readyz"), "503 not ready");
  // Only the status is compared; the body of a 404 is not part of what the endpoint promises.
  EXPECT_EQ(Get(port, "/metrics").substr(0, 3), "404");
  // The same server changes its answer without a restart, which shows that the callback is asked
  // again for a later request and its first result is not kept.
  ready = true;
  EXPECT_EQ(Get(port, "/readyz"), "200 ok");

  // The port is taken while it serves.
  auto second = HealthProbeServer::Start("127.0.0.1:" + std::to_string(port), [] { return true; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "listening for health probes on 127.0.0.1:" + std::to_string(port) + ": cannot bind");

  (*server)->Stop();
  // Stop has returned, so the port must no longer accept connections, and Get reports the failed
  // connection as "no answer".
  EXPECT_EQ(Get(port, "/healthz"), "no answer");
  (*server)->Stop();  // again: nothing happens
}

// No request is sent between Start and Stop, so Stop may arrive before the serving thread has got
// going. That depends on timing, hence twenty rounds; a hang or a crash is the failure looked for.
TEST(HealthProbeServerTest, StopRightAfterStart) {
  for (int i = 0; i < 20; ++i) {
    auto server = HealthProbeServer::Start("127.0.0.1:0", nullptr);
    ASSERT_TRUE(server.ok());
    (*server)->Stop();
  }
}

TEST(HealthProbeServerTest, LivenessAsTheCheckSays) {
  // The check returns an error while `stuck` holds and an empty kube::Error, meaning healthy,
  // afterwards. The error's text must follow "unhealthy: " unchanged, and one bad answer must not
  // stick once the cause is gone.
  std::atomic<bool> stuck{true};
  auto server = HealthProbeServer::Start("127.0.0.1:0", nullptr, [&] {
    return stuck ? kube::Error::New("reconcile of c request /x has run for 11m0s, longer than 10m0s") : kube::Error();
  });
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(Get((*server)->port(), "/healthz"),
            "500 unhealthy: reconcile of c request /x has run for 11m0s, longer than 10m0s");
  stuck = false;
  EXPECT_EQ(Get((*server)->port(), "/healthz"), "200 ok");
}

// Without a callback nobody can vouch for readiness, so the answer stays on the cautious side with
// 503. The null `healthy` callback works the other way round and gives 200.
TEST(HealthProbeServerTest, NoReadinessFunctionIsNotReady) {
  auto server = HealthProbeServer::Start("127.0.0.1:0", nullptr);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(Get((*server)->port(), "/readyz"), "503 not ready");
}

// ---- In a running operator ----

class ProbesInOperatorTest : public ::testing::Test {
 protected:
  // Start and WriteKubeconfigTo return an error that is true when set, hence ASSERT_FALSE. The
  // namespaces and CRDs must exist before an operator runs against the simulator, and the process
  // id in the file name keeps test processes running in parallel from sharing a kubeconfig.
  void SetUp() override {
    sim_ = std::make_unique<kubesim::Simulator>(kubesim::Options{});
    ASSERT_FALSE(sim_->Start());
    for (const char* ns : {"gatekeeper-system", "halden-system-zarn"}) {
      ASSERT_TRUE(sim_->Create(kNamespaces, NamespaceJSON(ns)).ok());
    }
    ASSERT_NO_FATAL_FAILURE(CreatePlatformCRDs(*sim_));
    kubeconfig_ = (std::filesystem::path(::testing::TempDir()) /
                   ("pw-probes-" + std::to_string(getpid()) + ".kubeconfig"))
                      .string();
    ASSERT_FALSE(sim_->WriteKubeconfigTo(kubeconfig_, ""));
  }
  // The logger outlives the fixture, so a fresh one is installed to keep later tests from
  // depending on this fixture's sink.
  void TearDown() override { ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo)); }

  // The "address" of the "serving health probes" record; "" until there is one.
  std::string ServedAddress() {
    // Polled while the operator is still logging, so a line that does not parse is skipped instead
    // of throwing.
    for (const std::string& line : sink_->Lines()) {
      kube::Json j = kube::Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == "serving health probes") return j.value("address", "");
    }
    return "";
  }

  std::unique_ptr<kubesim::Simulator> sim_;
  std::string kubeconfig_;
  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
};

TEST_F(ProbesInOperatorTest, ReadyOnceTheCachesHaveSyncedAndClosedWithTheManager) {
  // The OpaPolicy informer cannot list until the faults are cleared: the
  // caches do not sync.
  sim_->control().FailNext({"list", "opapolicies", "", ""}, 1000000, 503);
  auto [stop, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
  Seams seams;
  seams.sink = sink_;
  seams.stopContext = [stop = stop] { return stop; };
  // Short retry delays make the failing list repeat quickly, and let the sync follow soon after
  // the faults are cleared, well inside the time Eventually waits.
  seams.managerOptions = [](ctrl::ManagerOptions& m) {
    m.backoff.initial = std::chrono::milliseconds(20);
    m.backoff.max = std::chrono::milliseconds(100);
  };
  Options o;
  o.kubeconfig = kubeconfig_;
  o.healthProbeAddr = "127.0.0.1:0";
  // -1 is neither of the results expected from Run. The operator's thread writes it, so it may be
  // read only after join.
  int status = -1;
  std::thread run([&] { status = warden::Run(o, seams); });

  ASSERT_TRUE(Eventually([&] { return !ServedAddress().empty(); }));
  const std::string address = ServedAddress();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  // A second list request means that the first one failed and was retried, so the probes below are
  // asked while the sync is really stuck and not merely before it began.
  ASSERT_TRUE(Eventually([&] { return sim_->control().RequestCount("list", "opapolicies") >= 2; }));
  EXPECT_EQ(Get(port, "/healthz"), "200 ok");
  EXPECT_EQ(Get(port, "/readyz"), "503 not ready");

  sim_->control().ClearFaults();
  ASSERT_TRUE(Eventually([&] { return Get(port, "/readyz") == "200 ok"; }));
  EXPECT_EQ(Get(port, "/healthz"), "200 ok");

  // Cancelling the stop context is what makes Run return; join would block without it.
  cancel();
  run.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Get(port, "/healthz"), "no answer");
}

TEST_F(ProbesInOperatorTest, FailuresToServe) {
  // A port that is taken, and an address that does not parse: start-up ends
  // as for a manager that cannot be created.
  httplib::Server holder;
  // The holder only occupies the port, so the first row fails on binding although its address is
  // well formed.
  const int taken = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  struct Case {
    std::string address;
    std::string want_error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken), "listening for health probes on 127.0.0.1:" + std::to_string(taken) +
                                                  ": cannot bind"},
      {"8081", R"(invalid health probe address "8081": missing port)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    // The sink is shared by the rows; without this, the record of the previous row could satisfy
    // the search below.
    sink_->Clear();
    Seams seams;
    seams.sink = sink_;
    // The context is cancelled before Run sees it. Should start-up succeed by mistake, Run would
    // end and fail the status check instead of blocking the test.
    seams.stopContext = [] {
      auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
      cancel();
      return ctx;
    };
    Options o;
    o.kubeconfig = kubeconfig_;
    o.healthProbeAddr = tc.address;
    EXPECT_EQ(warden::Run(o, seams), 1);
    bool found = false;
    for (const std::string& line : sink_->Lines()) {
      kube::Json j = kube::Json::parse(line);
      if (j.value("msg", "") != "unable to start manager") continue;
      found = true;
      EXPECT_EQ(j["logger"], "setup");
      EXPECT_EQ(j["error"], tc.want_error);
    }
    // The comparisons above run only for a matching record, so without this check a missing record
    // would pass unnoticed.
    EXPECT_TRUE(found);
  }
}

// The default exists twice, in Options and in the flag definition, and the two must agree. The
// last part runs the operator with it and expects a normal end without any "serving health probes"
// record.
TEST_F(ProbesInOperatorTest, OffByDefault) {
  Options o;
  EXPECT_EQ(o.healthProbeAddr, "0");
  kube::flags::FlagSet flags("policy-warden");
  Options parsed;
  DefineFlags(flags, &parsed);
  ASSERT_EQ(flags.Parse({}).status, kube::flags::ParseStatus::kOk);
  EXPECT_EQ(parsed.healthProbeAddr, "0");
  ASSERT_EQ(flags.Parse({"--health-probe-bind-address=:8081"}).status, kube::flags::ParseStatus::kOk);
  EXPECT_EQ(parsed.healthProbeAddr, ":8081");

  Seams seams;
  seams.sink = sink_;
  seams.stopContext = [] {
    auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
    cancel();
    return ctx;
  };
  Options run;
  run.kubeconfig = kubeconfig_;
  EXPECT_EQ(warden::Run(run, seams), 0);
  EXPECT_EQ(ServedAddress(), "");
}

}  // namespace
}  // namespace warden
