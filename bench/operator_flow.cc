// operator_flow: how fast the operator installs Gatekeeper, and what one
// steady-state reconcile costs.
//
// 1. Starts kubesim in this process (Gatekeeper stand-in on, readiness at its
//    next tick) with the platform's definitions, namespace, Extension,
//    ExtensionIntegration and policy settings, and runs the operator in this
//    process (warden::Run, the real manager and cache). Once the operator is
//    idle, creates the first OpaPolicy and measures the time until all 29
//    objects of the installation exist (the validating webhook configuration,
//    created once the stand-in reports Gatekeeper ready, is the last).
// 2. Starts a second, fresh kubesim and measures `kubectl apply` of the same
//    29 objects (owner references left out), with an empty kubectl cache.
// 3. Calls the reconciler's Reconcile on the settled installation, `--passes`
//    times, and reports the API requests of one pass by verb and resource
//    (reads served by the cache make none) and its CPU time on the calling
//    thread.
//
//   operator_flow [--kubectl kubectl] [--passes 50] [--timeout 60s] [--qps N --burst M] [--trace]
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctrl/log.h"
#include "kube/core/format.h"
#include "kube/core/yaml.h"
#include "kube/flags/flags.h"
#include "kube/log/sink.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/cache/multi_namespace_cache.h"
#include "warden/controllers/helper.h"
#include "warden/startup.h"

extern char** environ;

