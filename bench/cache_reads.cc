// cache_reads: the CPU of the reads of one steady-state reconcile, alone,
// from the operator's own cache against a running API server.
//
// Builds the manager as the operator does (shared scheme, the multi-namespace
// cache over gatekeeper-system and halden-system-zarn), starts it, and makes,
// --passes times after one pass that starts the caches' informers, the reads
// that one steady-state pass of the Gatekeeper controller makes from the
// cache: the OpaPolicy list, each policy decoded into its record as the
// reconcile decodes it; a Get of each of the 28 objects of the manifest set
// (PodSecurityPolicy left out, as the server has none); and the three
// ConfigMaps of the configuration. bench/peer makes the same reads from
// controller-runtime's cache; scripts/measure-real.sh prints both.
//
// Prints one line per figure: the median thread CPU and wall time of a pass
// in microseconds.
//
//   cache_reads --kubeconfig FILE [--passes 200]
//
// Exit status: 0 when measured, 1 on a failure, 2 for a bad command line.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ctrl/manager/manager.h"
#include "kube/client/client.h"
#include "kube/config/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/error.h"
#include "kube/flags/flags.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/apis/intents/v1alpha1/opapolicy_types.h"
#include "warden/cache/multi_namespace_cache.h"
#include "warden/startup.h"

