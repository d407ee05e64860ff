/*
 * Prepares a simulated or real cluster the way the platform would and lets the system tests change
 * it and query the result. Both constructors obtain a ClusterAPI, keep it in api_ and then run
 * SetUpPlatform, so the later reads and writes go through the same interface whichever cluster is
 * behind it. Whether sim_ is set decides the few places that differ, such as request counting.
 * Writes go through CreateOrReplace and report problems as test failures, while most queries turn
 * a failed read into an empty or negative answer, so that a test can poll them. Unconverged
 * combines those queries into one verdict.
 */
#include "systest/platform_cluster.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kube/core/yaml.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/test_support.h"
#include "systest/operator_process.h"

namespace systest {
namespace {

// The plural resource of the manifest's kinds.
std::string Plural(const std::string& kind) {
  // Lower-cases the kind and applies two spelling rules: "NetworkPolicy" becomes "networkpolicies"
  // and "ResourceQuota" becomes "resourcequotas". The cast to unsigned char is needed because
  // tolower is undefined for negative char values.
  std::string lower;
  for (char c : kind) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && lower.back() == 'y') return lower.substr(0, lower.size() - 1) + "ies";
  return lower + "s";
}

// A document that does not decode marks the test failed but does not stop it; the caller then gets
// a JSON null.
kube::Json ReadYAMLFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto j = kube::DecodeYAML(text.str());
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : kube::Json();
}

// Takes `obj` by value, because the replace path writes the live resourceVersion into it. An API
// server uses that version to refuse an update when the object has changed since the read. Any
// failed read, not just "not found", leads to the create, whose own error is then what the test
// reports.
void CreateOrReplace(ClusterAPI& api, const kube::GroupVersionResource& gvr, kube::Json obj) {
  std::string ns = obj["metadata"].value("namespace", "");
  std::string name = obj["metadata"].value("name", "");
  auto live = api.Get(gvr, ns, name);
  if (live.ok()) {
    obj["metadata"]["resourceVersion"] = (*live)["metadata"]["resourceVersion"];
    auto updated = api.Update(gvr, obj);
    EXPECT_TRUE(updated.ok()) << name << ": " << updated.error().message();
    return;
  }
  auto created = api.Create(gvr, obj);
  EXPECT_TRUE(created.ok()) << name << ": " << created.error().message();
}

// The directory of the running test's files.
std::string TestDir() {
  // There is no current test outside a running one, hence the "x". Parameterized test names
  // contain slashes, which would otherwise become nested directories. The process id keeps
  // parallel runs of the same test apart, whereas two clusters made within one test share the
  // directory.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? test->name() : "x";
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  std::string dir = (std::filesystem::path(::testing::TempDir()) /
                     ("pw-systest-" + name + "-" + std::to_string(getpid())))
                        .string();
  std::filesystem::create_directories(dir);
  return dir;
}

// True once the definition `name` is Established (a real server serves its
// kind only then).
bool Established(ClusterAPI& api, const std::string& name) {
  // A failed read counts as "not yet", so this can be polled while the server is still taking the
  // definition in.
  auto crd = api.Get(kCRDs, "", name);
  if (!crd.ok()) return false;
  for (const kube::Json& c : (*crd)["status"].value("conditions", kube::Json::array())) {
    if (c.value("type", "") == "Established" && c.value("status", "") == "True") return true;
  }
  return false;
}

}  // namespace

PlatformCluster::PlatformCluster(kubesim::Options options) : dir_(TestDir()) {
  kubeconfig_ = dir_ + "/kubeconfig";
  sim_ = std::make_unique<kubesim::Simulator>(std::move(options));
  kube::Error started = sim_->Start();
  EXPECT_FALSE(started) << started.message();
  EXPECT_FALSE(sim_->WriteKubeconfigTo(kubeconfig_, ""));
  api_ = SimulatorAPI(*sim_);
  // Comes last because the set-up writes through api_, which in turn needs the started simulator.
  SetUpPlatform();
}

