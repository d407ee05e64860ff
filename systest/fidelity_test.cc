// Fidelity: one sequence of requests sent to kubesim (in-process) and to the
// real kube-apiserver that scripts/real-cluster.sh starts around this binary
// (its admin kubeconfig in KUBECONFIG), and every answer and stored object of
// the two compared once normalised (systest/fidelity_diff.h). The sequence:
//   - the usual errors, in a namespace of their own: already exists,
//     conflict, invalid, unknown fields under fieldValidation=Strict, wrong
//     JSON types, immutable fields, updates without a resourceVersion;
//   - the Gatekeeper manifest applied twice with kubectl's client-side apply,
//     then, after everything is deleted, twice with server-side apply (when
//     the manifest and kubectl are there);
//   - the operator's desired objects created, updated and updated again with
//     no change.
// The test prints a table of the differences and fails on any that is not
// in kKnown (each also listed in tools/kubesim/README.md).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "systest/fidelity_diff.h"
#include "systest/fidelity_side.h"
#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/test_support.h"

namespace systest {
namespace {

using kube::Json;
using namespace std::chrono_literals;

// The published Gatekeeper manifest, relative to the repository root.
constexpr const char* kManifest = "testdata/gatekeeper/gatekeeper-v3.19.1.yaml";
constexpr const char* kErrorsNamespace = "fidelity-errors";

// Differences understood and accepted, each with its reason.
const std::vector<KnownDifference> kKnown = {
    {R"(operator/create/CustomResourceDefinition .*\.body\.status\.acceptedNames\..*)",
     "kubesim establishes a definition in the create itself; the real names controller writes the accepted names "
     "(and conditions) just after the create has answered"},
};

// The resource of each kind the sequence writes.
struct KindResource {
  const char* kind;
  const char* resource;
  bool namespaced;
};
constexpr KindResource kKinds[] = {
    {"Namespace", "namespaces", false},
    {"ResourceQuota", "resourcequotas", true},
    {"CustomResourceDefinition", "customresourcedefinitions", false},
    {"ServiceAccount", "serviceaccounts", true},
    {"Role", "roles", true},
    {"ClusterRole", "clusterroles", false},
    {"RoleBinding", "rolebindings", true},
    {"ClusterRoleBinding", "clusterrolebindings", false},
    {"Secret", "secrets", true},
    {"ConfigMap", "configmaps", true},
    {"Service", "services", true},
    {"Deployment", "deployments", true},
    {"PodDisruptionBudget", "poddisruptionbudgets", true},
    {"PodSecurityPolicy", "podsecuritypolicies", false},
    {"MutatingWebhookConfiguration", "mutatingwebhookconfigurations", false},
    {"ValidatingWebhookConfiguration", "validatingwebhookconfigurations", false},
};

const KindResource* ResourceOf(const Json& obj) {
  for (const KindResource& k : kKinds) {
    if (obj.value("kind", "") == k.kind) return &k;
  }
  return nullptr;
}

std::string Namespace(const Json& obj, const KindResource& k) {
  return k.namespaced ? obj["metadata"].value("namespace", "") : "";
}

// The path of `obj`, or of its collection when `collection`.
std::string PathOf(const Json& obj, bool collection = false) {
  const KindResource* k = ResourceOf(obj);
  if (k == nullptr) return "";
  return ObjectPath(obj.value("apiVersion", ""), k->resource, Namespace(obj, *k),
                    collection ? "" : obj["metadata"].value("name", ""));
}

// "<Kind> <namespace>/<name>" or "<Kind> <name>".
std::string Label(const Json& obj) {
  const KindResource* k = ResourceOf(obj);
  std::string ns = k != nullptr ? Namespace(obj, *k) : "";
  return obj.value("kind", "?") + " " + (ns.empty() ? "" : ns + "/") + obj["metadata"].value("name", "");
}

Json Record(const Answer& a) { return {{"code", a.code}, {"body", NormalizeObject(a.body)}}; }

std::string ManifestPath() {
  if (std::filesystem::exists(kManifest)) return kManifest;
  std::filesystem::path p = std::filesystem::path(PW_SOURCE_DIR) / kManifest;
  return std::filesystem::exists(p) ? p.string() : "";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Json> ToJSON(const std::vector<kube::Object>& objects) {
  std::vector<Json> out;
  for (const kube::Object& o : objects) out.push_back(o.json());
  return out;
}

Json NamespaceJSON(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

Json ConfigMapJSON(const std::string& name, Json data) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", kErrorsNamespace}}},
          {"data", std::move(data)}};
}

Json DeploymentJSON(const std::string& name, const std::string& app) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", name}, {"namespace", kErrorsNamespace}}},
          {"spec",
           {{"selector", {{"matchLabels", {{"app", app}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", app}}}}},
              {"spec", {{"containers", {{{"name", "c"}, {"image", "registry.example/c:1"}}}}}}}}}}};
}

// One side's part of the sequence; everything it saw goes into `record`
// under a label of the step.
class Sequence {
 public:
  Sequence(FidelitySide& side, Json& record) : side_(side), record_(record) {}