namespace {

struct Named {
  kube::GroupVersionKind gvk;
  const char* ns;
  const char* name;
};

const kube::GroupVersionKind kNamespace{"", "v1", "Namespace"}, kQuota{"", "v1", "ResourceQuota"},
    kCRD{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, kSA{"", "v1", "ServiceAccount"},
    kRole{"rbac.authorization.k8s.io", "v1", "Role"}, kClusterRole{"rbac.authorization.k8s.io", "v1", "ClusterRole"},
    kRoleBinding{"rbac.authorization.k8s.io", "v1", "RoleBinding"},
    kClusterRoleBinding{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, kSecret{"", "v1", "Secret"},
    kService{"", "v1", "Service"}, kDeployment{"apps", "v1", "Deployment"},
    kPDB{"policy", "v1", "PodDisruptionBudget"},
    kMWC{"admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration"},
    kVWC{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"}, kConfigMap{"", "v1", "ConfigMap"};

// The manifest set's objects in its order, as bench/peer names them.
const std::vector<Named> kDesired = {
    {kNamespace, "", "gatekeeper-system"},
    {kQuota, "gatekeeper-system", "gatekeeper-critical-pods"},
    {kCRD, "", "assign.mutations.gatekeeper.sh"},
    {kCRD, "", "assignimage.mutations.gatekeeper.sh"},
    {kCRD, "", "assignmetadata.mutations.gatekeeper.sh"},
    {kCRD, "", "configpodstatuses.status.gatekeeper.sh"},
    {kCRD, "", "configs.config.gatekeeper.sh"},
    {kCRD, "", "constraintpodstatuses.status.gatekeeper.sh"},
    {kCRD, "", "constrainttemplatepodstatuses.status.gatekeeper.sh"},
    {kCRD, "", "constrainttemplates.templates.gatekeeper.sh"},
    {kCRD, "", "expansiontemplate.expansion.gatekeeper.sh"},
    {kCRD, "", "expansiontemplatepodstatuses.status.gatekeeper.sh"},
    {kCRD, "", "modifyset.mutations.gatekeeper.sh"},
    {kCRD, "", "mutatorpodstatuses.status.gatekeeper.sh"},
    {kCRD, "", "providers.externaldata.gatekeeper.sh"},
    {kCRD, "", "syncsets.syncset.gatekeeper.sh"},
    {kSA, "gatekeeper-system", "gatekeeper-admin"},
    {kRole, "gatekeeper-system", "gatekeeper-manager-role"},
    {kClusterRole, "", "gatekeeper-manager-role"},
    {kRoleBinding, "gatekeeper-system", "gatekeeper-manager-rolebinding"},
    {kClusterRoleBinding, "", "gatekeeper-manager-rolebinding"},
    {kSecret, "gatekeeper-system", "gatekeeper-webhook-server-cert"},
    {kService, "gatekeeper-system", "gatekeeper-webhook-service"},
    {kDeployment, "gatekeeper-system", "gatekeeper-audit"},
    {kDeployment, "gatekeeper-system", "gatekeeper-controller-manager"},
    {kPDB, "gatekeeper-system", "gatekeeper-controller-manager"},
    {kMWC, "", "gatekeeper-mutating-webhook-configuration"},
    {kVWC, "", "gatekeeper-validating-webhook-configuration"},
};
const char* const kSettings[] = {"kvt-feature-flags", "policy-settings", "policy-warden-dependent-images"};

double ThreadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "cache_reads: %s\n", what.c_str());
  return 1;
}

// One pass of reads; the count of policies and of objects found.
kube::Error Pass(const kube::Context& ctx, kube::Client& client, size_t* policies, int* found) {
  warden::intents::OpaPolicyList list;
  auto listed = client.ListEach(ctx, warden::intents::OpaPolicyGVK(), kube::ListOptions{},
                                [&](kube::Object& item) -> kube::Error {
                                  auto p = warden::intents::OpaPolicy::FromObject(item);
                                  if (!p.ok()) return p.error();
                                  list.Items.push_back(std::move(*p));
                                  return {};
                                });
  if (!listed.ok()) return listed.error();
  *policies = list.Items.size();
  *found = 0;
  for (const Named& d : kDesired) {
    auto got = client.Get(ctx, d.gvk, d.ns, d.name);
    if (got.ok()) {
      ++*found;
    } else if (!kube::IsNotFound(got.error())) {
      return got.error();
    }
  }
  for (const char* name : kSettings) {
    auto got = client.Get(ctx, kConfigMap, warden::kCacheNamespaces[1], name);
    if (!got.ok() && !kube::IsNotFound(got.error())) return got.error();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string kubeconfig;
  int passes = 200;
  auto& flags = kube::flags::CommandLine();
  flags.String("kubeconfig", &kubeconfig, "", "`path` of the kubeconfig");
  flags.Int("passes", &passes, 200, "timed passes");
  kube::flags::ParseCommandLine(argc, argv);

  auto rc = kube::LoadRestConfig(kubeconfig);
  if (!rc.ok()) return Fail(rc.error().message());
  rc->user_agent = "cache-reads";
  ctrl::ManagerOptions mo;
  mo.scheme = warden::SharedScheme();
  mo.new_cache = warden::cache::MultiNamespacedCacheBuilder(
      std::vector<std::string>(std::begin(warden::kCacheNamespaces), std::end(warden::kCacheNamespaces)));
  auto mgr = ctrl::Manager::New(*rc, mo);
  if (!mgr.ok()) return Fail(mgr.error().message());
  auto [ctx, cancel] = kube::Context::WithCancel(kube::Context::Background());
  kube::Error run_err;
  std::thread run([&, m = *mgr] { run_err = m->Start(ctx); });
  auto client = (*mgr)->GetClient();

  size_t policies = 0;
  int found = 0;
  // The first pass starts the informers and waits for them, once the
  // manager has started the cache (in its own thread, just now).
  kube::Error err = Pass(ctx, *client, &policies, &found);
  for (int i = 0; err && i < 200 && err.message().find("not started") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = Pass(ctx, *client, &policies, &found);
  }
  std::vector<double> cpu, wall;
  for (int i = 0; i < passes && !err; ++i) {
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCPUMicros();
    err = Pass(ctx, *client, &policies, &found);
    cpu.push_back(ThreadCPUMicros() - c0);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count());
  }
  cancel();
  run.join();
  if (err) return Fail(err.message());
  std::printf("reads of one pass: %zu policies listed, %d of %zu objects found, %zu config maps\n", policies, found,
              kDesired.size(), std::size(kSettings));
  std::printf("reads CPU us: %.1f\n", Median(cpu));
  std::printf("reads wall us: %.1f\n", Median(wall));
  return 0;
}