PlatformCluster::PlatformCluster(const std::string& kubeconfig) : dir_(TestDir()), kubeconfig_(kubeconfig) {
  if (const char* audit = std::getenv("PW_REAL_CLUSTER_AUDIT_LOG")) audit_log_ = audit;
  auto api = ServerAPI(kubeconfig_);
  if (!api.ok()) {
    // A constructor cannot use the fatal ASSERT macros, so the failure is recorded and the set-up,
    // which dereferences api_, is skipped.
    ADD_FAILURE() << "the server of " << kubeconfig_ << ": " << api.error().message();
    return;
  }
  api_ = std::move(*api);
  SetUpPlatform();
}

void PlatformCluster::SetUpPlatform() {
  std::filesystem::path crds = std::filesystem::path(PW_SOURCE_DIR) / "deploy" / "crds";
  std::vector<std::string> names;
  for (const char* file : {"intents.zarn.halden.io_opapolicies.yaml", "intents.zarn.halden.io_detachconfigs.yaml",
                           "clusters.zarn.halden.io_extensions.yaml",
                           "clusters.zarn.halden.io_extensionintegrations.yaml"}) {
    kube::Json crd = ReadYAMLFile(crds / file);
    names.push_back(crd["metadata"].value("name", ""));
    CreateOrReplace(*api_, kCRDs, crd);
  }
  // The Extension and ExtensionIntegration created below are instances of these definitions, so
  // they have to wait. The 60 seconds cover all four definitions together, and each poll asks for
  // them again.
  EXPECT_TRUE(Eventually(
      [&] {
        return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return Established(*api_, n); });
      },
      std::chrono::seconds(60)))
      << "the platform's definitions are not established";
  CreateOrReplace(*api_, kNamespaces,
                  {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "halden-system-zarn"}}}});
  // The Extension's single owner: a cluster-scoped object of the platform's
  // (a namespace here), which a real garbage collector finds present.
  auto owner = api_->Get(kNamespaces, "", "platform-owner");
  // An existing owner is reused as it is, which keeps its uid. CreateOrReplace would not do here,
  // since it returns nothing and the server-assigned uid is needed for the owner reference.
  if (!owner.ok()) {
    owner = api_->Create(kNamespaces,
                         {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "platform-owner"}}}});
  }
  // Fatal, because the next statement reads the uid out of `owner`. It returns from this function
  // only, not from the test.
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  // The extra pair of braces around the owner reference makes ownerReferences an array holding one
  // object rather than the object itself.
  CreateOrReplace(*api_, kExtensions,
                  {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                   {"kind", "Extension"},
                   {"metadata",
                    {{"name", "policy-warden"},
                     {"namespace", "halden-system-zarn"},
                     {"ownerReferences",
                      {{{"apiVersion", "v1"},
                        {"kind", "Namespace"},
                        {"name", "platform-owner"},
                        {"uid", (*owner)["metadata"]["uid"]}}}}}}});
  CreateOrReplace(*api_, kExtensionIntegrations,
                  {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                   {"kind", "ExtensionIntegration"},
                   {"metadata", {{"name", "policy-warden"}, {"namespace", "halden-system-zarn"}}},
                   {"spec", kube::Json::object()}});
}

// The simulator's counters are really cleared, but an audit log is left untouched and only its
// present size is remembered, as the offset where OperatorRequests starts reading.
void PlatformCluster::MarkRequests() {
  if (sim_) {
    sim_->control().ResetRequestCounts();
    return;
  }
  std::error_code ec;
  audit_mark_ = audit_log_.empty() ? 0 : std::filesystem::file_size(audit_log_, ec);
  // On an error file_size returns the largest possible value, which would put the mark far past
  // the end; zero counts from the start of the log instead.
  if (ec) audit_mark_ = 0;
}

// The simulator's counters are returned as they are. For a real server the counts are rebuilt on
// each call from the log after the mark, so calling this twice without a new mark includes the
// earlier requests again.
std::map<std::string, int64_t> PlatformCluster::OperatorRequests() {
  if (sim_) return sim_->control().RequestCounts();
  std::map<std::string, int64_t> counts;
  EXPECT_FALSE(audit_log_.empty()) << "PW_REAL_CLUSTER_AUDIT_LOG is not set";
  std::ifstream in(audit_log_);
  in.seekg(static_cast<std::streamoff>(audit_mark_));
  std::set<std::string> seen;  // a request's stages share its auditID
  std::string line;
  while (std::getline(in, line)) {
    kube::Json event = kube::Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) continue;  // a line still being written
    // rfind with position 0 is a prefix test, so whatever follows the slash in the user agent does
    // not matter.
    if (event.value("userAgent", "").rfind("policy-warden/", 0) != 0) continue;
    // A request logged at two stages gives two lines with one auditID, and only the first is
    // counted. An update of an OpaPolicy's status then adds one to "update opapolicies/status".
    if (!seen.insert(event.value("auditID", "")).second) continue;
    const kube::Json& ref = event.value("objectRef", kube::Json::object());
    std::string resource = ref.value("resource", "");
    if (ref.contains("subresource")) resource += "/" + ref.value("subresource", "");
    ++counts[event.value("verb", "") + " " + resource];
  }
  return counts;
}