  void Errors();
  void ApplyManifest(const std::string& mode, const std::string& path, const std::vector<Json>& docs);
  void OperatorObjects(const std::vector<Json>& desired);

 private:
  Answer Send(const std::string& label, const std::string& method, const std::string& path, const Json& body = nullptr,
              const kube::Query& query = {}) {
    Answer a = side_.Send(method, path, body, query);
    record_[label] = Record(a);
    return a;
  }
  template <typename F>
  Answer UpdateLive(const std::string& path, F change, Json& sent);
  void RecordStored(const std::string& prefix, const std::vector<Json>& docs);
  void WaitEstablished(const std::vector<Json>& docs);
  void DeleteAll(const std::vector<Json>& docs);

  FidelitySide& side_;
  Json& record_;
};

void Sequence::Errors() {
  const std::string ns = kErrorsNamespace;
  Send("errors/namespace create", "POST", ObjectPath("v1", "namespaces", ""), NamespaceJSON(ns));
  const std::string cms = ObjectPath("v1", "configmaps", ns);
  Answer created = Send("errors/configmap create", "POST", cms, ConfigMapJSON("cm", {{"a", "1"}}));
  Send("errors/already exists", "POST", cms, ConfigMapJSON("cm", {{"a", "1"}}));
  Json stale = created.body;
  stale["data"]["a"] = "2";
  Answer updated = Send("errors/configmap update", "PUT", cms + "/cm", stale);
  Send("errors/conflict (stale resourceVersion)", "PUT", cms + "/cm", stale);
  Json unconditional = updated.body;
  unconditional["metadata"].erase("resourceVersion");
  unconditional["data"]["a"] = "3";
  Send("errors/update without resourceVersion: ConfigMap", "PUT", cms + "/cm", unconditional);
  Send("errors/not found", "GET", cms + "/missing");
  Send("errors/invalid name", "POST", cms, ConfigMapJSON("Bad_Name", {{"a", "1"}}));
  Json unknown = ConfigMapJSON("strict", {{"a", "1"}});
  unknown["bogus"] = 1;
  unknown["metadata"]["colour"] = "red";
  Send("errors/unknown fields, Strict", "POST", cms, unknown, kube::Query().Set("fieldValidation", "Strict"));
  Send("errors/wrong JSON type: ConfigMap data", "POST", cms, ConfigMapJSON("wrongtype", 5));

  const std::string deployments = ObjectPath("apps/v1", "deployments", ns);
  Json wrong = DeploymentJSON("wrongtype", "a");
  wrong["spec"]["replicas"] = "three";
  Send("errors/wrong JSON type: Deployment replicas", "POST", deployments, wrong);
  Json incomplete = DeploymentJSON("incomplete", "a");
  incomplete["spec"].erase("selector");
  incomplete["spec"]["template"].erase("metadata");
  Send("errors/invalid Deployment (no selector, no labels)", "POST", deployments, incomplete);
  Answer dep = Send("errors/Deployment create", "POST", deployments, DeploymentJSON("dep", "a"));
  Json moved = dep.body;
  moved["spec"]["selector"]["matchLabels"]["app"] = "b";
  moved["spec"]["template"]["metadata"]["labels"]["app"] = "b";
  Send("errors/immutable: Deployment spec.selector", "PUT", deployments + "/dep", moved);

  const std::string services = ObjectPath("v1", "services", ns);
  Answer svc = Send("errors/Service create", "POST", services,
                    {{"apiVersion", "v1"},
                     {"kind", "Service"},
                     {"metadata", {{"name", "svc"}, {"namespace", ns}}},
                     {"spec", {{"selector", {{"app", "a"}}}, {"ports", {{{"port", 80}}}}}}});
  Json readdressed = svc.body;
  readdressed["spec"]["clusterIP"] = "192.0.2.99";
  readdressed["spec"]["clusterIPs"] = {"192.0.2.99"};
  Send("errors/immutable: Service spec.clusterIP", "PUT", services + "/svc", readdressed);

  Json frozen = ConfigMapJSON("frozen", {{"a", "1"}});
  frozen["immutable"] = true;
  Answer frozen_created = Send("errors/immutable ConfigMap create", "POST", cms, frozen);
  Json thawed = frozen_created.body;
  thawed["data"]["a"] = "2";
  Send("errors/immutable: ConfigMap data when immutable", "PUT", cms + "/frozen", thawed);

  const std::string pdbs = ObjectPath("policy/v1", "poddisruptionbudgets", ns);
  Answer pdb = Send("errors/PodDisruptionBudget create", "POST", pdbs,
                    {{"apiVersion", "policy/v1"},
                     {"kind", "PodDisruptionBudget"},
                     {"metadata", {{"name", "pdb"}, {"namespace", ns}}},
                     {"spec", {{"minAvailable", 1}, {"selector", {{"matchLabels", {{"app", "a"}}}}}}}});
  Json pdb_unconditional = pdb.body;
  pdb_unconditional["metadata"].erase("resourceVersion");
  pdb_unconditional["spec"]["minAvailable"] = 2;
  Send("errors/update without resourceVersion: PodDisruptionBudget", "PUT", pdbs + "/pdb", pdb_unconditional);

  const std::string vwcs = ObjectPath("admissionregistration.k8s.io/v1", "validatingwebhookconfigurations", "");
  Answer vwc = Send("errors/ValidatingWebhookConfiguration create", "POST", vwcs,
                    {{"apiVersion", "admissionregistration.k8s.io/v1"},
                     {"kind", "ValidatingWebhookConfiguration"},
                     {"metadata", {{"name", "fidelity-empty"}}}});
  Json vwc_unconditional = vwc.body;
  vwc_unconditional["metadata"].erase("resourceVersion");
  vwc_unconditional["metadata"]["labels"] = {{"step", "updated"}};
  Send("errors/update without resourceVersion: ValidatingWebhookConfiguration", "PUT", vwcs + "/fidelity-empty",
       vwc_unconditional);
  Send("errors/ValidatingWebhookConfiguration delete", "DELETE", vwcs + "/fidelity-empty");

  Send("errors/PodSecurityPolicy create (not served)", "POST",
       ObjectPath("policy/v1beta1", "podsecuritypolicies", ""),
       {{"apiVersion", "policy/v1beta1"}, {"kind", "PodSecurityPolicy"}, {"metadata", {{"name", "psp"}}}});
}

void Sequence::RecordStored(const std::string& prefix, const std::vector<Json>& docs) {
  for (const Json& doc : docs) {
    std::string path = PathOf(doc);
    if (path.empty()) continue;
    record_[prefix + Label(doc)] = Record(side_.Get(path));
  }
}

// Waits until every definition of `docs` that exists is Established (the
// real server's names controller writes that, and its accepted names, a
// moment after the create).
void Sequence::WaitEstablished(const std::vector<Json>& docs) {
  for (const Json& doc : docs) {
    if (doc.value("kind", "") != "CustomResourceDefinition") continue;
    const std::string path = PathOf(doc);
    bool established = kubesim::testing::Eventually(
        [&] {
          Answer a = side_.Get(path);
          if (a.code == 404) return true;
          for (const Json& c : a.body.value("status", Json::object()).value("conditions", Json::array())) {
            if (c.value("type", "") == "Established" && c.value("status", "") == "True") return true;
          }
          return false;
        },
        60s, 20ms);
    EXPECT_TRUE(established) << side_.name() << ": " << path << " is not Established";
    // Established is not yet served: a definition deleted before the
    // server's storage of its resources is ready can stay Terminating for
    // long (the server's finalizer backs off on "storage is (re)initializing"),
    // so the resources' list must answer first.
    const Json& names = doc["spec"].value("names", Json::object());
    for (const Json& v : doc["spec"].value("versions", Json::array())) {
      if (!v.value("served", false)) continue;
      const std::string list = "/apis/" + doc["spec"].value("group", "") + "/" + v.value("name", "") + "/" +
                               names.value("plural", "") + "?resourceVersion=0&limit=1";
      bool served = kubesim::testing::Eventually([&] { return side_.Get(list).code == 200; }, 60s, 20ms);
      EXPECT_TRUE(served) << side_.name() << ": " << list << " is not served";
    }
  }
}

// Deletes every object of `docs` (webhook configurations first, the
// namespace last) and waits until each is gone.
void Sequence::DeleteAll(const std::vector<Json>& docs) {
  for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
    std::string path = PathOf(*it);
    if (!path.empty()) side_.Send("DELETE", path);
  }
  for (const Json& doc : docs) {
    const std::string path = PathOf(doc);
    if (path.empty()) continue;
    bool gone = kubesim::testing::Eventually([&] { return side_.Get(path).code == 404; }, 120s, 20ms);
    EXPECT_TRUE(gone) << side_.name() << ": " << path << " is still there";
  }
}

void Sequence::ApplyManifest(const std::string& mode, const std::string& path, const std::vector<Json>& docs) {
  std::vector<std::string> args = {"apply", "-f", path};
  if (mode == "server-side apply") args.insert(args.begin() + 1, "--server-side");
  for (int round = 1; round <= 2; ++round) {
    const std::string tag = (mode == "server-side apply" ? "ssa" : "csa") + std::to_string(round);
    KubectlRun run = side_.Kubectl(args, tag);
    record_["manifest/" + mode + " #" + std::to_string(round) + "/kubectl"] = {
        {"exit", run.code}, {"stdout", run.out}, {"stderr", run.err}};
  }
  WaitEstablished(docs);
  RecordStored("manifest/" + mode + "/stored/", docs);
  DeleteAll(docs);
}

// PUTs `change(live)` until no controller's write comes in between: on a
// conflict the live object is read again (the real cluster's controllers
// write the status of quotas and disruption budgets, the webhook stand-in
// the certificate Secret and the webhooks' caBundle, at their own times).
// The last answer, and in `sent` what was sent with it.
template <typename F>
Answer Sequence::UpdateLive(const std::string& path, F change, Json& sent) {
  Answer a;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Answer live = side_.Get(path);
    sent = change(live.body);
    a = side_.Send("PUT", path, sent);
    if (a.code != 409) break;
  }
  return a;
}