namespace {

using kube::GroupVersionResource;
using kube::Json;
using Clock = std::chrono::steady_clock;

const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
const GroupVersionResource kOpaPolicies{"intents.zarn.halden.io", "v1alpha1", "opapolicies"};
const GroupVersionResource kExtensions{"clusters.zarn.halden.io", "v1alpha1", "extensions"};
const GroupVersionResource kExtensionIntegrations{"clusters.zarn.halden.io", "v1alpha1", "extensionintegrations"};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

kubesim::Options SimOptions() {
  kubesim::Options o;
  o.gatekeeper = true;
  o.gatekeeper_delay = std::chrono::milliseconds(0);
  o.namespace_termination = std::chrono::milliseconds(0);
  return o;
}

kube::Error Create(kubesim::Simulator& sim, const GroupVersionResource& gvr, const Json& obj) {
  auto r = sim.Create(gvr, obj);
  return r.ok() ? kube::Error() : r.error();
}

// The platform's side of the cluster: definitions, namespace, Extension with
// its owner, ExtensionIntegration and policy settings.
kube::Error Platform(kubesim::Simulator& sim) {
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(PW_SOURCE_DIR) / "deploy" / "crds")) {
    if (entry.path().extension() != ".yaml") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto crd = kube::DecodeYAML(text.str());
    if (!crd.ok()) return crd.error();
    if (kube::Error err = Create(sim, kCRDs, *crd)) return err;
  }
  for (const char* name : {"halden-system-zarn", "platform-owner"}) {
    if (kube::Error err = Create(sim, kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                    {"metadata", {{"name", name}}}})) {
      return err;
    }
  }
  auto owner = sim.Get(kNamespaces, "", "platform-owner");
  if (!owner.ok()) return owner.error();
  Json ext = {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
              {"kind", "Extension"},
              {"metadata",
               {{"name", "policy-warden"},
                {"namespace", "halden-system-zarn"},
                {"ownerReferences",
                 {{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"name", "platform-owner"},
                   {"uid", (*owner)["metadata"]["uid"]}}}}}}};
  if (kube::Error err = Create(sim, kExtensions, ext)) return err;
  if (kube::Error err = Create(sim, kExtensionIntegrations,
                               {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                {"kind", "ExtensionIntegration"},
                                {"metadata", {{"name", "policy-warden"}, {"namespace", "halden-system-zarn"}}}})) {
    return err;
  }
  return Create(sim, kConfigMaps,
                {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}},
                 {"data", {{"setting", R"({"gatekeeper":{"validatingWebhook":{"timeoutSeconds":5}}})"},
                           {"generation", "1"}}}});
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
  bool trace = false;
  int qps = 0;
  int burst = 0;
  flags.String("kubectl", &kubectl, "kubectl", "`path` of kubectl");
  flags.Int("passes", &passes, 50, "steady-state reconciles to measure");
  flags.Duration("timeout", &timeout, std::chrono::seconds(60), "how long each phase may take");
  flags.Int("qps", &qps, 0, "client requests per second; 0: as the operator's start-up sets it");
  flags.Int("burst", &burst, 0, "client burst, with --qps");
  flags.Bool("trace", &trace, false, "print the operator's records of the install, with times from the first policy");
  std::vector<std::string> args(argv + 1, argv + argc);
  flags.ParseOrExit(args, std::cerr);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);

  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("operator_flow-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);

  // The 29 desired objects, as the operator builds them for this cluster.
  auto scheme = warden::SharedScheme();
  std::mutex requests_mu;
  std::vector<std::pair<Clock::time_point, std::string>> requests;
  kubesim::Options sim_options = SimOptions();
  if (trace) {
    sim_options.request_log = [&](const std::string& line) {
      std::lock_guard<std::mutex> l(requests_mu);
      requests.emplace_back(Clock::now(), line);
    };
  }
  kubesim::Simulator sim(sim_options);
  if (kube::Error err = sim.Start()) return Fail(err.message());
  if (kube::Error err = Platform(sim)) return Fail("preparing the cluster: " + err.message());
  auto config = warden::dynamicconfig::DefaultConfig("registry.example/gatekeeper");
  auto desired = warden::controllers::buildResources(*scheme, &config, sim.options().version, kube::OwnerReference{});
  if (!desired.ok()) return Fail(desired.error().message());
  std::map<std::string, GroupVersionResource> resources = {
      {"v1/Namespace", {"", "v1", "namespaces"}},
      {"v1/ResourceQuota", {"", "v1", "resourcequotas"}},
      {"apiextensions.k8s.io/v1/CustomResourceDefinition", kCRDs},
      {"v1/ServiceAccount", {"", "v1", "serviceaccounts"}},
      {"rbac.authorization.k8s.io/v1/Role", {"rbac.authorization.k8s.io", "v1", "roles"}},
      {"rbac.authorization.k8s.io/v1/ClusterRole", {"rbac.authorization.k8s.io", "v1", "clusterroles"}},
      {"rbac.authorization.k8s.io/v1/RoleBinding", {"rbac.authorization.k8s.io", "v1", "rolebindings"}},
      {"rbac.authorization.k8s.io/v1/ClusterRoleBinding", {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}},
      {"v1/Secret", {"", "v1", "secrets"}},
      {"v1/Service", {"", "v1", "services"}},
      {"apps/v1/Deployment", {"apps", "v1", "deployments"}},
      {"policy/v1/PodDisruptionBudget", {"policy", "v1", "poddisruptionbudgets"}},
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
  int run_status = -1;
  std::thread run;
  if (qps <= 0) {
    run = std::thread([&] { run_status = warden::Run(options, seams); });
  } else {
    // The start-up sequence with another rate limit.
    ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo, sink));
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
  const auto t0 = Clock::now();
  if (kube::Error err = Create(sim, kOpaPolicies,
                               {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                {"kind", "OpaPolicy"},
                                {"metadata", {{"name", "pods"}}},
                                {"spec", {{"policy", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}})"}}}})) {
    stop();
    return Fail(err.message());
  }
  const GroupVersionResource& vwcs = resources["admissionregistration.k8s.io/v1/ValidatingWebhookConfiguration"];
  Clock::time_point t1{};
  while (Clock::now() - t0 < limit) {
    if (sim.Get(vwcs, "", "gatekeeper-validating-webhook-configuration").ok()) {
      t1 = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (t1 == Clock::time_point{}) {
    stop();
    return Fail("the installation did not complete");
  }
  const size_t installed = Existing(sim, *desired, resources);
  if (trace) {
    const double t0_epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                            std::chrono::duration<double>(Clock::now() - t0).count();
    for (const std::string& line : sink->Lines()) {
      Json r = Json::parse(line, nullptr, false);
      if (r.is_discarded() || r.value("ts", 0.0) < t0_epoch) continue;
      std::printf("%8.1f ms  %s %s %s %s\n", (r.value("ts", 0.0) - t0_epoch) * 1e3, r.value("msg", "").c_str(),
                  r.value("kind", "").c_str(), r.value("name", "").c_str(), r.value("status", "").c_str());
    }
    std::lock_guard<std::mutex> l(requests_mu);
    for (const auto& [when, line] : requests) {
      if (when >= t0) std::printf("%8.1f ms  request %s\n", Millis(when - t0), line.c_str());
    }
  }
  const double operator_ms = Millis(t1 - t0);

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
  kubesim::Simulator fresh(SimOptions());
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
  std::printf("first OpaPolicy to all %zu objects created (operator): %8.1f ms  (%zu of %zu present)\n",
              desired->size(), operator_ms, installed, desired->size());
  std::printf("kubectl apply of the same %zu objects, fresh kubesim:    %8.1f ms  (%zu present)\n", desired->size(),
              kubectl_ms, applied);
  std::printf("ratio operator/kubectl: %.2f (target <= 0.25)\n", operator_ms / kubectl_ms);
  std::printf("\nAPI requests of one steady-state reconcile:\n");
  int64_t total = 0;
  for (const auto& [key, n] : first_counts) {
    std::printf("  %-50s %lld\n", key.c_str(), static_cast<long long>(n));
    total += n;
  }
  std::printf("  %-50s %lld\n", "total", static_cast<long long>(total));
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
  std::printf("\nsteady-state reconcile over %d passes: CPU (calling thread) median %.3f ms, min %.3f ms; wall median %.3f ms\n",
              passes, median(cpu), cpu.empty() ? 0.0 : cpu.front(), median(wall));
  if (pass_error) std::printf("a pass failed: %s\n", pass_error.message().c_str());
  return 0;
}
