// Fidelity: the real kubectl against kubesim, over plain HTTP and over HTTPS
// with a bearer token and with a client certificate. Skipped where kubectl
// is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::Eventually;

// Goes unquoted into the shell command that Kubectl builds, so the path must not hold spaces or
// shell characters.
constexpr const char* kKubectl = "/usr/bin/kubectl";
// The published Gatekeeper manifest, relative to the repository root.
constexpr const char* kManifest = "testdata/gatekeeper/gatekeeper-v3.19.1.yaml";

// The transport each test is repeated over. SetUp turns TLS on for both HTTPS modes and sets an
// administrator token just for kHTTPSToken.
enum class Mode { kHTTP, kHTTPSToken, kHTTPSClientCert };

// The token of the service account team/viewer, whose requests RBAC checks.
constexpr const char* kViewerToken = "viewer-token";

// These names end up in the test names, where gtest accepts letters, digits and underscores; a new
// mode needs a name of that form here.
std::string ModeName(Mode m) {
  switch (m) {
    case Mode::kHTTP:
      return "HTTP";
    case Mode::kHTTPSToken:
      return "HTTPSToken";
    case Mode::kHTTPSClientCert:
      return "HTTPSClientCert";
  }
  return "?";
}

// A file that does not exist reads as an empty string, which lets the watch test poll for output
// before kubectl has written any.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wraps `s` in single quotes, inside which the shell changes nothing. A single quote cannot appear
// there, so it closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Counts lines that contain `needle`, not occurrences: two hits on one line add 1. As this is a
// substring match, a needle has to be long enough not to turn up inside another name.
size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The Gatekeeper manifest: beside the repository, found from the working
// directory (the repository root when tests run) or from this file's path.
std::string ManifestPath() {
  if (std::filesystem::exists(kManifest)) return kManifest;
  // Three steps up: from tools/kubesim/kubectl_test.cc to tools/kubesim, to tools, to the root.
  std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::filesystem::path p = root / kManifest;
  return std::filesystem::exists(p) ? p.string() : "";
}

struct KubectlRun {
  // Stays -1 when the shell did not exit normally; 124 means that timeout cut kubectl off.
  int code = -1;
  std::string out;
  std::string err;
};