void Sequence::OperatorObjects(const std::vector<Json>& desired) {
  for (const Json& obj : desired) {
    const std::string label = Label(obj);
    Answer created = Send("operator/create/" + label, "POST", PathOf(obj, true), obj);
    if (created.code != 201) continue;
    // A definition's status is written once more when it is established.
    WaitEstablished({obj});
    Json sent;
    Answer updated = UpdateLive(
        PathOf(obj),
        [&](const Json& live) {
          Json changed = obj;
          changed["metadata"]["labels"]["fidelity.policy-warden/step"] = "updated";
          changed["metadata"]["resourceVersion"] = live["metadata"].value("resourceVersion", "");
          // What controllers annotated stays, as an operator's update of
          // the live object keeps it: a Deployment's annotations move its
          // generation on, and the deployment controller adds its revision
          // at a time of its own.
          const Json annotations = live["metadata"].value("annotations", Json::object());
          for (const auto& [key, value] : annotations.items()) {
            if (!changed["metadata"].contains("annotations") || !changed["metadata"]["annotations"].contains(key)) {
              changed["metadata"]["annotations"][key] = value;
            }
          }
          return changed;
        },
        sent);
    record_["operator/update/" + label] = Record(updated);
    Answer same = UpdateLive(PathOf(obj), [](const Json& live) { return live; }, sent);
    record_["operator/no-op update/" + label] = Record(same);
    record_["operator/no-op update keeps resourceVersion/" + label] =
        same.body["metadata"].value("resourceVersion", "") == sent["metadata"].value("resourceVersion", "");
  }
  RecordStored("operator/stored/", desired);
  DeleteAll(desired);
}

