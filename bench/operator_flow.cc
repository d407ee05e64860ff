// operator_flow: how fast the operator installs Gatekeeper, and what one
// steady-state reconcile costs.
//
// 1. Starts kubesim in this process (Gatekeeper stand-in on, readiness at its
//    next tick) with the platform's definitions, namespace, Extension,
//    ExtensionIntegration and policy settings, and runs the operator in this
//    process (warden::Run, the real manager and cache). Once the operator is
//    idle, creates the first OpaPolicy and measures the time until the last
//    create of the installation's batch (every object but the validating
//    webhook configuration, which waits for Gatekeeper's readiness), and
//    until that configuration exists too. The operator's client reports every
//    request it sends, as it saw it; with the operator's debug records of
//    the pass, they give the breakdown of the installation: watch delivery,
//    configuration reads, building the desired objects, the creates' round
//    trips, other requests, and the operator's own work between them.
// 2. Starts a second, fresh kubesim and measures `kubectl apply` of the same
//    29 objects (owner references left out), with an empty kubectl cache.
//    The two figures: the time to the last create over the sum of the
//    creates' round trips, and over the wall time of `kubectl apply`.
// 3. Calls the reconciler's Reconcile on the settled installation, `--passes`
//    times, and reports the API requests of one pass by verb and resource
//    (reads served by the cache make none) and its CPU time on the calling
//    thread.
//
//   operator_flow [--kubectl kubectl] [--k8s-version v1.24.17] [--latency 2ms] [--passes 50] [--timeout 60s] [--qps N
//   --burst M] [--trace]
//
// With --latency, both kubesims answer every API request that much later,
// as a server with etcd behind it answers writes.
//
// With --qps, the operator is assembled here as warden::Run assembles it
// (shared scheme, multi-namespace cache, Gatekeeper controller) but with
// the client's rate limit given, to show what the limit costs.
//
// Exit status: 0 when measured, 1 on a failure, 2 for a bad command line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cluster_objects.h"
#include "ctrl/log.h"
#include "kube/core/format.h"
#include "kube/core/yaml.h"
#include "kube/flags/flags.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "kube/rest/request_metrics.h"
#include "tools/kubesim/simulator.h"
#include "warden/cache/multi_namespace_cache.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/startup.h"

extern char** environ;