// Gives each test its own directory and its own simulator, so objects, kubectl's cache and output
// files do not carry over. Tests act from two sides: Kubectl goes through the server as a user
// would, while sim_ is called in this process, for setup and for changes made behind kubectl's
// back.
class KubectlTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (::access(kKubectl, X_OK) != 0) {
      GTEST_SKIP() << "kubectl is not installed at " << kKubectl << "; the kubectl fidelity tests need it";
    }
    std::string tmpl = ::testing::TempDir() + "/kubesim-kubectl-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer ending in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    Options o;
    o.tls = GetParam() != Mode::kHTTP;
    if (GetParam() == Mode::kHTTPSToken) o.token = "kubectl-test-token";
    o.service_account_tokens[kViewerToken] = "team/viewer";
    o.kubeconfig_path = dir_ + "/kubeconfig";
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->Start().ok());
  }

  // gtest calls this even when SetUp skipped or failed part way, so the simulator and the
  // directory may not exist. The simulator stops first, while its directory is still there.
  void TearDown() override {
    if (sim_) sim_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs kubectl with `args`, a private HOME and cache directory and the
  // simulator's kubeconfig (or `kubeconfig`), waiting at most `seconds`.
  KubectlRun Kubectl(const std::vector<std::string>& args, int seconds = 60, const std::string& tag = "run",
                     const std::string& kubeconfig = "") {
    // Output files are named by `tag`, so a run that overlaps another needs its own tag, as the
    // watch test has; otherwise the two would overwrite each other's output.
    std::string out = dir_ + "/" + tag + ".out";
    std::string err = dir_ + "/" + tag + ".err";
    std::string config = kubeconfig.empty() ? dir_ + "/kubeconfig" : kubeconfig;
    // The private cache directory keeps kubectl from reusing discovery data it saved for another
    // simulator on the same address. timeout bounds a hanging kubectl, so the test fails instead
    // of blocking.
    std::string cmd = "HOME=" + ShellQuote(dir_) + " KUBECONFIG=" + ShellQuote(config) + " timeout " +
                      std::to_string(seconds) + " " + kKubectl + " --kubeconfig=" + ShellQuote(config) +
                      " --cache-dir=" + ShellQuote(dir_ + "/cache");
    // Quoting keeps selectors such as app in (web,db) and !app as single arguments, which the
    // shell would otherwise split or interpret.
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    cmd += " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    int status = std::system(cmd.c_str());
    KubectlRun r;
    // std::system returns a wait status, not the exit code, so kubectl's exit 1 has to be unpacked
    // first.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // kubectl is given the path.
    std::ofstream(path) << text;
    return path;
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return; a failure is
  // recorded, but the calling test runs on. An empty `labels` leaves the field out altogether.
  void CreateConfigMap(const std::string& ns, const std::string& name, const Json& labels) {
    Json cm = {{"metadata", {{"name", name}, {"namespace", ns}}}, {"data", {{"k", "v"}}}};
    if (!labels.empty()) cm["metadata"]["labels"] = labels;
    auto r = sim_->Create({"", "v1", "configmaps"}, cm);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::string dir_;
  std::unique_ptr<Simulator> sim_;
};

TEST_P(KubectlTest, VersionAndDiscovery) {
  KubectlRun v = Kubectl({"version", "-o", "json"});
  ASSERT_EQ(v.code, 0) << v.err;
  Json j = Json::parse(v.out, nullptr, false);
  EXPECT_EQ(j["serverVersion"]["gitVersion"], "v1.27.3") << v.out;

  KubectlRun r = Kubectl({"api-resources", "-o", "name"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"configmaps", "namespaces", "endpoints", "deployments.apps",
                           "customresourcedefinitions.apiextensions.k8s.io", "leases.coordination.k8s.io",
                           "validatingwebhookconfigurations.admissionregistration.k8s.io",
                           "poddisruptionbudgets.policy", "clusterroles.rbac.authorization.k8s.io"}) {
    EXPECT_EQ(CountLines(r.out, std::string(name)), 1u) << name << "\n" << r.out;
  }
  // PodSecurityPolicy no longer exists in the Kubernetes version reported above.
  EXPECT_EQ(CountLines(r.out, "podsecuritypolicies"), 0u);
}

// The four ConfigMaps cover app=web, app=db and no label, with app=web in two namespaces, so each
// selector in the table picks out a different set.
TEST_P(KubectlTest, GetAndListWithSelectors) {
  CreateConfigMap("default", "a1", {{"app", "web"}});
  CreateConfigMap("default", "a2", {{"app", "db"}});
  CreateConfigMap("default", "a3", Json::object());
  CreateConfigMap("kube-system", "b1", {{"app", "web"}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Output is compared whole, so the order counts too: by namespace, then by name. app!=web alone
  // would also match a3, since a missing label is not equal to web; the added app requires the
  // label and leaves a2.
  const Case cases[] = {
      {{"get", "configmaps", "-n", "default", "-l", "app=web", "-o", "name"}, "configmap/a1\n"},
      {{"get", "cm", "-A", "-l", "app in (web,db)", "-o", "name"}, "configmap/a1\nconfigmap/a2\nconfigmap/b1\n"},
      {{"get", "cm", "-n", "default", "-l", "!app", "-o", "name"}, "configmap/a3\n"},
      {{"get", "cm", "-n", "default", "-l", "app!=web,app", "-o", "name"}, "configmap/a2\n"},
      {{"get", "cm", "-A", "--field-selector", "metadata.namespace=kube-system", "-o", "name"}, "configmap/b1\n"},
      {{"get", "cm", "a2", "-n", "default", "-o", "jsonpath={.metadata.labels.app}"}, "db"},
      {{"get", "namespaces", "-o", "name"},
       "namespace/default\nnamespace/kube-node-lease\nnamespace/kube-public\nnamespace/kube-system\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    KubectlRun r = Kubectl(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Printed for people, with the columns the server defines.
  KubectlRun table = Kubectl({"get", "namespaces"});
  EXPECT_EQ(table.code, 0) << table.err;
  std::istringstream lines(table.out);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  std::istringstream header_words(header), first_words(first);
  // Splitting on white space ignores the column widths. The age changes with time, so it is
  // counted as a third word but not compared.
  std::vector<std::string> hw{std::istream_iterator<std::string>(header_words), {}};
  std::vector<std::string> fw{std::istream_iterator<std::string>(first_words), {}};
  EXPECT_EQ(hw, (std::vector<std::string>{"NAME", "STATUS", "AGE"}));
  ASSERT_EQ(fw.size(), 3u);
  EXPECT_EQ(fw[0], "default");
  EXPECT_EQ(fw[1], "Active");

  // An empty list is a success with a notice on stderr, while a missing named object exits with 1.
  KubectlRun none = Kubectl({"get", "cm", "-n", "default", "-l", "app=nothing"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err, "No resources found in default namespace.\n");
  KubectlRun missing = Kubectl({"get", "cm", "zz", "-n", "default"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error from server (NotFound): configmaps \"zz\" not found\n");
}

TEST_P(KubectlTest, ApplyGatekeeperManifestAndACustomResource) {
  std::string manifest = ManifestPath();
  ASSERT_FALSE(manifest.empty()) << "cannot find " << kManifest;
  KubectlRun first = Kubectl({"apply", "-f", manifest});
  ASSERT_EQ(first.code, 0) << first.err;
  // The leading space ties the match to kubectl's result word, not to a name. Of the 28 objects,
  // 14 are custom resource definitions.
  EXPECT_EQ(CountLines(first.out, " created"), 28u) << first.out;
  EXPECT_EQ(CountLines(first.out, "customresourcedefinition.apiextensions.k8s.io/"), 14u);
  EXPECT_EQ(CountLines(first.out, "validatingwebhookconfiguration.admissionregistration.k8s.io/"
                                  "gatekeeper-validating-webhook-configuration created"),
            1u);

  KubectlRun crds = Kubectl({"get", "crd", "-o", "name"});
  ASSERT_EQ(crds.code, 0) << crds.err;
  EXPECT_EQ(CountLines(crds.out, ".gatekeeper.sh"), 14u);

  KubectlRun again = Kubectl({"apply", "-f", manifest});
  ASSERT_EQ(again.code, 0) << again.err;
  // Nothing may be created by a repeated apply. Just the namespace is held to "unchanged"; other
  // objects may be reported as configured without failing the test.
  EXPECT_EQ(CountLines(again.out, " created"), 0u) << again.out;
  EXPECT_EQ(CountLines(again.out, "namespace/gatekeeper-system unchanged"), 1u) << again.out;

  // Depends on the manifest applied above, which brings both the definition of this kind and the
  // namespace it goes into.
  std::string config = WriteFile("config.yaml", R"(apiVersion: config.gatekeeper.sh/v1alpha1
kind: Config
metadata:
  name: config
  namespace: gatekeeper-system
spec:
  match:
  - excludedNamespaces: ["kube-system"]
    processes: ["*"]
)");
  KubectlRun cr = Kubectl({"apply", "-f", config});
  ASSERT_EQ(cr.code, 0) << cr.err;
  EXPECT_EQ(cr.out, "config.config.gatekeeper.sh/config created\n");
  KubectlRun got = Kubectl({"get", "configs.config.gatekeeper.sh", "config", "-n", "gatekeeper-system", "-o",
                     "jsonpath={.spec.match[0].excludedNamespaces[0]}"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "kube-system");
  // Here unchanged means that kubectl worked out an empty patch from the file, its last applied
  // annotation and the live object.
  KubectlRun unchanged = Kubectl({"apply", "-f", config});
  EXPECT_EQ(unchanged.out, "config.config.gatekeeper.sh/config unchanged\n");

  KubectlRun deleted = Kubectl({"delete", "-f", config});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "config.config.gatekeeper.sh \"config\" deleted\n");
}

// kubectl runs in a thread because a watch does not return by itself. The main thread makes one
// create, one update and one delete, and each is expected to print the name once.
TEST_P(KubectlTest, WatchReceivesLaterChanges) {
  KubectlRun watch;
  std::thread t([&] { watch = Kubectl({"get", "configmaps", "-n", "default", "-w", "-o", "name"}, 30, "watch"); });
  // Waits for the watch request itself. Changes made earlier could fall before kubectl's initial
  // list, where an object already deleted leaves no trace, and the count of three would be off.
  bool watching = Eventually([&] { return sim_->control().RequestCount("watch", "configmaps") >= 1; },
                             std::chrono::seconds(20));
  EXPECT_TRUE(watching);
  if (watching) {
    CreateConfigMap("default", "w1", {{"step", "1"}});
    auto got = sim_->Get({"", "v1", "configmaps"}, "default", "w1");
    ASSERT_TRUE(got.ok());
    Json changed = *got;
    changed["data"]["k"] = "changed";
    ASSERT_TRUE(sim_->Update({"", "v1", "configmaps"}, changed).ok());
    ASSERT_TRUE(sim_->Delete({"", "v1", "configmaps"}, "default", "w1").ok());
    EXPECT_TRUE(Eventually([&] { return CountLines(ReadFile(dir_ + "/watch.out"), "configmap/w1") >= 3; },
                           std::chrono::seconds(20)));
  }
  // Ends the watch from the server's side, so kubectl can exit before its 30 second limit and join
  // does not wait that long. The thread writes `watch`, so it is read after join.
  sim_->CloseAllWatches();
  t.join();
  EXPECT_EQ(watch.out, "configmap/w1\nconfigmap/w1\nconfigmap/w1\n");
}

TEST_P(KubectlTest, DeleteAndConflictingReplace) {
  CreateConfigMap("default", "r1", Json::object());
  KubectlRun get = Kubectl({"get", "configmap", "r1", "-n", "default", "-o", "json"});
  ASSERT_EQ(get.code, 0) << get.err;
  // The saved JSON contains the resourceVersion of this moment. The update below moves the object
  // past it, which is what turns the later replace into a conflict.
  std::string file = WriteFile("r1.json", get.out);

  auto current = sim_->Get({"", "v1", "configmaps"}, "default", "r1");
  ASSERT_TRUE(current.ok());
  Json changed = *current;
  changed["data"]["k"] = "changed elsewhere";
  ASSERT_TRUE(sim_->Update({"", "v1", "configmaps"}, changed).ok());

  KubectlRun replace = Kubectl({"replace", "-f", file});
  EXPECT_EQ(replace.code, 1);
  EXPECT_EQ(replace.err, "Error from server (Conflict): error when replacing \"" + file +
                             "\": Operation cannot be fulfilled on configmaps \"r1\": the object has been modified; "
                             "please apply your changes to the latest version and try again\n");

  KubectlRun del = Kubectl({"delete", "configmap", "r1", "-n", "default"});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "configmap \"r1\" deleted\n");
  KubectlRun gone = Kubectl({"get", "configmap", "r1", "-n", "default"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "Error from server (NotFound): configmaps \"r1\" not found\n");
}

// Gives team/viewer a Role in one namespace and checks both sides of it: what the rules grant, and
// the exact refusals for another namespace, another verb and a role that reaches further than its
// creator.
TEST_P(KubectlTest, ServiceAccountAnswersFromRBAC) {
  if (GetParam() == Mode::kHTTP) {
    GTEST_SKIP() << "kubectl sends credentials only over HTTPS; over plain HTTP it is anonymous (all-powerful here)";
  }
  for (const char* ns : {"team", "other"}) {
    ASSERT_TRUE(sim_->Create({"", "v1", "namespaces"}, {{"metadata", {{"name", ns}}}}).ok());
  }
  CreateConfigMap("team", "c1", Json::object());
  CreateConfigMap("other", "c2", Json::object());
  // The right to create roles is there for the last case: without it, that request would be
  // refused for lacking the verb, and the rule against granting more than one holds would go
  // untested.
  ASSERT_TRUE(sim_->Create({"rbac.authorization.k8s.io", "v1", "roles"},
                           Json::parse(R"({"metadata":{"name":"viewer","namespace":"team"},"rules":[
                             {"apiGroups":[""],"resources":["configmaps"],"verbs":["get","list"]},
                             {"apiGroups":["rbac.authorization.k8s.io"],"resources":["roles"],"verbs":["create"]}]})"))
                  .ok());
  ASSERT_TRUE(sim_->Create({"rbac.authorization.k8s.io", "v1", "rolebindings"},
                           Json::parse(R"({"metadata":{"name":"viewer","namespace":"team"},
                             "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"viewer"},
                             "subjects":[{"kind":"ServiceAccount","name":"viewer","namespace":"team"}]})"))
                  .ok());
  // The viewer needs a separate file, since the default kubeconfig serves the all-powerful runs of
  // the other tests.
  std::string config = dir_ + "/viewer-kubeconfig";
  ASSERT_FALSE(sim_->WriteKubeconfigTo(config, kViewerToken));
  const std::string who = "User \"system:serviceaccount:team:viewer\"";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // A refused list names no object, whereas a refused get or delete quotes its name. can-i answers
  // no with exit code 1 and nothing on stderr, because a denial is its result, not a failed
  // request. The role wider is refused because viewer holds get on configmaps but not on secrets.
  const Case cases[] = {
      {{"get", "cm", "-n", "team", "-o", "name"}, 0, "configmap/c1\n", ""},
      {{"get", "cm", "-n", "other", "-o", "name"}, 1, "",
       "Error from server (Forbidden): configmaps is forbidden: " + who +
           " cannot list resource \"configmaps\" in API group \"\" in the namespace \"other\"\n"},
      {{"get", "cm", "c2", "-n", "other", "-o", "name"}, 1, "",
       "Error from server (Forbidden): configmaps \"c2\" is forbidden: " + who +
           " cannot get resource \"configmaps\" in API group \"\" in the namespace \"other\"\n"},
      {{"delete", "cm", "c1", "-n", "team"}, 1, "",
       "Error from server (Forbidden): configmaps \"c1\" is forbidden: " + who +
           " cannot delete resource \"configmaps\" in API group \"\" in the namespace \"team\"\n"},
      {{"auth", "can-i", "list", "configmaps", "-n", "team"}, 0, "yes\n", ""},
      {{"auth", "can-i", "delete", "configmaps", "-n", "team"}, 1, "no\n", ""},
      {{"create", "role", "wider", "--verb=get", "--resource=secrets", "-n", "team"}, 1, "",
       "Error from server (Forbidden): roles.rbac.authorization.k8s.io \"wider\" is forbidden: user "
       "\"system:serviceaccount:team:viewer\" (groups=[\"system:serviceaccounts\" \"system:serviceaccounts:team\" "
       "\"system:authenticated\"]) is attempting to grant RBAC permissions not currently held:\n"
       "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"get\"]}\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    KubectlRun r = Kubectl(c.args, 60, "viewer", config);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// kubectl explain reads /openapi/v3: a built-in kind's fields (through
// references to other types, and recursively through types that refer to
// themselves) and a custom resource's, from its definition's schema.
TEST_P(KubectlTest, ExplainBuiltInAndCustomKinds) {
  // The schema exercises what explain prints: size is listed as required and appears with
  // -required-, while the array of strings in colors appears as <[]string>.
  Json crd = Json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"widgets","kind":"Widget"},
      "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{"type":"object",
        "properties":{"spec":{"type":"object","required":["size"],"properties":{
          "size":{"type":"integer","description":"How big the widget is."},
          "colors":{"type":"array","items":{"type":"string"}}}}}}}}]}})");
  auto created = sim_->Create({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, crd);
  ASSERT_TRUE(created.ok()) << created.error().message();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each found in the output
  };
  // The crd cases reach JSONSchemaProps, whose properties refer back to the same type, so a
  // recursive listing has to stop at the reference instead of expanding it for ever. The widget
  // schema does not declare metadata, so widgets.metadata.name checks that the server's document
  // supplies it for custom kinds.
  const Case cases[] = {
      {{"explain", "deployments"}, {"GROUP:      apps", "KIND:       Deployment", "spec\t<DeploymentSpec>"}},
      {{"explain", "deployment.spec.replicas"}, {"FIELD: replicas <integer>"}},
      {{"explain", "deployment.spec.template.spec.containers"},
       {"FIELD: containers <[]Container>", "image\t<string>", "name\t<string> -required-"}},
      {{"explain", "pods.spec", "--recursive"}, {"FIELD: spec <PodSpec>", "  containers\t<[]Container> -required-"}},
      {{"explain", "crd.spec.versions.schema"},
       {"KIND:       CustomResourceDefinition", "FIELD: schema <CustomResourceValidation>",
        "openAPIV3Schema\t<JSONSchemaProps>"}},
      {{"explain", "crd.spec", "--recursive"}, {"      properties\t<map[string]JSONSchemaProps>"}},
      {{"explain", "widgets.spec"},
       {"GROUP:      example.com", "FIELD: spec <Object>", "size\t<integer> -required-", "colors\t<[]string>"}},
      {{"explain", "widget.spec.size"}, {"FIELD: size <integer>", "How big the widget is."}},
      {{"explain", "widgets.metadata.name"}, {"FIELD: name <string>"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    KubectlRun r = Kubectl(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Asks for at least one match, because a recursive listing can show the same field in several
    // places.
    for (const auto& line : c.lines) EXPECT_GE(CountLines(r.out, line), 1u) << line << "\n" << r.out;
  }
  // The message has no "from server" in it: kubectl itself finds the field missing in the schema
  // it fetched.
  KubectlRun missing = Kubectl({"explain", "widgets.spec.nothing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: field \"nothing\" does not exist\n");
}

// Runs the whole suite once per mode; the suffix from ModeName gives names such as
// Transports/KubectlTest.WatchReceivesLaterChanges/HTTP.
INSTANTIATE_TEST_SUITE_P(Transports, KubectlTest,
                         ::testing::Values(Mode::kHTTP, Mode::kHTTPSToken, Mode::kHTTPSClientCert),
                         [](const ::testing::TestParamInfo<Mode>& info) { return ModeName(info.param); });

}  // namespace
}  // namespace kubesim