// Returns a reference, so there is no null to hand back. The abort ends the whole test process,
// not just the current test, after the failure message has been recorded.
kubesim::Simulator& PlatformCluster::sim() {
  if (!sim_) {
    ADD_FAILURE() << "a kubesim-only step on a real cluster";
    std::abort();
  }
  return *sim_;
}

// The policy travels as one string inside the spec, not as nested JSON, so text that is not a
// valid policy can be stored too. OpaPolicy is written without a namespace.
void PlatformCluster::ApplyPolicy(const std::string& name, const std::string& policy) {
  CreateOrReplace(*api_, kOpaPolicies,
                  {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                   {"kind", "OpaPolicy"},
                   {"metadata", {{"name", name}}},
                   {"spec", {{"policy", policy}}}});
}

// For "apps" and {"Deployment"} the text is
// {"spec":{"match":{"kinds":[{"apiGroups":["apps"],"kinds":["Deployment"]}]}}}. The braces around
// `group` are what make apiGroups an array.
std::string PlatformCluster::PolicyFor(const std::string& group, const std::vector<std::string>& kinds) {
  kube::Json p = {{"spec", {{"match", {{"kinds", {{{"apiGroups", {group}}, {"kinds", kinds}}}}}}}}};
  return p.dump();
}

void PlatformCluster::DeletePolicy(const std::string& name) {
  kube::Error err = api_->Delete(kOpaPolicies, "", name);
  EXPECT_FALSE(err) << err.message();
}

// `data` replaces the whole map: keys that the live ConfigMap has and `data` lacks are gone
// afterwards, including a "status" entry written by someone else.
void PlatformCluster::ApplyConfigMap(const std::string& name, const kube::Json& data) {
  CreateOrReplace(*api_, kConfigMaps,
                  {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", name}, {"namespace", "halden-system-zarn"}}},
                   {"data", data}});
}

std::vector<std::string> PlatformCluster::MissingGatekeeperObjects() {
  auto manifests = warden::assets::DecodeManifests();
  EXPECT_TRUE(manifests.ok());
  std::vector<std::string> missing;
  // An undecodable manifest yields a made-up entry, since an empty list would read as "nothing is
  // missing".
  if (!manifests.ok()) return {"<manifest>"};
  for (const kube::Object& obj : *manifests) {
    kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
    // The simulated server (v1.25 and later) serves no PodSecurityPolicy.
    if (gvk.kind == "PodSecurityPolicy") continue;
    kube::GroupVersionResource gvr{gvk.group, gvk.version, Plural(gvk.kind)};
    // Any failed read counts as missing, whatever the error. A cluster-scoped object is listed
    // with nothing before the slash, as in "ClusterRole /name".
    if (!api_->Get(gvr, obj.GetNamespace(), obj.GetName()).ok()) {
      missing.push_back(gvk.kind + " " + obj.GetNamespace() + "/" + obj.GetName());
    }
  }
  return missing;
}

// An object that is being deleted but still held by a finalizer counts as existing here;
// GatekeeperObjectPresent answers false for it.
bool PlatformCluster::GatekeeperObjectExists(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  kube::GroupVersionResource gvr{gvk.group, gvk.version, Plural(gvk.kind)};
  return api_->Get(gvr, obj.GetNamespace(), obj.GetName()).ok();
}

bool PlatformCluster::GatekeeperObjectPresent(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  kube::GroupVersionResource gvr{gvk.group, gvk.version, Plural(gvk.kind)};
  auto live = api_->Get(gvr, obj.GetNamespace(), obj.GetName());
  return live.ok() && !(*live)["metadata"].contains("deletionTimestamp");
}