// Runs the whole sequence on one side.
Json RunSequence(FidelitySide& side, const std::string& manifest, const std::vector<Json>& manifest_docs,
                 const std::vector<Json>& desired) {
  Json record = Json::object();
  Sequence seq(side, record);
  seq.Errors();
  if (!manifest.empty()) {
    seq.ApplyManifest("client-side apply", manifest, manifest_docs);
    seq.ApplyManifest("server-side apply", manifest, manifest_docs);
  }
  seq.OperatorObjects(desired);
  return record;
}

std::string TestDir() {
  std::string tmpl = ::testing::TempDir() + "/pw-fidelity-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : "";
}

TEST(RealFidelityTest, KubesimAnswersAndStoresAsTheRealServer) {
  const char* kubeconfig = std::getenv("KUBECONFIG");
  ASSERT_TRUE(kubeconfig != nullptr && *kubeconfig != '\0')
      << "this test runs inside scripts/real-cluster.sh run --, which sets KUBECONFIG";
  const auto started = std::chrono::steady_clock::now();
  const std::string dir = TestDir();
  ASSERT_FALSE(dir.empty());

  kubesim::Options options;
  options.version = "v1.36.3";
  options.threads = 64;
  options.namespace_termination = 200ms;
  options.kubeconfig_path = dir + "/kubesim.kubeconfig";
  kubesim::Simulator sim(options);
  ASSERT_TRUE(sim.Start().ok());

  auto kubesim_side = FidelitySide::Open("kubesim", options.kubeconfig_path, dir + "/kubesim");
  ASSERT_TRUE(kubesim_side.ok()) << kubesim_side.error().message();
  auto real_side = FidelitySide::Open("real", kubeconfig, dir + "/real");
  ASSERT_TRUE(real_side.ok()) << real_side.error().message();

  std::string manifest = ManifestPath();
  ASSERT_FALSE(manifest.empty()) << "cannot find " << kManifest;
  std::vector<Json> manifest_docs;
  if (KubectlBinary().empty()) {
    std::cout << "[ SKIPPED  ] the manifest part: kubectl is not installed\n";
    manifest.clear();
  } else {
    auto docs = warden::assets::DecodeManifestText(ReadText(manifest));
    ASSERT_TRUE(docs.ok()) << docs.error().message();
    manifest_docs = ToJSON(*docs);
  }
  // The objects the operator writes: the manifest set built and tuned with
  // the default tuning for this server version (no owner reference: an owner
  // that exists on neither server would have the real garbage collector
  // remove them).
  const warden::dynamicconfig::Config tuning = warden::dynamicconfig::DefaultConfig("");
  auto desired =
      warden::controllers::buildResources(warden::controllers::testsupport::TestScheme(), &tuning, "v1.36.3", {});
  ASSERT_TRUE(desired.ok()) << desired.error().message();

  Json sim_record = RunSequence(**kubesim_side, manifest, manifest_docs, ToJSON(*desired));
  Json real_record = RunSequence(**real_side, manifest, manifest_docs, ToJSON(*desired));
  std::ofstream(dir + "/kubesim.json") << sim_record.dump(2);
  std::ofstream(dir + "/real.json") << real_record.dump(2);

  std::vector<Difference> diffs = Compare(sim_record, real_record);
  std::cout << diffs.size() << " differences (records in " << dir << "):\n" << DifferenceTable(diffs, kKnown);
  size_t unexplained = 0;
  for (const Difference& d : diffs) {
    if (FindKnown(kKnown, d.path) != nullptr) continue;
    ++unexplained;
    ADD_FAILURE() << "unexplained difference at " << d.path << "\n  kubesim: " << d.kubesim
                  << "\n  real:    " << d.real;
  }
  // The records stay for a look when something is unexplained.
  if (unexplained == 0 && !HasFailure()) std::filesystem::remove_all(dir);
  std::cout << "fidelity comparison took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  sim.Stop();
}

}  // namespace
}  // namespace systest
