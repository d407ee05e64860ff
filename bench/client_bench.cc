// 1,000 sequential gets of one ConfigMap from kubesim (plain HTTP on
// loopback) through one direct client, next to the same burst through the
// `curl` command line reusing one connection, in the same run. Reported:
// requests per second and the TCP connections each side opened for the burst
// (the client's from libcurl's connect counter, curl's from its
// %{num_connects}); the target is at most 2 connections for the burst.
//
// Client-side rate limiting is switched off here (qps 0): at the default 20
// requests per second the burst would only measure the limiter.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kube/client/direct_client.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/rest/curl_transport.h"
#include "tools/kubesim/simulator.h"

namespace {

// The calls measured here have no deadline of their own.
const kube::Context ctx;

constexpr int kBurst = 1000;

struct Setup {
  std::unique_ptr<kubesim::Simulator> sim;
  std::shared_ptr<kube::CurlTransport> transport;
  std::shared_ptr<kube::DirectClient> client;
  std::string error;
};

Setup& Shared() {
  static Setup s = [] {
    Setup s;
    s.sim = std::make_unique<kubesim::Simulator>(kubesim::Options{});
    if (kube::Error err = s.sim->Start()) {
      s.error = err.message();
      return s;
    }
    kube::RestConfig rc;
    rc.host = s.sim->url();
    rc.qps = 0;
    auto transport = kube::CurlTransport::FromConfig(rc);
    if (!transport.ok()) {
      s.error = transport.error().message();
      return s;
    }
    s.transport = *transport;
    auto rest = std::make_shared<kube::RestClient>(s.transport, nullptr, nullptr);
    auto mapper = kube::DiscoveryRESTMapper::New(std::make_shared<kube::DiscoveryClient>(rest));
    if (!mapper.ok()) {
      s.error = mapper.error().message();
      return s;
    }
    s.client = std::make_shared<kube::DirectClient>(rest, *mapper);
    kube::Object cm;
    cm.SetGroupVersionKind({"", "v1", "ConfigMap"});
    cm.SetNamespace("default");
    cm.SetName("bench");
    cm.json()["data"] = {{"key", "value"}};
    if (kube::Error err = s.client->Create(ctx, cm)) s.error = err.message();
    return s;
  }();
  return s;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DirectClientSequentialGets(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const kube::GroupVersionKind gvk{"", "v1", "ConfigMap"};
  int64_t connections = 0;
  for (auto _ : state) {
    s.transport->CloseIdleConnections();  // every burst starts without a connection
    int64_t before = s.transport->connections_opened();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      auto got = s.client->Get(ctx, gvk, "default", "bench");
      if (!got.ok()) {
        state.SkipWithError(got.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(got);
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    connections = s.transport->connections_opened() - before;
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(kBurst) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["tcp_connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_DirectClientSequentialGets)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CurlCommandLineSequentialGets(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // One curl process fetching every URL of a config file, one after the other.
  char dir_template[] = "/tmp/client-bench-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  std::string config = dir + "/urls", counts = dir + "/connects";
  {
    std::ofstream out(config);
    for (int i = 0; i < kBurst; ++i) {
      out << "url = \"" << s.sim->url() << "/api/v1/namespaces/default/configmaps/bench\"\n"
          << "output = \"/dev/null\"\n";
    }
  }
  std::string cmd = "curl --silent --fail -H 'Accept: application/json' -w '%{stderr}%{num_connects}\\n' -K " +
                    config + " 2>" + counts;
  int64_t connections = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    if (rc != 0) {
      state.SkipWithError("the curl command failed (is curl installed?)");
      break;
    }
    std::ifstream in(counts);
    connections = 0;
    int64_t n = 0;
    while (in >> n) connections += n;
  }
  std::remove(config.c_str());
  std::remove(counts.c_str());
  ::rmdir(dir.c_str());
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(kBurst) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["tcp_connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_CurlCommandLineSequentialGets)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