size_t PlatformCluster::ExistingGatekeeperObjects() {
  auto manifests = warden::assets::DecodeManifests();
  size_t desired = 0;
  if (manifests.ok()) {
    // Must leave out the same kind as MissingGatekeeperObjects, or the subtraction would count it
    // as existing. With ten objects, one of them a PodSecurityPolicy, and two missing, the answer
    // is 9 - 2 = 7.
    desired = static_cast<size_t>(std::count_if(manifests->begin(), manifests->end(), [](const kube::Object& o) {
      return o.GetGroupVersionKind().kind != "PodSecurityPolicy";
    }));
  }
  return desired - MissingGatekeeperObjects().size();
}

// Each rule covers every combination of its groups and resources: group "apps" with "deployments"
// and "daemonsets" gives two targets. The set merges pairs repeated across rules. A configuration
// that lacks the named webhook gives an empty set, which is different from nullopt.
std::optional<std::set<Target>> PlatformCluster::WebhookTargets() {
  auto vwc = api_->Get(kVWCs, "", "gatekeeper-validating-webhook-configuration");
  if (!vwc.ok()) return std::nullopt;
  std::set<Target> targets;
  for (const kube::Json& webhook : vwc->value("webhooks", kube::Json::array())) {
    if (webhook.value("name", "") != "validation.gatekeeper.sh") continue;
    for (const kube::Json& rule : webhook.value("rules", kube::Json::array())) {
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
  auto ei = api_->Get(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
  if (!ei.ok()) return "";
  for (const kube::Json& c : (*ei)["status"].value("applicationConditions", kube::Json::array())) {
    if (c.value("type", "") == type) return c.value("status", "");
  }
  return "";
}

std::string PlatformCluster::ApplicationVersion() {
  auto ei = api_->Get(kExtensionIntegrations, "halden-system-zarn", "policy-warden");
  // The check comes first because operator[] would insert a null for a missing status, and value()
  // throws on a null.
  if (!ei.ok() || !(*ei).contains("status")) return "";
  return (*ei)["status"].value("applicationVersion", "");
}

kube::Json PlatformCluster::SettingsStatus() {
  auto cm = api_->Get(kConfigMaps, "halden-system-zarn", "policy-settings");
  if (!cm.ok() || !(*cm).contains("data") || !(*cm)["data"].contains("status")) return kube::Json::object();
  // The status is JSON text stored inside a ConfigMap string, so it needs a second parse, done
  // without exceptions. Text that is malformed or has no object under "policy-warden" gives the
  // same empty object as no status at all, so callers can use value() on the result directly.
  kube::Json status = kube::Json::parse((*cm)["data"]["status"].get<std::string>(), nullptr, false);
  if (status.is_discarded() || !status.is_object() || !status.contains("policy-warden") ||
      !status["policy-warden"].is_object()) {
    return kube::Json::object();
  }
  return status["policy-warden"];
}

// Stops at the first difference, so the text names one cause at a time: with three objects missing
// it names the first "and 2 more". Everything is read afresh on each call, which makes it fit for
// polling until it returns "".
std::string PlatformCluster::Unconverged(const std::set<Target>& targets) {
  std::vector<std::string> missing = MissingGatekeeperObjects();
  if (!missing.empty()) return "missing " + missing.front() + " and " + std::to_string(missing.size() - 1) + " more";
  std::optional<std::set<Target>> got = WebhookTargets();
  if (!got) return "no validating webhook configuration";
  // The sets must be equal, so a leftover target from a deleted policy counts as a difference just
  // as a missing one does.
  if (*got != targets) {
    std::string text = "webhook targets:";
    for (const Target& t : *got) text += " " + t.first + "/" + t.second;
    return text;
  }
  for (const char* name : {"kube-system", "halden-system-zarn"}) {
    auto ns = api_->Get(kNamespaces, "", name);
    // Only the presence of the label is checked, not its value.
    if (!ns.ok() || !(*ns)["metadata"].value("labels", kube::Json::object()).contains("admission.gatekeeper.sh/ignore")) {
      return std::string("namespace not exempt: ") + name;
    }
  }
  if (Condition("Ready") != "True") return "ExtensionIntegration not Ready";
  if (ApplicationVersion() != "v3.19.1") return "ExtensionIntegration version " + ApplicationVersion();
  return "";
}

}  // namespace systest
