/*
 * Builds a simulated Kubernetes cluster for one test and answers questions about what the operator
 * has done to it. The constructor starts the simulator and fills it in dependency order. From then
 * on the simulator is the shared state: policies and ConfigMaps are written through
 * CreateOrReplace, and each question reads the server afresh, so answers may change between calls.
 * The Gatekeeper checks decode the embedded manifest and look up its objects one by one.
 * Unconverged joins the questions into one answer that a test can poll until it is empty.
 */
#include "systest/platform_cluster.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kube/core/yaml.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/test_support.h"

namespace systest {
namespace {

// The plural resource of the manifest's kinds.
std::string Plural(const std::string& kind) {
  // Lowercases the kind and applies one of two endings: Deployment gives deployments,
  // NetworkPolicy gives networkpolicies. The result must be the resource name the server uses,
  // because a failed lookup counts as a missing object.
  std::string lower;
  for (char c : kind) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && lower.back() == 'y') return lower.substr(0, lower.size() - 1) + "ies";
  return lower + "s";
}

kube::Json ReadYAMLFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = kube::DecodeYAML(text.str());
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : kube::Json();
}

void CreateOrReplace(kubesim::Simulator& sim, const kube::GroupVersionResource& gvr, kube::Json obj) {
  std::string ns = obj["metadata"].value("namespace", "");
  std::string name = obj["metadata"].value("name", "");
  auto live = sim.Get(gvr, ns, name);
  if (live.ok()) {
    // The update carries the version just read, as the API's optimistic locking expects. If
    // another writer gets in between the two calls, the conflict fails the test, since nothing
    // here retries.
    obj["metadata"]["resourceVersion"] = (*live)["metadata"]["resourceVersion"];
    auto updated = sim.Update(gvr, obj);
    EXPECT_TRUE(updated.ok()) << name << ": " << updated.error().message();
    return;
  }
  auto created = sim.Create(gvr, obj);
  EXPECT_TRUE(created.ok()) << name << ": " << created.error().message();
}

}  // namespace

PlatformCluster::PlatformCluster(kubesim::Options options) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Test name and process id keep test processes running side by side out of each other's files,
  // as in pw-systest-RemovalThroughFaults-4242.
  dir_ = (std::filesystem::path(::testing::TempDir()) /
          ("pw-systest-" + std::string(test ? test->name() : "x") + "-" + std::to_string(getpid())))
             .string();
  std::filesystem::create_directories(dir_);
  kubeconfig_ = dir_ + "/kubeconfig";

  sim_ = std::make_unique<kubesim::Simulator>(std::move(options));
  kube::Error started = sim_->Start();
  EXPECT_FALSE(started) << started.message();
  EXPECT_FALSE(sim_->WriteKubeconfigTo(kubeconfig_, ""));

  std::filesystem::path crds = std::filesystem::path(PW_SOURCE_DIR) / "deploy" / "crds";
  for (const char* file : {"intents.zarn.halden.io_opapolicies.yaml", "intents.zarn.halden.io_detachconfigs.yaml",
                           "clusters.zarn.halden.io_extensions.yaml",
                           "clusters.zarn.halden.io_extensionintegrations.yaml"}) {
    // The definitions come first because the Extension and ExtensionIntegration created below are
    // custom resources that need them.
    auto created = sim_->Create(kCRDs, ReadYAMLFile(crds / file));
    EXPECT_TRUE(created.ok()) << file << ": " << created.error().message();
  }
  auto ns = sim_->Create(kNamespaces, {{"apiVersion", "v1"},
                                       {"kind", "Namespace"},
                                       {"metadata", {{"name", "halden-system-zarn"}}}});
  EXPECT_TRUE(ns.ok());
  // The Extension's single owner: the platform's namespace stands in for the
  // platform object that owns it in a managed cluster.
  warden::controllers::testsupport::CreateExtension(*sim_, "halden-system-zarn");
  EXPECT_TRUE(sim_->Create(kExtensionIntegrations, {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                                    {"kind", "ExtensionIntegration"},
                                                    {"metadata",
                                                     {{"name", "policy-warden"},
                                                      {"namespace", "halden-system-zarn"}}},
                                                    {"spec", kube::Json::object()}})
                  .ok());
}

void PlatformCluster::ApplyPolicy(const std::string& name, const std::string& policy) {
  CreateOrReplace(*sim_, kOpaPolicies,
                  {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                   {"kind", "OpaPolicy"},
                   {"metadata", {{"name", name}}},
                   {"spec", {{"policy", policy}}}});
}

std::string PlatformCluster::PolicyFor(const std::string& group, const std::vector<std::string>& kinds) {
  // The extra braces make the inner kinds a list with one object. For apps and Deployment the text
  // is {"spec":{"match":{"kinds":[{"apiGroups":["apps"],"kinds":["Deployment"]}]}}}; an empty
  // group gives [""], the core API group.
  kube::Json p = {{"spec", {{"match", {{"kinds", {{{"apiGroups", {group}}, {"kinds", kinds}}}}}}}}};
  return p.dump();
}

void PlatformCluster::DeletePolicy(const std::string& name) {
  kube::Error err = sim_->Delete(kOpaPolicies, "", name);
  EXPECT_FALSE(err) << err.message();
}

void PlatformCluster::ApplyConfigMap(const std::string& name, const kube::Json& data) {
  // A replace sends the whole object, so keys not in `data` disappear, including a status that
  // SettingsStatus would read.
  CreateOrReplace(*sim_, kConfigMaps,
                  {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", name}, {"namespace", "halden-system-zarn"}}},
                   {"data", data}});
}

