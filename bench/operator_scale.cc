// operator_scale: the built operator's resident memory and the CPU of one
// reconcile as the number of OpaPolicy objects grows, in a cluster of many
// namespaces.
//
// For each count of --policies (default 1, 500 and 5,000) it starts kubesim in
// this process (Gatekeeper stand-in on, ready at once) with the platform's
// objects, --namespaces further namespaces, and that many OpaPolicy objects,
// each matching three kinds (policy i: three consecutive kinds of a list of
// twelve, from kind i mod 12). It runs `policy-warden` against it with its
// metrics endpoint and waits until the caches synced, the installation is
// complete (the validating webhook configuration exists) and no request has
// come for a second. Then:
//   - RSS: VmRSS of the operator, against the JSON of what it caches (the
//     namespaces, the policies and the definitions) plus 15 MB;
//   - CPU of a reconcile: --reconciles times, one at a time, an annotation of
//     the ExtensionIntegration is changed (a change that triggers a reconcile
//     and alters nothing the pass writes); the CPU time of all the operator's
//     threads from the change until the reconcile has been counted and the
//     process has run no more for 100 ms, less the metrics scrapes of the
//     wait, is one sample. The median is reported.
// Finally the growth between the counts in microseconds per policy.
//
//   operator_scale --binary build/warden/policy-warden [--policies 1,500,5000] [--namespaces 10000]
//                  [--reconciles 15] [--timeout 1200s] [--log FILE]
//
// Exit status: 0 when measured (whether or not the targets are met), 1 on a
// failure, 2 for a bad command line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cluster_objects.h"
#include "bench/support/operator_process.h"
#include "kube/core/format.h"
#include "kube/flags/flags.h"
#include "tools/kubesim/json_util.h"
#include "tools/kubesim/simulator.h"

namespace {

using kube::Json;
using Clock = std::chrono::steady_clock;

constexpr double kMB = 1024.0 * 1024.0;
constexpr double kAllowanceMB = 15.0;
const kube::GroupVersionResource kVWCs{"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations"};

// Twelve kinds a policy may match, all served by kubesim; policy i matches
// kinds i, i+1 and i+2 (mod 12).
const struct {
  const char* group;
  const char* kind;
} kMatchable[] = {
    {"", "Pod"},
    {"", "Service"},
    {"", "ConfigMap"},
    {"", "Secret"},
    {"", "ServiceAccount"},
    {"", "Endpoints"},
    {"", "Event"},
    {"apps", "Deployment"},
    {"policy", "PodDisruptionBudget"},
    {"rbac.authorization.k8s.io", "Role"},
    {"rbac.authorization.k8s.io", "RoleBinding"},
    {"coordination.k8s.io", "Lease"},
};
constexpr size_t kMatchableCount = sizeof(kMatchable) / sizeof(kMatchable[0]);

Json Policy(size_t i) {
  Json kinds = Json::array();
  for (size_t k = 0; k < 3; ++k) {
    const auto& m = kMatchable[(i + k) % kMatchableCount];
    kinds.push_back({{"apiGroups", {m.group}}, {"kinds", {m.kind}}});
  }
  Json policy = {{"spec", {{"match", {{"kinds", kinds}}}}}};
  return {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
          {"kind", "OpaPolicy"},
          {"metadata", {{"name", "policy-" + std::to_string(i)}}},
          {"spec", {{"policy", policy.dump()}}}};
}

// The sum of the samples of a Prometheus text scrape whose series begins
// with `prefix`; nullopt when there is none.
std::optional<double> SumOfSamples(const std::string& scrape, const std::string& prefix) {
  std::istringstream in(scrape);
  std::optional<double> sum;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    sum = sum.value_or(0) + std::stod(line.substr(space + 1));
  }
  return sum;
}

// One figure row.
struct Measured {
  size_t policies = 0;
  size_t namespaces = 0;
  double json_mb = 0;
  double rss_mb = 0;
  double rss_file_mb = 0;  // of it, pages of mapped files: the binary and its libraries
  double cpu_ms = 0;  // median CPU of one reconcile
  double reconciles_per_change = 0;
};

class Run {
 public:
  Run(std::string binary, std::chrono::milliseconds timeout, std::ostream* log)
      : binary_(std::move(binary)), timeout_(timeout), log_(log) {}