namespace {

using kube::GroupVersionResource;
using kube::Json;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

kubesim::Options SimOptions(std::chrono::microseconds latency, const std::string& version) {
  kubesim::Options o;
  o.latency = latency;
  if (!version.empty()) o.version = version;
  o.gatekeeper = true;
  o.gatekeeper_delay = std::chrono::milliseconds(0);
  o.namespace_termination = std::chrono::milliseconds(0);
  return o;
}

// One request of the operator's client, as the client saw it.
struct SentRequest {
  Clock::time_point start, end;
  std::string method, path;
  int code = 0;
};

// Records every request the client reports while recording, and passes the
// report on to the receiver it replaced.
class RequestRecorder : public kube::RequestMetrics {
 public:
  explicit RequestRecorder(std::shared_ptr<kube::RequestMetrics> next) : next_(std::move(next)) {}
  void Observe(std::string_view method, std::string_view host, std::string_view path, int code,
               std::chrono::nanoseconds latency) override {
    const Clock::time_point end = Clock::now();
    {
      std::lock_guard<std::mutex> l(mu_);
      sent_.push_back({end - std::chrono::duration_cast<Clock::duration>(latency), end, std::string(method),
                       std::string(path), code});
    }
    if (next_) next_->Observe(method, host, path, code, latency);
  }
  std::vector<SentRequest> Sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  std::shared_ptr<kube::RequestMetrics> next_;
  mutable std::mutex mu_;
  std::vector<SentRequest> sent_;
};

// The time within [from, to) covered by at least one of `spans`.
Clock::duration Covered(std::vector<std::pair<Clock::time_point, Clock::time_point>> spans, Clock::time_point from,
                        Clock::time_point to) {
  std::sort(spans.begin(), spans.end());
  Clock::duration total{};
  Clock::time_point reached = from;
  for (auto [a, b] : spans) {
    a = std::max(a, reached);
    b = std::min(b, to);
    if (b <= a) continue;
    total += b - a;
    reached = b;
  }
  return total;
}

// How many of `objects` exist in `sim`.
size_t Existing(kubesim::Simulator& sim, const std::vector<kube::Object>& objects,
                const std::map<std::string, GroupVersionResource>& resources) {
  size_t n = 0;
  for (const kube::Object& o : objects) {
    auto it = resources.find(o.GetAPIVersion() + "/" + o.GetKind());
    if (it != resources.end() && sim.Get(it->second, o.GetNamespace(), o.GetName()).ok()) ++n;
  }
  return n;
}

// Waits until no request has reached `sim` for `quiet`.
bool WaitIdle(kubesim::Simulator& sim, std::chrono::milliseconds quiet, Clock::time_point deadline) {
  int64_t last = sim.control().RequestCount("", "");
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t now = sim.control().RequestCount("", "");
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// Runs `argv` with its standard output discarded, returning its exit status (-1 when it could not start).
int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its standard output (the names of what it applied) is not wanted.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Fail(const std::string& what) {
  std::cerr << "operator_flow: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  kube::flags::FlagSet flags(argc > 0 ? argv[0] : "operator_flow");
  std::string kubectl;
  int passes = 0;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds latency_flag{};
  bool trace = false;
  int qps = 0;
  int burst = 0;
  std::string k8s_version;
  flags.String("kubectl", &kubectl, "kubectl", "`path` of kubectl");
  flags.Int("passes", &passes, 50, "steady-state reconciles to measure");
  flags.Duration("timeout", &timeout, std::chrono::seconds(60), "how long each phase may take");
  flags.Int("qps", &qps, 0, "client requests per second; 0: as the operator's start-up sets it");
  flags.Int("burst", &burst, 0, "client burst, with --qps");
  flags.Bool("trace", &trace, false,
             "print the operator's records and requests of the install, with times from the first policy");
  flags.String("k8s-version", &k8s_version, "", "the Kubernetes `version` kubesim reports (default: kubesim's own)");
  flags.Duration("latency", &latency_flag, std::chrono::nanoseconds(0),
                 "how much later kubesim answers every API request (both kubesims)");
  std::vector<std::string> args(argv + 1, argv + argc);
  flags.ParseOrExit(args, std::cerr);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (latency_flag.count() < 0) {
    std::cerr << "operator_flow: --latency must not be negative\n";
    return 2;
  }
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(latency_flag);

  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("operator_flow-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);

  // The 29 desired objects, as the operator builds them for this cluster.
  auto scheme = warden::SharedScheme();
  kubesim::Options sim_options = SimOptions(latency, k8s_version);
  kubesim::Simulator sim(sim_options);
  if (kube::Error err = sim.Start()) return Fail(err.message());
  if (kube::Error err = bench::CreatePlatform(sim)) return Fail("preparing the cluster: " + err.message());
  auto config = warden::dynamicconfig::DefaultConfig("registry.example/gatekeeper");
  auto desired = warden::controllers::buildResources(*scheme, &config, sim.options().version, kube::OwnerReference{});
  if (!desired.ok()) return Fail(desired.error().message());
  std::map<std::string, GroupVersionResource> resources = {
      {"v1/Namespace", {"", "v1", "namespaces"}},
      {"v1/ResourceQuota", {"", "v1", "resourcequotas"}},
      {"apiextensions.k8s.io/v1/CustomResourceDefinition", bench::kCRDs},
      {"v1/ServiceAccount", {"", "v1", "serviceaccounts"}},
      {"rbac.authorization.k8s.io/v1/Role", {"rbac.authorization.k8s.io", "v1", "roles"}},
      {"rbac.authorization.k8s.io/v1/ClusterRole", {"rbac.authorization.k8s.io", "v1", "clusterroles"}},
      {"rbac.authorization.k8s.io/v1/RoleBinding", {"rbac.authorization.k8s.io", "v1", "rolebindings"}},
      {"rbac.authorization.k8s.io/v1/ClusterRoleBinding", {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}},
      {"v1/Secret", {"", "v1", "secrets"}},
      {"v1/Service", {"", "v1", "services"}},
      {"apps/v1/Deployment", {"apps", "v1", "deployments"}},
      {"policy/v1/PodDisruptionBudget", {"policy", "v1", "poddisruptionbudgets"}},
      {"policy/v1beta1/PodSecurityPolicy", {"policy", "v1beta1", "podsecuritypolicies"}},
      {"admissionregistration.k8s.io/v1/MutatingWebhookConfiguration",
       {"admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations"}},
      {"admissionregistration.k8s.io/v1/ValidatingWebhookConfiguration",
       {"admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations"}},
  };
  for (const kube::Object& o : *desired) {
    if (!resources.count(o.GetAPIVersion() + "/" + o.GetKind())) return Fail("no resource for " + o.GetKind());
  }

  // ---- 1. The operator, from the first policy to the whole installation ----
  const std::string kubeconfig = (tmp / "kubeconfig").string();
  if (kube::Error err = sim.WriteKubeconfigTo(kubeconfig, "")) return Fail(err.message());
  auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
  std::shared_ptr<warden::controllers::GatekeeperReconciler> reconciler;
  std::atomic<bool> built{false};
  warden::Seams seams;
  auto sink = std::make_shared<kube::log::CaptureSink>();
  seams.sink = sink;
  seams.stopContext = [ctx = ctx] { return ctx; };
  seams.reconcilerBuilt = [&](const std::shared_ptr<warden::controllers::GatekeeperReconciler>& r) {
    reconciler = r;
    built = true;
  };
  warden::Options options;
  options.kubeconfig = kubeconfig;
  options.gatekeeperImage = "registry.example/gatekeeper";
  // The pass's debug records mark the phases of the breakdown.
  options.logLevel = kube::log::Level::kDebug;
  int run_status = -1;
  std::thread run;
  if (qps <= 0) {
    run = std::thread([&] { run_status = warden::Run(options, seams); });
  } else {
    // The start-up sequence with another rate limit.
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kDebug, sink));
    auto rc = kube::LoadRestConfig(kubeconfig);
    if (!rc.ok()) return Fail(rc.error().message());
    rc->qps = qps;
    rc->burst = burst > 0 ? burst : qps;
    ctrl::ManagerOptions mo;
    mo.scheme = scheme;
    mo.new_cache = warden::cache::MultiNamespacedCacheBuilder(
        std::vector<std::string>(std::begin(warden::kCacheNamespaces), std::end(warden::kCacheNamespaces)));
    auto mgr = ctrl::Manager::New(*rc, mo);
    if (!mgr.ok()) return Fail(mgr.error().message());
    auto conditions = warden::controllers::InitializeConditionManager();
    if (!conditions.ok()) return Fail(conditions.error().message());
    auto r = std::make_shared<warden::controllers::GatekeeperReconciler>();
    r->Client = (*mgr)->GetClient();
    r->ClientScheme = (*mgr)->GetScheme();
    r->RestMapper = (*mgr)->GetRESTMapper();
    r->Log = ctrl::Log().WithName("controllers").WithName(warden::controllers::kGatekeeperControllerName);
    r->ConditionManager = conditions->ConditionManager;
    r->AppStatus = conditions->AppStatus;
    r->Config = std::make_shared<warden::dynamicconfig::Config>(
        warden::dynamicconfig::DefaultConfig(options.gatekeeperImage));
    r->K8sVersion = sim.options().version;
    r->DetachLock = std::make_shared<warden::detachconfig::DetachLock>();
    if (kube::Error err = warden::controllers::SetupWithManager(r, **mgr)) return Fail(err.message());
    reconciler = r;
    built = true;
    run = std::thread([&, m = *mgr] {
      kube::Error err = m->Start(ctx);
      run_status = err ? 1 : 0;
    });
  }
  auto stop = [&] {
    cancel();
    if (run.joinable()) run.join();
  };

  // Idle: caches synced, the first (removal) pass done, the client's rate
  // limiter refilled.
  if (!WaitIdle(sim, std::chrono::milliseconds(2000), Clock::now() + limit) || !built) {
    stop();
    return Fail("the operator did not settle");
  }
  auto recorder = std::make_shared<RequestRecorder>(kube::GetRequestMetrics());
  kube::SetRequestMetrics(recorder);
  const auto t0_wall = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  if (kube::Error err = bench::Create(
          sim, bench::kOpaPolicies,
          {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
           {"kind", "OpaPolicy"},
           {"metadata", {{"name", "pods"}}},
           {"spec", {{"policy", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}})"}}}})) {
    stop();
    return Fail(err.message());
  }
  // The times below come from the client's reports and the operator's
  // records; this loop only learns when the installation is complete.
  const GroupVersionResource& vwcs = resources["admissionregistration.k8s.io/v1/ValidatingWebhookConfiguration"];
  bool complete = false;
  while (Clock::now() - t0 < limit) {
    if (sim.Get(vwcs, "", "gatekeeper-validating-webhook-configuration").ok()) {
      complete = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!complete) {
    stop();
    return Fail("the installation did not complete");
  }
  const size_t installed = Existing(sim, *desired, resources);
  const std::vector<SentRequest> sent = recorder->Sent();
  kube::SetRequestMetrics(nullptr);

  // The operator's records of the pass, on the steady clock.
  std::map<std::string, Clock::time_point> marks;
  for (const std::string& line : sink->Lines()) {
    Json r = Json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;
    const auto since = std::chrono::duration<double>(r.value("ts", 0.0)) - t0_wall.time_since_epoch();
    if (since.count() < 0) continue;
    const std::string msg = r.value("msg", "");
    if (!marks.count(msg)) marks[msg] = t0 + std::chrono::duration_cast<Clock::duration>(since);
  }

  // The batch's creates: every POST before the one of the webhook configuration.
  const std::string kVWCPath = "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations";
  Clock::time_point webhook_created{};
  for (const SentRequest& r : sent) {
    if (r.method == "POST" && r.path == kVWCPath && r.code == 201) webhook_created = r.end;
  }
  Clock::time_point last_create{};
  Clock::duration creates{};
  int create_count = 0;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> create_spans, other_spans;
  for (const SentRequest& r : sent) {
    if (r.method == "POST" && r.path != kVWCPath && r.end <= webhook_created) {
      last_create = std::max(last_create, r.end);
      creates += r.end - r.start;
      ++create_count;
      create_spans.emplace_back(r.start, r.end);
    }
  }
  for (const SentRequest& r : sent) {
    if (r.method != "POST" && r.start < last_create) other_spans.emplace_back(r.start, r.end);
  }
  if (create_count == 0 || !marks.count("reconcile called") || !marks.count("configuration read") ||
      !marks.count("desired objects built")) {
    stop();
    return Fail("the installation's requests or records are missing");
  }
  const Clock::time_point called = marks["reconcile called"], configured = marks["configuration read"],
                          objects_built = marks["desired objects built"];
  // Time spent waiting on requests other than the creates, within [from, to).
  auto waited = [&](Clock::time_point from, Clock::time_point to) {
    auto all = other_spans;
    all.insert(all.end(), create_spans.begin(), create_spans.end());
    return Covered(all, from, to) - Covered(create_spans, from, to);
  };
  const double operator_ms = Millis(last_create - t0);
  const double webhook_ms = Millis(webhook_created - t0);
  struct Row {
    std::string what;
    double ms;
  };
  const std::vector<Row> breakdown = {
      {"watch delivery of the OpaPolicy event, queue, start of the pass", Millis(called - t0)},
      {"configuration reads (policies, Extension, settings, flags): own work",
       Millis(configured - called) - Millis(waited(called, configured))},
      {"configuration reads: waiting on requests", Millis(waited(called, configured))},
      {"building the desired objects", Millis(objects_built - configured) - Millis(waited(configured, objects_built))},
      {kube::Format("the %d creates' round trips, as the client saw them", create_count), Millis(creates)},
      {"other requests between the first and the last create", Millis(waited(objects_built, last_create))},
      {"own work between the creates (cache reads, comparison, records)",
       Millis(last_create - objects_built) - Millis(creates) - Millis(waited(objects_built, last_create))},
  };
  if (trace) {
    for (const std::string& line : sink->Lines()) {
      Json r = Json::parse(line, nullptr, false);
      if (r.is_discarded()) continue;
      const double ms = (r.value("ts", 0.0) - std::chrono::duration<double>(t0_wall.time_since_epoch()).count()) * 1e3;
      if (ms < 0) continue;
      std::printf("%8.2f ms  %s %s %s %s\n", ms, r.value("msg", "").c_str(), r.value("kind", "").c_str(),
                  r.value("name", "").c_str(), r.value("status", "").c_str());
    }
    for (const SentRequest& r : sent) {
      std::printf("%8.2f ms  request %s %s %d (%.2f ms)\n", Millis(r.start - t0), r.method.c_str(), r.path.c_str(),
                  r.code, Millis(r.end - r.start));
    }
  }

  // ---- 3. Steady state ----
  if (!WaitIdle(sim, std::chrono::milliseconds(1500), Clock::now() + limit)) {
    stop();
    return Fail("the installation did not settle");
  }
  std::map<std::string, int64_t> first_counts;
  std::vector<double> cpu, wall;
  kube::Error pass_error;
  for (int i = 0; i < passes; ++i) {
    sim.control().ResetRequestCounts();
    const auto w0 = Clock::now();
    const double c0 = ThreadCPUMillis();
    auto [result, err] = reconciler->Reconcile(ctx, ctrl::Request{"", "mock-opa-policy"});
    const double c1 = ThreadCPUMillis();
    const auto w1 = Clock::now();
    if (err) pass_error = err;
    cpu.push_back(c1 - c0);
    wall.push_back(Millis(w1 - w0));
    if (i == 0) first_counts = sim.control().RequestCounts();
  }
  stop();
  if (run_status != 0) return Fail("the operator ended with status " + std::to_string(run_status));

  // ---- 2. kubectl apply of the same objects on a fresh cluster ----
  Json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", Json::array()}};
  for (const kube::Object& o : *desired) {
    Json j = o.json();
    if (j.contains("metadata")) j["metadata"].erase("ownerReferences");
    list["items"].push_back(std::move(j));
  }
  const std::string manifest = (tmp / "gatekeeper.json").string();
  std::ofstream(manifest) << list.dump();
  kubesim::Simulator fresh(SimOptions(latency, k8s_version));
  if (kube::Error err = fresh.Start()) return Fail(err.message());
  const std::string fresh_kubeconfig = (tmp / "kubeconfig-fresh").string();
  if (kube::Error err = fresh.WriteKubeconfigTo(fresh_kubeconfig, "")) return Fail(err.message());
  const auto k0 = Clock::now();
  int rc = RunCommand({kubectl, "apply", "-f", manifest, "--kubeconfig", fresh_kubeconfig, "--cache-dir",
                       (tmp / "kubectl-cache").string(), "-o", "name"});
  const auto k1 = Clock::now();
  if (rc != 0) return Fail("kubectl apply failed with status " + std::to_string(rc));
  const size_t applied = Existing(fresh, *desired, resources);
  const double kubectl_ms = Millis(k1 - k0);
  std::filesystem::remove_all(tmp);

  // ---- Report ----
  std::printf("kubesim answering every request %.1f ms late\n\n",
              std::chrono::duration<double, std::milli>(latency).count());
  std::printf("one first installation, from the OpaPolicy's creation to the last create of the batch:\n");
  for (const Row& row : breakdown) {
    std::printf("  %-72s %8.2f ms\n", row.what.c_str(), row.ms);
  }
  std::printf("  %-72s %8.2f ms\n", "last create of the batch", operator_ms);
  std::printf("  %-72s %8.2f ms  (%zu of %zu objects present)\n",
              "validating webhook configuration created (Gatekeeper ready)", webhook_ms, installed, desired->size());
  std::printf("kubectl apply of the same %zu objects, fresh kubesim: %8.2f ms  (%zu present)\n\n", desired->size(),
              kubectl_ms, applied);
  const double over_creates = operator_ms / Millis(creates), over_kubectl = operator_ms / kubectl_ms;
  std::printf("last create / sum of the creates' round trips: %.2f (target <= 1.3%s)\n", over_creates,
              latency.count() > 0 ? (over_creates <= 1.3 ? ": met" : ": NOT met") : ", with the added latency");
  std::printf("last create / kubectl apply:                   %.2f (target <= 0.5%s)\n", over_kubectl,
              latency.count() > 0 ? (over_kubectl <= 0.5 ? ": met" : ": NOT met") : ", with the added latency");
  if (passes == 0) return 0;  // no steady state was measured
  std::printf("\nAPI requests of one steady-state reconcile on %s:\n", sim_options.version.c_str());
  int64_t total = 0;
  std::set<std::string> written;
  for (const auto& [key, n] : first_counts) {
    std::printf("  %-50s %lld\n", key.c_str(), static_cast<long long>(n));
    total += n;
    const std::string verb = key.substr(0, key.find(' '));
    if (verb != "get" && verb != "list" && verb != "watch") written.insert(key.substr(key.find(' ') + 1));
  }
  std::printf("  %-50s %lld\n", "total", static_cast<long long>(total));
  // The kinds whose objects are written on every pass by design; nothing
  // else may be written once the installation has settled.
  std::set<std::string> mandated = {"poddisruptionbudgets", "resourcequotas"};
  if (warden::controllers::isOlderThanK8s125(sim_options.version)) mandated.insert("podsecuritypolicies");
  std::string listed;
  for (const std::string& r : written) listed += (listed.empty() ? "" : ", ") + r;
  std::printf("resources written: %s (target: only %s: %s)\n", listed.c_str(),
              mandated.count("podsecuritypolicies") ? "quotas, disruption budgets, pod security policies"
                                                    : "quotas, disruption budgets",
              written == mandated ? "met" : "NOT met");
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
  std::printf("\nsteady-state reconcile over %d passes: CPU (calling thread) median %.3f ms, min %.3f ms; wall median %.3f ms\n",
              passes, median(cpu), cpu.empty() ? 0.0 : cpu.front(), median(wall));
  if (pass_error) std::printf("a pass failed: %s\n", pass_error.message().c_str());
  return 0;
}
