// A cluster (kubesim, or a real API server) set up as the platform leaves it for the operator: its
// CustomResourceDefinitions, the namespace "halden-system-zarn" with the
// Extension (one owner reference) and the ExtensionIntegration
// "policy-warden", and the Gatekeeper stand-in. Plus the questions the
// system tests ask of it: which Gatekeeper objects exist, what the webhook
// covers, what the operator reported. Test code only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "systest/cluster_api.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/test_support.h"

namespace systest {

// The resources the tests read and write in kubesim directly.
using warden::controllers::testsupport::kConfigMaps;
using warden::controllers::testsupport::kCRDs;
using warden::controllers::testsupport::kDeployments;
using warden::controllers::testsupport::kDetachConfigs;
using warden::controllers::testsupport::kExtensionIntegrations;
using warden::controllers::testsupport::kExtensions;
using warden::controllers::testsupport::kNamespaces;
using warden::controllers::testsupport::kOpaPolicies;
using warden::controllers::testsupport::kVWCs;

// A (group, resource) pair the validating webhook covers.
using Target = std::pair<std::string, std::string>;

class PlatformCluster {
 public:
  // A simulator started with `options`, set up as the platform leaves it.
  explicit PlatformCluster(kubesim::Options options);
  // The real API server that `kubeconfig` names (an admin's), set up the same
  // way; objects a previous set-up left are replaced.
  explicit PlatformCluster(const std::string& kubeconfig);

  // The simulator; a test that asks for it on a real cluster fails at once.
  kubesim::Simulator& sim();
  bool simulated() const { return sim_ != nullptr; }
  // Reads and writes of the cluster's objects.
  ClusterAPI& api() { return *api_; }
  // A kubeconfig file for the cluster (the simulator's has no credentials).
  const std::string& kubeconfig() const { return kubeconfig_; }
  // The directory the test's files go to.
  const std::string& dir() const { return dir_; }

  // Creates (or replaces) the OpaPolicy `name` whose policy text is `policy`.
  void ApplyPolicy(const std::string& name, const std::string& policy);
  // A policy text matching `kinds` of `group`.
  static std::string PolicyFor(const std::string& group, const std::vector<std::string>& kinds);
  void DeletePolicy(const std::string& name);
  // Creates or replaces the ConfigMap `name` in "halden-system-zarn".
  void ApplyConfigMap(const std::string& name, const kube::Json& data);

  // The desired Gatekeeper objects (the embedded manifest less what the
  // simulated server version no longer serves) that are missing.
  std::vector<std::string> MissingGatekeeperObjects();
  // True when the object of the manifest named like `obj` exists.
  bool GatekeeperObjectExists(const kube::Object& obj);
  // True when it exists and is not being deleted.
  bool GatekeeperObjectPresent(const kube::Object& obj);
  // How many of them exist.
  size_t ExistingGatekeeperObjects();
  // The targets of "validation.gatekeeper.sh", or nullopt without the
  // validating webhook configuration.
  std::optional<std::set<Target>> WebhookTargets();
  // The status of the condition `type` in the ExtensionIntegration, "" when
  // absent; and its applicationVersion.
  std::string Condition(const std::string& type);
  std::string ApplicationVersion();
  // The operator's entry of the policy-settings status; an empty object
  // when there is none.
  kube::Json SettingsStatus();

  // The operator's requests since the last MarkRequests (or since the
  // cluster was set up), keyed "<verb> <resource>[/<subresource>]" as in
  // "update resourcequotas" or "watch configmaps": kubesim's counters, or a
  // real server's audit log (the requests whose user agent is the
  // operator's).
  void MarkRequests();
  std::map<std::string, int64_t> OperatorRequests();

  // Everything the operator should have reached with policies targeting
  // `targets`: every object, the webhook with exactly those targets, both
  // exempt namespaces labelled, "Ready" true and version "v3.19.1". The
  // first difference, or "" when converged.
  std::string Unconverged(const std::set<Target>& targets);

 private:
  void SetUpPlatform();

  std::string audit_log_;              // a real server's, "" on kubesim
  std::uintmax_t audit_mark_ = 0;      // the log's size at the last mark
  std::unique_ptr<kubesim::Simulator> sim_;  // null on a real cluster
  std::unique_ptr<ClusterAPI> api_;
  std::string dir_;
  std::string kubeconfig_;
};

}  // namespace systest