std::vector<std::string> PlatformCluster::MissingGatekeeperObjects() {
  auto manifests = warden::assets::DecodeManifests();
  EXPECT_TRUE(manifests.ok());
  std::vector<std::string> missing;
  // A non-empty answer keeps an undecodable manifest from looking like a cluster with nothing
  // missing.
  if (!manifests.ok()) return {"<manifest>"};
  for (const kube::Object& obj : *manifests) {
    kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
    // The simulated server (v1.25 and later) serves no PodSecurityPolicy.
    if (gvk.kind == "PodSecurityPolicy") continue;
    kube::GroupVersionResource gvr{gvk.group, gvk.version, Plural(gvk.kind)};
    // Any error of the lookup counts as missing, not just not-found. A cluster-scoped object has
    // no namespace, so it is listed as, say, ClusterRole /gatekeeper-manager-role.
    if (!sim_->Get(gvr, obj.GetNamespace(), obj.GetName()).ok()) {
      missing.push_back(gvk.kind + " " + obj.GetNamespace() + "/" + obj.GetName());
    }
  }
  return missing;
}

size_t PlatformCluster::ExistingGatekeeperObjects() {
  auto manifests = warden::assets::DecodeManifests();
  size_t desired = 0;
  if (manifests.ok()) {
    // This must leave out the same kinds as MissingGatekeeperObjects, or the difference below
    // would not fall to 0 once everything is gone. With 20 desired and 3 missing the answer is 17.
    desired = static_cast<size_t>(std::count_if(manifests->begin(), manifests->end(), [](const kube::Object& o) {
      return o.GetGroupVersionKind().kind != "PodSecurityPolicy";
    }));
  }
  return desired - MissingGatekeeperObjects().size();
}

std::optional<std::set<Target>> PlatformCluster::WebhookTargets() {
  auto vwc = sim_->Get(kVWCs, "", "gatekeeper-validating-webhook-configuration");
  if (!vwc.ok()) return std::nullopt;
  std::set<Target> targets;
  for (const kube::Json& webhook : vwc->value("webhooks", kube::Json::array())) {
    if (webhook.value("name", "") != "validation.gatekeeper.sh") continue;
    for (const kube::Json& rule : webhook.value("rules", kube::Json::array())) {
      // Every group is paired with every resource of the same rule: groups "" and apps with pods
      // and deployments give four targets. The set drops pairs repeated by another rule.
      for (const kube::Json& group : rule.value("apiGroups", kube::Json::array())) {
        for (const kube::Json& resource : rule.value("resources", kube::Json::array())) {
          targets.emplace(group.get<std::string>(), resource.get<std::string>());
        }
      }
    }
  }
  return targets;
}

std::string PlatformCluster::Condition(const std::string& type) {
  auto ei = sim_->Get(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
  if (!ei.ok()) return "";
  for (const kube::Json& c : (*ei)["status"].value("applicationConditions", kube::Json::array())) {
    if (c.value("type", "") == type) return c.value("status", "");
  }
  return "";
}

std::string PlatformCluster::ApplicationVersion() {
  auto ei = sim_->Get(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
  // A status may not have been written yet. Indexing it would then insert null, and value() throws
  // on null.
  if (!ei.ok() || !(*ei).contains("status")) return "";
  return (*ei)["status"].value("applicationVersion", "");
}

kube::Json PlatformCluster::SettingsStatus() {
  auto cm = sim_->Get(kConfigMaps, "halden-system-zarn", "policy-settings");
  if (!cm.ok() || !(*cm).contains("data") || !(*cm)["data"].contains("status")) return kube::Json::object();
  kube::Json status = kube::Json::parse((*cm)["data"]["status"].get<std::string>(), nullptr, false);
  // The status is JSON text inside a ConfigMap string. Text that fails to parse, or has no object
  // under policy-warden, reads as no entry, so callers can use value() and empty() on the result
  // directly.
  if (status.is_discarded() || !status.is_object() || !status.contains("policy-warden") ||
      !status["policy-warden"].is_object()) {
    return kube::Json::object();
  }
  return status["policy-warden"];
}

std::string PlatformCluster::Unconverged(const std::set<Target>& targets) {
  std::vector<std::string> missing = MissingGatekeeperObjects();
  if (!missing.empty()) return "missing " + missing.front() + " and " + std::to_string(missing.size() - 1) + " more";
  std::optional<std::set<Target>> got = WebhookTargets();
  if (!got) return "no validating webhook configuration";
  // The sets must be equal, so a target left over from a deleted policy counts as a difference
  // too. The core group prints as an empty string, for example /pods.
  if (*got != targets) {
    std::string text = "webhook targets:";
    for (const Target& t : *got) text += " " + t.first + "/" + t.second;
    return text;
  }
  for (const char* name : {"kube-system", "halden-system-zarn"}) {
    auto ns = sim_->Get(kNamespaces, "", name);
    if (!ns.ok() || !(*ns)["metadata"].value("labels", kube::Json::object()).contains("admission.gatekeeper.sh/ignore")) {
      return std::string("namespace not exempt: ") + name;
    }
  }
  if (Condition("Ready") != "True") return "ExtensionIntegration not Ready";
  if (ApplicationVersion() != "v3.19.1") return "ExtensionIntegration version " + ApplicationVersion();
  return "";
}

}  // namespace systest