  kube::Result<Measured> Measure(size_t policies, size_t namespaces, int reconciles) {
    kubesim::Options o;
    o.gatekeeper = true;
    o.gatekeeper_delay = std::chrono::milliseconds(0);
    o.namespace_termination = std::chrono::milliseconds(0);
    o.request_log = [this](const std::string&) {
      ++requests_;
      last_request_ = Clock::now().time_since_epoch().count();
    };
    kubesim::Simulator sim(o);
    if (kube::Error err = sim.Start()) return err;
    if (kube::Error err = bench::CreatePlatform(sim)) return kube::Errorf("preparing the cluster: %w", err);
    for (size_t i = 0; i < namespaces; ++i) {
      if (kube::Error err = bench::Create(
              sim, bench::kNamespaces,
              {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tenant-" + std::to_string(i)}}}})) {
        return err;
      }
    }
    for (size_t i = 0; i < policies; ++i) {
      if (kube::Error err = bench::Create(sim, bench::kOpaPolicies, Policy(i))) return err;
    }

    const std::filesystem::path kubeconfig =
        std::filesystem::temp_directory_path() / ("operator-scale-" + std::to_string(getpid()) + ".kubeconfig");
    if (kube::Error err = sim.WriteKubeconfigTo(kubeconfig.string(), "")) return err;
    bench::OperatorProcess op;
    struct Remove {
      std::filesystem::path path;
      ~Remove() { std::filesystem::remove(path); }
    } remove{kubeconfig};
    if (kube::Error err = op.Start(binary_, kubeconfig.string(), {}, {"--metrics-bind-address=127.0.0.1:0"})) {
      return err;
    }

    const Clock::time_point deadline = Clock::now() + timeout_;
    kube::Result<int> port = MetricsPort(op, deadline);
    if (!port.ok()) return port.error();
    httplib::Client metrics("127.0.0.1", *port);
    // Installed and quiet.
    while (!sim.Get(kVWCs, "", "gatekeeper-validating-webhook-configuration").ok()) {
      if (Clock::now() > deadline) return kube::Error::New("the installation did not complete");
      Drain(op);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Quiet(op, std::chrono::seconds(1), deadline)) return kube::Error::New("the operator did not settle");

    Measured m;
    m.policies = policies;
    size_t count = 0;
    const size_t bytes = bench::JSONBytes(sim, bench::kNamespaces, &m.namespaces) +
                         bench::JSONBytes(sim, bench::kOpaPolicies, &count) +
                         bench::JSONBytes(sim, bench::kCRDs, &count);
    m.json_mb = static_cast<double>(bytes) / kMB;
    m.rss_mb = static_cast<double>(bench::StatusKB(op.pid(), "VmRSS")) / 1024.0;
    m.rss_file_mb = static_cast<double>(bench::StatusKB(op.pid(), "RssFile")) / 1024.0;

    // What one scrape of the metrics costs the operator.
    const int64_t scrape0 = bench::ProcessCPUNanos(op.pid());
    constexpr int kScrapes = 20;
    for (int i = 0; i < kScrapes; ++i) (void)Reconciles(metrics);
    const double scrape_ms = static_cast<double>(bench::ProcessCPUNanos(op.pid()) - scrape0) / 1e6 / kScrapes;

    std::vector<double> samples;
    double counted = 0;
    for (int i = 0; i < reconciles; ++i) {
      std::optional<double> before = Reconciles(metrics);
      if (!before) return kube::Error::New("the metrics endpoint does not answer");
      const int64_t cpu0 = bench::ProcessCPUNanos(op.pid());
      if (kube::Error err = Touch(sim, i)) return err;
      int scrapes = 1;
      std::optional<double> after;
      for (;;) {
        if (Clock::now() > deadline) return kube::Error::New("a reconcile was not counted");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Drain(op);
        after = Reconciles(metrics);
        ++scrapes;
        if (after && *after > *before) break;
      }
      // Done once the process has stopped running (what the reconcile's own
      // writes caused included).
      int64_t cpu1 = bench::ProcessCPUNanos(op.pid());
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Drain(op);
        const int64_t now = bench::ProcessCPUNanos(op.pid());
        if (now - cpu1 < 200'000) break;  // under 0.2 ms in 100 ms: timers only
        cpu1 = now;
      }
      std::optional<double> total = Reconciles(metrics);
      ++scrapes;
      counted += total ? *total - *before : 1;
      samples.push_back(static_cast<double>(cpu1 - cpu0) / 1e6 - scrapes * scrape_ms);
      Drain(op);
    }
    std::sort(samples.begin(), samples.end());
    m.cpu_ms = samples.empty() ? 0 : samples[samples.size() / 2];
    m.reconciles_per_change = reconciles > 0 ? counted / reconciles : 0;
    op.Stop();
    return m;
  }

 private:
  // The port the operator announces for its metrics.
  kube::Result<int> MetricsPort(bench::OperatorProcess& op, Clock::time_point deadline) {
    while (std::optional<std::string> line = op.NextLine(deadline)) {
      Json r = kubesim::ParseJSON(*line);
      if (!r.is_object() || kubesim::StringField(r, "msg") != "serving metrics") continue;
      const std::string address = kubesim::StringField(r, "address");
      return std::stoi(address.substr(address.rfind(':') + 1));
    }
    return kube::Error::New("the operator did not announce its metrics endpoint");
  }

  // Reads what the operator wrote so far: a full pipe would block its writes
  // (every wait here drains it).
  void Drain(bench::OperatorProcess& op) {
    while (std::optional<std::string> line = op.NextLine(Clock::now())) {
      if (log_) *log_ << *line << "\n";
    }
  }

  // Waits until no request has come for `quiet`.
  bool Quiet(bench::OperatorProcess& op, std::chrono::milliseconds quiet, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      Drain(op);
      const Clock::time_point last{Clock::duration(last_request_.load())};
      if (Clock::now() - last >= quiet) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The Gatekeeper controller's reconciles so far, whatever their result.
  static std::optional<double> Reconciles(httplib::Client& metrics) {
    httplib::Result r = metrics.Get("/metrics");
    if (!r || r->status != 200) return std::nullopt;
    return SumOfSamples(r->body, R"(controller_runtime_reconcile_total{controller="gatekeeper-controller",)");
  }

  static kube::Error Touch(kubesim::Simulator& sim, int i) {
    auto ei = sim.Get(bench::kExtensionIntegrations, "halden-system-zarn", "policy-warden");
    if (!ei.ok()) return ei.error();
    (*ei)["metadata"]["annotations"]["bench.halden.io/touch"] = std::to_string(i);
    auto updated = sim.Update(bench::kExtensionIntegrations, *ei);
    return updated.ok() ? kube::Error() : updated.error();
  }

  std::string binary_;
  std::chrono::milliseconds timeout_;
  std::ostream* log_;  // the operator's records go here, when set
  std::atomic<long> requests_{0};
  std::atomic<Clock::rep> last_request_{0};
};

}  // namespace

int main(int argc, char** argv) {
  kube::flags::FlagSet flags(argc > 0 ? argv[0] : "operator_scale");
  std::string binary, counts, log_path;
  int namespaces = 0, reconciles = 0;
  std::chrono::nanoseconds timeout{};
  flags.String("binary", &binary, "", "`path` of the policy-warden executable");
  flags.String("policies", &counts, "1,500,5000", "comma-separated `counts` of OpaPolicy objects, one run each");
  flags.Int("namespaces", &namespaces, 10000, "`number` of further namespaces");
  flags.Int("reconciles", &reconciles, 15, "reconciles measured per count");
  flags.String("log", &log_path, "", "write the operator's records to this `file`");
  flags.Duration("timeout", &timeout, std::chrono::seconds(1200), "how long each count's set-up may take");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags.ParseOrExit(args, std::cerr);
  std::vector<size_t> sizes;
  for (size_t start = 0; start < counts.size();) {
    size_t comma = counts.find(',', start);
    if (comma == std::string::npos) comma = counts.size();
    const std::string n = counts.substr(start, comma - start);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 7) {
      std::cerr << "operator_scale: -policies wants comma-separated counts, not " << counts << "\n";
      return 2;
    }
    sizes.push_back(std::stoul(n));
    start = comma + 1;
  }
  if (binary.empty() || sizes.empty() || namespaces < 0 || reconciles < 1) {
    std::cerr << "operator_scale: -binary is required, -namespaces must not be negative, -reconciles at least 1\n";
    return 2;
  }

  std::ofstream log_file;
  if (!log_path.empty()) {
    log_file.open(log_path);
    if (!log_file) {
      std::cerr << "operator_scale: cannot write " << log_path << "\n";
      return 2;
    }
  }
  Run run(binary, std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
          log_path.empty() ? nullptr : &log_file);
  std::printf("%9s %11s %9s %9s %11s %18s %9s %15s %11s\n", "policies", "namespaces", "JSON MB", "RSS MB",
              "files MB", "target (JSON+15)", "", "CPU/reconcile", "reconciles");
  std::vector<Measured> rows;
  for (size_t n : sizes) {
    kube::Result<Measured> m = run.Measure(n, static_cast<size_t>(namespaces), reconciles);
    if (!m.ok()) {
      std::cerr << "operator_scale: " << n << " policies: " << m.error().message() << "\n";
      return 1;
    }
    const double target = m->json_mb + kAllowanceMB;
    std::printf("%9zu %11zu %9.1f %9.1f %11.1f %18.1f %9s %12.2f ms %11.2f\n", m->policies, m->namespaces,
                m->json_mb, m->rss_mb, m->rss_file_mb, target, m->rss_mb <= target ? "met" : "NOT met", m->cpu_ms,
                m->reconciles_per_change);
    std::fflush(stdout);
    rows.push_back(*m);
  }
  std::printf(
      "(JSON: the namespaces, policies and definitions the operator caches; files: the part of RSS that is pages of "
      "the binary and its libraries; CPU: median over %d reconciles, all threads; reconciles: counted per change "
      "of the ExtensionIntegration)\n",
      reconciles);
  for (size_t i = 1; i < rows.size(); ++i) {
    const double dn = static_cast<double>(rows[i].policies) - static_cast<double>(rows[i - 1].policies);
    if (dn <= 0) continue;
    std::printf("CPU growth %zu -> %zu policies: %.2f us per policy\n", rows[i - 1].policies, rows[i].policies,
                (rows[i].cpu_ms - rows[i - 1].cpu_ms) * 1e3 / dn);
  }
  if (rows.size() >= 2 && rows.back().policies > rows.front().policies) {
    const double per = (rows.back().cpu_ms - rows.front().cpu_ms) * 1e3 /
                       (static_cast<double>(rows.back().policies) - static_cast<double>(rows.front().policies));
    std::printf("over the whole range: %.2f us per policy, on a base of %.2f ms\n", per, rows.front().cpu_ms);
  }
  return 0;
}
