// policy-warden's start-up: the command line, and every outcome of the
// start-up sequence, run as the built executable against kubesim (exit
// status and records on standard error) and, for the failures that cannot
// be provoked from outside, in-process with seams.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ctrl/log.h"
#include "kube/client/direct_client.h"
#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/discovery/discovery_client.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "systest/operator_process.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/test_support.h"
#include "warden/startup.h"

namespace warden {
namespace {

using namespace controllers::testsupport;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// The directory depends only on the name and the process id, and create_directories accepts one
// that already exists. Calls with the same name therefore share a directory, and a file written
// there replaces the earlier one; the process id keeps test binaries that run at the same time
// apart.
std::string TempDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("pw-main-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The executable, run with a clean environment: no KUBECONFIG, no
// in-cluster variables, HOME pointing at an empty directory, plus the
// "NAME=value" entries of `extra_env`.
class Process : public systest::OperatorProcess {
 public:
  // Arguments after the defaults go to the child alone, so a test that needs a variable passes it
  // in `extra_env` instead of calling setenv in this process.
  explicit Process(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {})
      : OperatorProcess(PW_POLICY_WARDEN_BINARY, args, TempDir("home"), extra_env) {}
};

// A kubesim with the platform's namespaces and, when asked, its CRDs (all
// but the files named in `skip`).
struct Cluster {
  // Checks in here are EXPECT_*, because ASSERT_* returns from the enclosing function and cannot
  // be used in a constructor. A failure is recorded and the test goes on with the cluster as it
  // is.
  explicit Cluster(bool crds = true, const std::set<std::string>& skip = {}, kubesim::Options options = {}) {
    sim = std::make_unique<kubesim::Simulator>(std::move(options));
    EXPECT_FALSE(sim->Start());
    for (const char* ns : {"gatekeeper-system", "halden-system-zarn"}) {
      EXPECT_TRUE(sim->Create(kNamespaces, NamespaceJSON(ns)).ok());
    }
    // With `crds` false the namespaces exist but the platform's kinds are not served, which is how
    // a test provokes "no matches for kind" errors. `skip` does the same for single kinds.
    if (crds) CreatePlatformCRDs(*sim, skip);
    // The path is the same for each Cluster of this process, so a new Cluster overwrites the
    // kubeconfig of the one before it. Two clusters in use at once would need separate names.
    kubeconfig = TempDir("kubeconfig") + "/config";
    EXPECT_FALSE(sim->WriteKubeconfigTo(kubeconfig, ""));
  }
  void CreateConfigMap(const std::string& ns, const std::string& name) {
    auto r = sim->Create(kConfigMaps, {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                       {"metadata", {{"name", name}, {"namespace", ns}}}});
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  // A DetachConfig whose spec lists `extensions`, with the status entries
  // `entries` when they are not null.
  void CreateDetachConfig(const std::string& name, const std::vector<std::string>& extensions,
                          const kube::Json& entries = nullptr) {
    // Starts as an explicit array so that an empty `extensions` is stored as [] and not as null,
    // which is what a default Json would remain if nothing were pushed.
    kube::Json exts = kube::Json::array();
    for (const std::string& e : extensions) exts.push_back({{"name", e}});
    auto r = sim->Create(kDetachConfigs, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                          {"kind", "DetachConfig"},
                                          {"metadata", {{"name", name}}},
                                          {"spec", {{"extensions", exts}}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The status goes in with a second call, as Kubernetes keeps it behind a subresource of its
    // own. The update starts from the object Create returned, so it carries what the server filled
    // in. The ASSERT_* here leave this helper only, not the calling test.
    if (entries.is_null()) return;
    kube::Json with = *r;
    with["status"] = {{"extensionStatus", entries}};
    ASSERT_TRUE(sim->UpdateStatus(kDetachConfigs, with).ok());
  }
  // The policy is a JSON document held in a string field. It matches a single kind, Pod of the
  // core group, and MetricsWhenAsked relies on that when it expects one webhook rule.
  void CreatePolicy(const std::string& name) {
    auto r = sim->Create(kOpaPolicies, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                                        {"kind", "OpaPolicy"},
                                        {"metadata", {{"name", name}}},
                                        {"spec", {{"policy", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}})"}}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // The platform's Extension object with one owner (a namespace).
  void CreateExtension() { controllers::testsupport::CreateExtension(*sim); }
  // The stored "extensionStatus" of DetachConfig `name`, null when none.
  kube::Json Entries(const std::string& name) {
    // A missing object, a missing status and a missing list all give null, so a caller can poll
    // this and compare the result without checking first that the object exists.
    auto got = sim->Get(kDetachConfigs, "", name);
    if (!got.ok()) return nullptr;
    return got->value("status", kube::Json::object()).value("extensionStatus", kube::Json());
  }
  // Requests over HTTP that change something ("<verb> <resource>").
  std::vector<std::string> Writes() {
    // Whatever is not get, list or watch counts as a write, so an unforeseen verb shows up instead
    // of being missed. A key such as "create customresourcedefinitions" is split at its first
    // space. Objects the tests create directly on the simulator do not appear here, which lets a
    // test add policies and still expect an empty result.
    std::vector<std::string> out;
    for (const auto& [key, count] : sim->control().RequestCounts()) {
      const std::string verb = key.substr(0, key.find(' '));
      if (verb != "get" && verb != "list" && verb != "watch") out.push_back(key);
    }
    return out;
  }

  // Tests declare the Cluster before the Process that uses it. Locals are destroyed in reverse
  // order, so the Process goes first, while its API server still exists.
  std::unique_ptr<kubesim::Simulator> sim;
  std::string kubeconfig;
};

// The entry of a completed detach. One test stores it beforehand to imitate a restart after the
// detach, another waits for the operator to write exactly this value, so no further entries or
// fields may appear.
const kube::Json kSucceeded = kube::Json::array({{{"name", "policy-warden"}, {"status", "Succeeded"}}});

// Writes a kubeconfig naming `server`.
std::string KubeconfigFor(const std::string& server) {
  // Kept in a directory other than the Cluster's kubeconfig, so a test can hold both files at
  // once; a second call replaces the first file. The stream is a temporary, closed at the end of
  // its statement, so the file is complete before the path is returned.
  std::string path = TempDir("other") + "/config";
  std::ofstream(path) << "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                         "clusters:\n- name: c\n  cluster:\n    server: " << server << "\n"
                         "contexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                         "users:\n- name: u\n  user: {}\n";
  return path;
}

// ---- The command line ----

TEST(CommandLineTest, HelpAndMalformedArguments) {
  // `want_text` is searched for anywhere in standard error, so a case may give just the start or a
  // characteristic part. Flags are accepted with one dash or two, while the messages name them
  // with one: "--nope" is reported as "-nope".
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_text;
  } cases[] = {
      {{"-h"}, 0, "Usage of"},
      {{"--help"}, 0, "  -gatekeeper-image string\n    \tGatekeeper Image URL without tag/sha256.\n"},
      {{"--nope"}, 2, "flag provided but not defined: -nope\nUsage of"},
      {{"--log-level=verbose"}, 2, "invalid value \"verbose\" for flag -log-level: unrecognized level: \"verbose\"\n"},
      {{"--enable-leader-election=maybe"}, 2, "invalid boolean value \"maybe\" for -enable-leader-election"},
      {{"--kubeconfig"}, 2, "flag needs an argument: -kubeconfig"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    Process p(tc.args);
    // Waiting comes before reading standard error, so that the checks see the complete output of a
    // process that has ended.
    EXPECT_EQ(p.Wait(), tc.want_status);
    EXPECT_NE(p.Stderr().find(tc.want_text), std::string::npos) << p.Stderr();
    // These two checks run for each case: the flag descriptions are expected after an error as
    // well as after a request for help. They also pin the defaults, ":8080" for one address and
    // "0", switched off, for the other.
    EXPECT_NE(p.Stderr().find("  -metrics-addr string\n    \tThe address the metric endpoint binds to. (default \":8080\")"),
              std::string::npos);
    EXPECT_NE(p.Stderr().find("  -health-probe-bind-address string\n    \tThe address the health probe endpoint binds to "
                              "(GET /healthz, GET /readyz), as host:port or :port. \"0\" switches it off. (default \"0\")"),
              std::string::npos);
  }
}

TEST(CommandLineTest, FlagsAndEnvironment) {
  // The "levels" case also covers a value given as a separate argument and a level written in
  // upper case.
  struct Case {
    const char* name;
    const char* env;  // VORTANE_GATEKEEPER_IMAGE, null for unset
    std::vector<std::string> args;
    std::string want_image;
    kube::log::Level want_level;
  } cases[] = {
      {"neither", nullptr, {}, "", kube::log::Level::kInfo},
      {"environment", "registry.example/gatekeeper", {}, "registry.example/gatekeeper", kube::log::Level::kInfo},
      {"flag wins", "registry.example/gatekeeper", {"--gatekeeper-image=mirror.example/gk"}, "mirror.example/gk",
       kube::log::Level::kInfo},
      {"levels", nullptr, {"-log-level", "WARN"}, "", kube::log::Level::kWarn},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The variable is set before DefineFlags because the image flag takes its default from the
    // environment at that moment.
    if (tc.env) setenv(kGatekeeperImageEnv, tc.env, 1);
    else unsetenv(kGatekeeperImageEnv);
    kube::flags::FlagSet flags("policy-warden");
    Options o;
    DefineFlags(flags, &o);
    // Removed before Parse, which shows that parsing does not consult the environment, and that
    // nothing leaks into the next case. In "flag wins" the variable gives the default
    // registry.example/gatekeeper and Parse then replaces it with mirror.example/gk.
    unsetenv(kGatekeeperImageEnv);
    ASSERT_EQ(flags.Parse(tc.args).status, kube::flags::ParseStatus::kOk);
    EXPECT_EQ(o.gatekeeperImage, tc.want_image);
    EXPECT_EQ(o.logLevel, tc.want_level);
    EXPECT_EQ(o.metricsAddr, ":8080");
    EXPECT_FALSE(o.enableLeaderElection);
    EXPECT_EQ(o.kubeconfig, "");
  }
}

// The list has five kinds in four group versions, since OpaPolicy and DetachConfig share
// intents.zarn.halden.io/v1alpha1.
TEST(SharedSchemeTest, FourRegistrations) {
  auto scheme = SharedScheme();
  for (const kube::GroupVersionKind& gvk : std::vector<kube::GroupVersionKind>{
           {"apps", "v1", "Deployment"},
           {"intents.zarn.halden.io", "v1alpha1", "OpaPolicy"},
           {"intents.zarn.halden.io", "v1alpha1", "DetachConfig"},
           {"apiextensions.k8s.io", "v1", "CustomResourceDefinition"},
           {"clusters.zarn.halden.io", "v1alpha1", "ExtensionIntegration"}}) {
    EXPECT_TRUE(scheme->Recognizes(gvk)) << gvk.String();
  }
}

// ---- Failures of the executable ----

TEST(StartupFailureTest, NoKubeconfig) {
  // No --kubeconfig is passed, and the clean environment of Process leaves neither KUBECONFIG nor
  // in-cluster variables, so a developer's own configuration cannot make this test pass or fail.
  Process p({});
  EXPECT_EQ(p.Wait(), 1);
  kube::Json r = p.Record("unable to get kubeconfig");
  ASSERT_FALSE(r.is_null()) << p.Stderr();
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["error"], "invalid configuration: no configuration has been provided");
}

TEST(StartupFailureTest, ManagerCannotBeCreated) {
  Cluster c;
  // A port nothing listens on: taken from a server that is then stopped.
  std::string unreachable;
  {
    // The url is copied out inside the block. Leaving the block destroys the simulator and frees
    // its port, and only then does the second case connect to it.
    kubesim::Simulator gone{kubesim::Options{}};
    ASSERT_FALSE(gone.Start());
    unreachable = gone.url();
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_error_start;
  } cases[] = {
      {"leader election", {"--kubeconfig", c.kubeconfig, "--enable-leader-election"}, "LeaderElectionID must be configured"},
      {"unreachable server", {"--kubeconfig", KubeconfigFor(unreachable)}, "reading the server's API groups: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Process p(tc.args);
    EXPECT_EQ(p.Wait(), 1);
    kube::Json r = p.Record("unable to start manager");
    ASSERT_FALSE(r.is_null()) << p.Stderr();
    EXPECT_EQ(r["logger"], "setup");
    // rfind with position 0 is a prefix test. The end of the message depends on the system's
    // connection error in the second case, so only the start is compared.
    EXPECT_EQ(r["error"].get<std::string>().rfind(tc.want_error_start, 0), 0u) << r.dump();
    // The version is read after the manager is created, so the absence of this record shows that
    // start-up ended at the manager and did not go on.
    EXPECT_TRUE(p.Record("Kubernetes server version").is_null());
  }
}

// Forwards every request to kubesim except /version, which fails.
class VersionFailingProxy {
 public:
  // A single GET route handles all paths. That is enough here, because the operator only reads up
  // to the point where this test makes it fail: API group discovery has to pass through for the
  // manager to be created, and /version comes next.
  explicit VersionFailingProxy(int backend_port) : backend_port_(backend_port) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/version") {
        res.status = 500;
        // The body is a Status object such as a Kubernetes API server sends, so the client can
        // take its message; the test looks for "version is down" in the logged error.
        res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"version is down","reason":"InternalError","code":500})",
                        "application/json");
        return;
      }
      // A client for each request, because httplib runs handlers on several threads; they share
      // nothing but the port number, which does not change after construction.
      httplib::Client backend("127.0.0.1", backend_port_);
      std::string target = req.path;
      // The path in the request comes without its query, so the query is rebuilt from the parsed
      // parameters. Without it, a forwarded request would lose options such as a limit or a
      // selector.
      if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
      auto r = backend.Get(target.c_str());
      if (!r) {
        // No response from the simulator becomes a 502, which keeps a broken backend apart from
        // the deliberate 500 of /version.
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type").c_str());
    });
    // Bound here and not on the thread, so that port_ is set once the constructor returns and
    // url() can be used at once. The thread starts last, after the route and the port are in
    // place.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~VersionFailingProxy() {
    // The order matters: join waits for listen_after_bind to return, and stop is what makes it
    // return.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int backend_port_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

TEST(StartupFailureTest, ServerVersionCannotBeRead) {
  Cluster c;
  // Built after the Cluster, as it needs the simulator's port, and destroyed before it. The
  // operator gets the proxy's address in its kubeconfig and so does not talk to the simulator
  // directly.
  VersionFailingProxy proxy(c.sim->port());
  Process p({"--kubeconfig", KubeconfigFor(proxy.url())});
  EXPECT_EQ(p.Wait(), 1);
  kube::Json r = p.Record("unable to retrieve discovery client's server version");
  ASSERT_FALSE(r.is_null()) << p.Stderr();
  EXPECT_FALSE(r.contains("logger"));  // the root logger's record
  EXPECT_NE(r["error"].get<std::string>().find("version is down"), std::string::npos) << r.dump();
}

TEST(StartupFailureTest, DetachConfigKindNotServed) {
  Cluster c(/*crds=*/false);
  Process p({"--kubeconfig", c.kubeconfig});
  EXPECT_EQ(p.Wait(), 1);
  // The same text is expected twice: bare in the "list" record of the setup logger, and behind
  // "failed to list DetachConfig: " in the root logger's record that ends start-up.
  const std::string no_match = R"(no matches for kind "DetachConfig" in version "intents.zarn.halden.io/v1alpha1")";
  kube::Json list = p.Record("list");
  ASSERT_FALSE(list.is_null()) << p.Stderr();
  EXPECT_EQ(list["logger"], "setup");
  EXPECT_EQ(list["object"], "DetachConfig");
  EXPECT_EQ(list["error"], no_match);
  kube::Json r = p.Record("detecting DetachConfig");
  ASSERT_FALSE(r.is_null()) << p.Stderr();
  EXPECT_FALSE(r.contains("logger"));  // the root logger's record
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["error"], "failed to list DetachConfig: " + no_match);
  // These three checks fix where start-up ended: past the server version, before the first
  // controller was created, and so before the manager was started.
  EXPECT_FALSE(p.Record("Kubernetes server version").is_null());
  EXPECT_TRUE(p.Record("unable to create controller").is_null());
  EXPECT_TRUE(p.Record("starting manager").is_null());
}

TEST(StartupFailureTest, GatekeeperControllerCannotBeRegistered) {
  // Only the OpaPolicy definition is left out. DetachConfig is still served, so the start-up check
  // for it and the detach controller's registration succeed, and the failure falls on the
  // Gatekeeper controller.
  Cluster c(/*crds=*/true, {"intents.zarn.halden.io_opapolicies.yaml"});  // no OpaPolicy kind served
  Process p({"--kubeconfig", c.kubeconfig});
  EXPECT_EQ(p.Wait(), 1);
  kube::Json r = p.Record("unable to create controller");
  ASSERT_FALSE(r.is_null()) << p.Stderr();
  EXPECT_EQ(r["logger"], "setup");
  EXPECT_EQ(r["controller"], "gatekeeper-controller");
  EXPECT_NE(r["error"].get<std::string>().find(R"(no matches for kind "OpaPolicy")"), std::string::npos) << r.dump();
  EXPECT_FALSE(p.Record("Kubernetes server version").is_null());
  EXPECT_TRUE(p.Record("detecting DetachConfig").is_null());
}

// ---- A running operator ----

// True when the process holds a listening TCP socket.
bool Listens(pid_t pid) {
  // The kernel's tables list sockets of other processes too, so this works in two steps: collect
  // the inodes of listening sockets, then look for one among the descriptors of `pid`. A
  // descriptor of a socket is a link whose target reads, for example, "socket:[12345]", and the
  // inodes are stored in that form to be compared directly.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the line with the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      // The names before `inode` are there to step over columns; only the fourth, the state, and
      // the tenth, the inode, are used.
      std::string sl, local, remote, state, q, t, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> q >> t >> retr >> uid >> timeout >> inode;
      if (state == "0A") inodes.insert("socket:[" + inode + "]");
    }
  }
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may be closed between listing the directory and reading its link. The error
    // code makes such an entry count as no match instead of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && inodes.count(target.string())) return true;
  }
  return false;
}

// Reconcile requests seen so far, "namespace/name" each.
std::vector<std::string> Reconciles(Process& p) {
  // The request is logged as an object under the controller's name. OpaPolicy requests have no
  // namespace, so the result for one of them starts with the slash, as in "/deny-privileged".
  // Repeated reconciles appear repeatedly, which Count relies on.
  std::vector<std::string> out;
  for (const kube::Json& r : p.Records()) {
    if (r.value("msg", "") != "reconcile called") continue;
    const kube::Json& req = r["gatekeeper-controller"];
    out.push_back(req.value("namespace", "") + "/" + req.value("name", ""));
  }
  return out;
}

size_t Count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

TEST(RunningOperatorTest, ReconcilesOnWatchedEventsAndStopsOnSIGTERM) {
  Cluster c;
  // --metrics-addr is given on purpose: the check with Listens further down shows that this flag
  // is accepted but opens no port. The endpoint of MetricsWhenAsked is switched on by
  // --metrics-bind-address.
  Process p({"--kubeconfig", c.kubeconfig, "--log-level=debug", "--metrics-addr", ":9090"});
  ASSERT_TRUE(p.WaitRecord("starting manager")) << p.Stderr();
  kube::Json version = p.Record("Kubernetes server version");
  ASSERT_FALSE(version.is_null());
  EXPECT_EQ(version["version"], "v1.27.3");
  EXPECT_EQ(version["level"], "info");

  ASSERT_TRUE(c.sim->Create(kOpaPolicies, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"}, {"kind", "OpaPolicy"},
                                           {"metadata", {{"name", "deny-privileged"}}}}).ok());
  // Reconciles may repeat (a failing one is retried, and the status a
  // reconcile writes comes back as an event), so counts only grow.
  ASSERT_TRUE(Eventually([&] { return Count(Reconciles(p), "/deny-privileged") >= 1; })) << p.Stderr();

  // Created before the two ConfigMaps that do count, so that an event for it would have had time
  // to show up in the records by the time the loop below looks for the namespace "default".
  c.CreateConfigMap("default", "policy-settings");  // outside the cache's namespaces
  c.CreateConfigMap("halden-system-zarn", "policy-settings");
  // Both ConfigMaps lead to the same request, "/mock-opa-policy". Waiting for its first reconcile
  // before creating the second one matters, because a work queue merges equal requests that are
  // still pending.
  ASSERT_TRUE(Eventually([&] { return Count(Reconciles(p), "/mock-opa-policy") >= 1; })) << p.Stderr();
  c.CreateConfigMap("gatekeeper-system", "kvt-feature-flags");
  // A growing count alone could come from a retry. This record names the object whose event was
  // mapped to a request, and so ties a reconcile to a particular ConfigMap.
  auto mapped = [&](const std::string& ns, const std::string& name) {
    for (const kube::Json& r : p.Records()) {
      if (r.value("msg", "") == "resource triggered reconciliation" && r.value("name", "") == name &&
          r.value("namespace", "") == ns) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return mapped("gatekeeper-system", "kvt-feature-flags"); })) << p.Stderr();
  ASSERT_TRUE(Eventually([&] { return Count(Reconciles(p), "/mock-opa-policy") >= 2; })) << p.Stderr();
  EXPECT_TRUE(mapped("halden-system-zarn", "policy-settings"));
  for (const kube::Json& r : p.Records()) {
    EXPECT_NE(r.value("namespace", ""), "default") << r.dump();
  }
  // The records of a reconcile are the controller's.
  for (const kube::Json& r : p.Records()) {
    if (r.value("msg", "") == "reconcile called") {
      EXPECT_EQ(r["logger"], "controllers.gatekeeper-controller");
    }
  }

  // Has to come before the signal, since it reads the descriptors of the living process.
  EXPECT_FALSE(Listens(p.pid()));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_TRUE(p.Record("problem running manager").is_null());
}

TEST(RunningOperatorTest, WarnLevelDropsInfoAndDebug) {
  Cluster c;
  Process p({"--kubeconfig", c.kubeconfig, "--log-level=warn"});
  // Nothing is logged on the way up; wait for the controller to work.
  ASSERT_TRUE(c.sim->Create(kOpaPolicies, {{"apiVersion", "intents.zarn.halden.io/v1alpha1"}, {"kind", "OpaPolicy"},
                                           {"metadata", {{"name", "p"}}}}).ok());
  // The start-up records are below the warn level, so progress is observed from the server's side:
  // a watch on opapolicies means that the controller's informer is running.
  ASSERT_TRUE(Eventually([&] { return c.sim->control().RequestCount("watch", "opapolicies") > 0; }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // Warnings and errors may appear, as the cluster has little of what a reconcile needs; only the
  // two lower levels must be absent.
  for (const kube::Json& r : p.Records()) {
    EXPECT_NE(r.value("level", ""), "info") << r.dump();
    EXPECT_NE(r.value("level", ""), "debug") << r.dump();
  }
}

TEST(RunningOperatorTest, RestartDuringADetachBlocksTheGatekeeperControllerFromItsFirstRequest) {
  Cluster c;
  // A detach that completed before the restart, and a policy that would
  // otherwise install Gatekeeper.
  c.CreateDetachConfig("detach", {"policy-warden"}, kSucceeded);
  c.CreatePolicy("deny-privileged");
  Process p({"--kubeconfig", c.kubeconfig, "--log-level=debug"});
  ASSERT_TRUE(p.WaitRecord("starting manager")) << p.Stderr();
  // The lock is set before the manager starts.
  std::vector<std::string> msgs;
  // The messages are kept in the order they were logged, so that the distance from the beginning
  // tells which came first. WaitRecord has already seen "starting manager", so the second search
  // finds a real position.
  for (const kube::Json& r : p.Records()) msgs.push_back(r.value("msg", ""));
  auto set = std::find(msgs.begin(), msgs.end(), "Set DetachLock for a valid DetachConfig");
  ASSERT_NE(set, msgs.end());
  EXPECT_LT(set - msgs.begin(), std::find(msgs.begin(), msgs.end(), "starting manager") - msgs.begin());
  EXPECT_EQ(p.Record("Set DetachLock for a valid DetachConfig")["logger"], "setup");

  // The name sits in the request object logged under "gatekeeper-controller". The checks inside
  // run only on the matching record, so polling this while the record is still missing reports no
  // failure.
  auto blocked = [&](const std::string& name) {
    for (const kube::Json& r : p.Records()) {
      if (r.value("msg", "") == "cluster is being detached, so the controller is blocked" &&
          r["gatekeeper-controller"].value("name", "") == name) {
        EXPECT_EQ(r["controller"], "policy-warden");
        EXPECT_EQ(r["logger"], "controllers.gatekeeper-controller");
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return blocked("deny-privileged"); })) << p.Stderr();
  ASSERT_TRUE(p.WaitRecord("detach process is completed already")) << p.Stderr();
  // A policy created after the detach is known to be complete must be blocked too: completion does
  // not release the lock.
  c.CreatePolicy("second");
  ASSERT_TRUE(Eventually([&] { return blocked("second"); })) << p.Stderr();
  // No reconcile got past the lock: nothing was installed or written.
  EXPECT_TRUE(p.Record("update gatekeeper state").is_null());
  // Status updates would count here as well, so the operator has changed nothing at all on the
  // server. The policies and the DetachConfig went straight into the simulator and are not
  // counted.
  EXPECT_EQ(c.Writes(), std::vector<std::string>{});
  EXPECT_EQ(c.Entries("detach"), kSucceeded);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

// The local port of the endpoint that start-up announced with the setup
// record `msg` ("serving health probes"); 0 when there is none.
int AnnouncedPort(Process& p, const std::string& msg) {
  if (!p.WaitRecord(msg)) {
    ADD_FAILURE() << "no record \"" << msg << "\"\n" << p.Stderr();
    return 0;
  }
  kube::Json r = p.Record(msg);
  EXPECT_EQ(r["logger"], "setup");
  const std::string address = r.value("address", "");
  if (address.rfind("127.0.0.1:", 0) != 0) {
    ADD_FAILURE() << "announced address " << address;
    return 0;
  }
  return std::stoi(address.substr(address.rfind(':') + 1));
}

TEST(RunningOperatorTest, HealthProbesWhenAsked) {
  Cluster c;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // choice is known only from the record that AnnouncedPort reads.
  Process p({"--kubeconfig", c.kubeconfig, "--health-probe-bind-address=127.0.0.1:0"});
  const int port = AnnouncedPort(p, "serving health probes");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(Listens(p.pid()));
  // Status and body are joined into one string so that a single comparison covers both, and a
  // refused connection gives "no answer" instead of an error to handle.
  auto get = [&](const char* path) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get(path);
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  EXPECT_EQ(get("/healthz"), "200 ok");
  // Liveness is expected as soon as the endpoint is announced, while readiness may come later and
  // is therefore polled.
  ASSERT_TRUE(Eventually([&] { return get("/readyz") == "200 ok"; })) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(get("/healthz"), "no answer");
}

// The parsed scrape of the metrics endpoint on `port`, by the Prometheus
// client library's own text parser: {"families": {name: type}, "samples":
// [[name, labels, value]]}; null when there is no answer or it does not parse.
kube::Json Scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  // Null is an ordinary result for a caller that polls. Once there is an answer, a wrong content
  // type or text that does not parse fails the test, even if a later scrape is fine.
  if (!res || res->status != 200) return nullptr;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string file = TempDir("scrape") + "/metrics.txt";
  // The temporary stream closes at the end of this statement, so the script reads a complete file.
  std::ofstream(file) << res->body;
  const std::string command =
      std::string("/usr/bin/python3 ") + PW_SOURCE_DIR + "/warden/testdata/scrape_to_json.py < " + file;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return nullptr;
  std::string text;
  char buf[4096];
  // Reads until fread returns 0 at the end of the output. Only then is pclose called, which waits
  // for the script and gives its exit status; a status other than 0 means that the parser rejected
  // the text.
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  if (pclose(out) != 0) {
    ADD_FAILURE() << "the scrape does not parse:\n" << res->body;
    return nullptr;
  }
  return kube::Json::parse(text);
}

// The value of the sample `name` whose labels include `labels`; -1 if none.
double SampleValue(const kube::Json& scrape, const std::string& name, const kube::Json& labels = kube::Json::object()) {
  // Only the labels given are compared, and the first sample that fits is returned, so a caller
  // has to name enough labels to single one out. The result -1 keeps an absent sample apart from
  // one whose value is 0.
  for (const kube::Json& s : scrape["samples"]) {
    if (s[0] != name) continue;
    bool all = true;
    // A label the sample lacks reads as "", which differs from any non-empty value asked for.
    for (const auto& [k, v] : labels.items()) all = all && s[1].value(k, "") == v;
    if (all) return s[2].get<double>();
  }
  return -1;
}

TEST(RunningOperatorTest, MetricsWhenAsked) {
  kubesim::Options so;
  so.gatekeeper = true;
  Cluster c(true, {}, so);
  Process p({"--kubeconfig", c.kubeconfig, "--metrics-bind-address=127.0.0.1:0"});
  const int port = AnnouncedPort(p, "serving metrics");
  ASSERT_GT(port, 0);

  // An installation up to the webhook, for the one kind the policy targets.
  c.CreateExtension();
  c.CreatePolicy("deny-privileged");
  kube::Json scrape;
  // The scrape is assigned to the variable outside the lambda, so the checks below all look at the
  // one scrape that met the condition. Both conditions are needed: the state can reach
  // WebhookEnabled before the reconcile that set it is counted as a success.
  ASSERT_TRUE(Eventually([&] {
    scrape = Scrape(port);
    return !scrape.is_null() &&
           SampleValue(scrape, "policy_warden_gatekeeper_state", {{"state", "WebhookEnabled"}}) == 1 &&
           SampleValue(scrape, "controller_runtime_reconcile_total",
                       {{"controller", "gatekeeper-controller"}, {"result", "success"}}) >= 1;
  }, std::chrono::seconds(60))) << scrape.dump() << p.Stderr();

  // Family names as the parser gives them: a counter's family has no "_total", though its samples
  // do. So "workqueue_adds" is looked up here and "workqueue_adds_total" in the samples below.
  const struct {
    const char* family;
    const char* type;
  } families[] = {
      {"controller_runtime_reconcile", "counter"},
      {"controller_runtime_reconcile_errors", "counter"},
      {"controller_runtime_reconcile_time_seconds", "histogram"},
      {"controller_runtime_active_workers", "gauge"},
      {"workqueue_depth", "gauge"},
      {"workqueue_adds", "counter"},
      {"workqueue_queue_duration_seconds", "histogram"},
      {"workqueue_work_duration_seconds", "histogram"},
      {"workqueue_retries", "counter"},
      {"rest_client_requests", "counter"},
      {"rest_client_request_duration_seconds", "histogram"},
      {"policy_warden_gatekeeper_state", "gauge"},
      {"policy_warden_webhook_rules", "gauge"},
      {"policy_warden_last_successful_reconcile_timestamp_seconds", "gauge"},
  };
  for (const auto& f : families) {
    EXPECT_EQ(scrape["families"].value(f.family, ""), f.type) << f.family;
  }
  // The states that do not apply are exported with the value 0; one left out would give -1 and
  // fail.
  EXPECT_EQ(SampleValue(scrape, "policy_warden_gatekeeper_state", {{"state", "GatekeeperInstalling"}}), 0);
  EXPECT_EQ(SampleValue(scrape, "policy_warden_webhook_rules"), 1);
  // Also fails for a gauge that was never set, whether it is exported as 0 or is absent and gives
  // -1.
  EXPECT_GT(SampleValue(scrape, "policy_warden_last_successful_reconcile_timestamp_seconds"), 1.7e9);
  // Workers in a reconcile at the moment of the scrape: each controller has one.
  for (const char* controller : {"gatekeeper-controller", "detachconfig"}) {
    const double busy = SampleValue(scrape, "controller_runtime_active_workers", {{"controller", controller}});
    EXPECT_TRUE(busy == 0 || busy == 1) << controller << ": " << busy;
  }
  EXPECT_GE(SampleValue(scrape, "workqueue_adds_total", {{"name", "gatekeeper-controller"}}), 1);
  const std::string host = "127.0.0.1:" + std::to_string(c.sim->port());
  // The host label is the API server's address with its port. Code 201 with POST stands for the
  // objects the installation created.
  EXPECT_GE(SampleValue(scrape, "rest_client_requests_total", {{"code", "201"}, {"method", "POST"}, {"host", host}}),
            1);
  EXPECT_GE(SampleValue(scrape, "rest_client_request_duration_seconds_count", {{"verb", "GET"}}), 1);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

// SIGTERM while the API server holds a request of a reconcile: the request
// is abandoned, the reconcile ends, and the process exits cleanly. Without
// that, the manager would give up on the reconcile after its 30-second grace
// period and exit with 1.
TEST(RunningOperatorTest, SIGTERMAbandonsARequestTheServerHolds) {
  Cluster c;
  c.CreateExtension();
  // The empty fields leave the rule open to creates of any resource. Ten minutes is far beyond the
  // exit the test waits for, so the process cannot end because the server answered after all. The
  // policy created next goes straight into the simulator and is not held.
  c.sim->control().Delay({"create", "", "", ""}, std::chrono::minutes(10));
  Process p({"--kubeconfig", c.kubeconfig});
  c.CreatePolicy("deny-privileged");
  // The installation's first create is being held.
  ASSERT_TRUE(Eventually([&] { return c.sim->control().RequestCount("create", "") > 0; })) << p.Stderr();
  // Measured for the test report only; no limit is checked, so a slow machine does not fail the
  // test.
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - signalled)
                                                 .count()));
  // This record shows that the reconcile really ended and was not left behind by the exit.
  EXPECT_FALSE(p.Record("All workers finished").is_null()) << p.Stderr();
  EXPECT_TRUE(p.Record("problem running manager").is_null()) << p.Stderr();
  c.sim->control().ClearFaults();
}

// ---- Failures that only seams can provoke, in-process ----

class InProcessTest : public ::testing::Test {
 protected:
  // Run, called in this process, logs to the sink of the test. Installing a standard logger again
  // keeps later tests from writing to a sink that belongs to a finished one; TearDown also runs
  // after a failed assertion.
  void TearDown() override { ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo)); }

  // Returns the first record with this message, null when there is none. Parsing is told not to
  // throw, so a line that is not JSON is passed over.
  kube::Json Record(const std::string& msg) {
    for (const std::string& line : sink_->Lines()) {
      kube::Json j = kube::Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) return j;
    }
    return nullptr;
  }
  Seams BaseSeams() {
    Seams s;
    s.sink = sink_;
    // The context is cancelled before Run receives it. Start-up still goes through its steps up to
    // "starting manager", after which the manager stops at once, so a successful Run returns 0
    // without another thread to stop it. Tests that need the manager to keep running replace this
    // seam.
    s.stopContext = [] {
      auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
      cancel();
      return ctx;
    };
    return s;
  }

  // googletest builds a new fixture for each test, so the sink starts empty there; tests that loop
  // over cases have to clear it themselves.
  std::shared_ptr<kube::log::CaptureSink> sink_ = std::make_shared<kube::log::CaptureSink>();
};

TEST_F(InProcessTest, StepFailures) {
  Cluster c;
  struct Case {
    const char* name;
    std::function<void(Seams&)> seam;
    const char* want_msg;
    const char* want_error;
  } cases[] = {
      {"condition manager",
       [](Seams& s) {
         s.initializeConditionManager = []() -> kube::Result<controllers::ConditionManagerAndStatus> {
           return kube::Error::New("condition accessor is not set for this Condition Manager instance");
         };
       },
       "unable to initialize gatekeeper state", "condition accessor is not set for this Condition Manager instance"},
      {"discovery client",
       [](Seams& s) {
         s.newDiscoveryClient = [](const kube::RestConfig&) -> kube::Result<std::shared_ptr<kube::DiscoveryClient>> {
           return kube::Error::New("unable to load root certificates");
         };
       },
       "unable to create a new discovery client", "unable to load root certificates"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, Record could find the message of the previous case and hide a step that logged
    // nothing.
    sink_->Clear();
    Seams s = BaseSeams();
    tc.seam(s);
    Options o;
    o.kubeconfig = c.kubeconfig;
    EXPECT_EQ(warden::Run(o, s), 1);
    kube::Json r = Record(tc.want_msg);
    ASSERT_FALSE(r.is_null());
    EXPECT_FALSE(r.contains("logger"));
    EXPECT_EQ(r["error"], tc.want_error);
  }
}

TEST_F(InProcessTest, ManagerStopsWithAnError) {
  Cluster c;
  // The OpaPolicy informer never lists: its cache cannot sync in time.
  c.sim->control().FailNext({"list", "opapolicies", "", ""}, 1000000, 503);
  Seams s = BaseSeams();
  // Replaces the cancelled context of BaseSeams. With that one the manager would be asked to stop
  // before the sync could time out, and the error under test would not arise.
  s.stopContext = [] { return ctrl::Context::Background(); };
  // Shortens the wait for the caches so that the failure comes after one second.
  s.managerOptions = [](ctrl::ManagerOptions& m) { m.cache_sync_timeout = std::chrono::seconds(1); };
  Options o;
  o.kubeconfig = c.kubeconfig;
  EXPECT_EQ(warden::Run(o, s), 1);
  kube::Json r = Record("problem running manager");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["logger"], "setup");
  EXPECT_EQ(r["error"], "failed to wait for caches to sync: timed out waiting for cache to be synced");
}

TEST_F(InProcessTest, ReconcilerIsBuiltFromTheOptions) {
  Cluster c;
  struct Case {
    const char* name;
    std::string image;
  } cases[] = {{"no image", ""}, {"image given", "mirror.example/gatekeeper"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_->Clear();
    // Holding the pointer keeps the reconciler alive after Run has returned, so its fields can be
    // read without a running controller. It is declared inside the loop, so a case in which the
    // seam is not called leaves it null.
    std::shared_ptr<controllers::GatekeeperReconciler> built;
    Seams s = BaseSeams();
    s.reconcilerBuilt = [&](const std::shared_ptr<controllers::GatekeeperReconciler>& r) { built = r; };
    Options o;
    o.kubeconfig = c.kubeconfig;
    o.gatekeeperImage = tc.image;
    EXPECT_EQ(warden::Run(o, s), 0);
    ASSERT_NE(built, nullptr);
    // Compared with what DefaultConfig makes of the same option, so the test does not repeat how
    // an image is composed, and the empty option is covered by the same line.
    EXPECT_EQ(built->Config->Image, dynamicconfig::DefaultConfig(tc.image).Image);
    EXPECT_EQ(built->K8sVersion, "v1.27.3");
    EXPECT_EQ(built->State, 0);
    ASSERT_NE(built->DetachLock, nullptr);
    // The cluster has no DetachConfig, so the start-up check leaves the lock open.
    EXPECT_FALSE(built->DetachLock->IsLocked());
    ASSERT_NE(built->AppStatus, nullptr);
    EXPECT_EQ(built->AppStatus->ApplicationConditions.size(), 3u);
    EXPECT_FALSE(Record("starting manager").is_null());
  }
}

// A REST mapping that serves every kind but one, from the server's
// discovery.
class RefusingMapper : public kube::RESTMapper {
 public:
  RefusingMapper(std::shared_ptr<kube::RESTMapper> inner, std::string kind)
      : inner_(std::move(inner)), kind_(std::move(kind)) {}
  kube::Result<kube::RESTMapping> RESTMapping(const kube::GroupKind& gk,
                                              const std::vector<std::string>& versions) override {
    // Compares the kind alone, whatever its group, and answers with the same error as a mapper
    // that does not know the kind. KindFor is not filtered.
    if (gk.kind == kind_) return kube::NoKindMatchError(gk, versions);
    return inner_->RESTMapping(gk, versions);
  }
  kube::Result<kube::GroupVersionKind> KindFor(const kube::GroupVersionResource& gvr) override {
    return inner_->KindFor(gvr);
  }

 private:
  std::shared_ptr<kube::RESTMapper> inner_;
  std::string kind_;
};

TEST_F(InProcessTest, DetachControllerCannotBeRegistered) {
  Cluster c;
  auto config = kube::LoadRestConfig(c.kubeconfig);
  // Each result is checked before the next step dereferences it.
  ASSERT_TRUE(config.ok());
  auto discovery = kube::DiscoveryClient::New(*config);
  ASSERT_TRUE(discovery.ok());
  auto inner = kube::DiscoveryRESTMapper::New(*discovery);
  ASSERT_TRUE(inner.ok());
  Seams s = BaseSeams();
  // DetachConfig is served by the cluster, so the start-up check that lists these objects
  // succeeds. Only the manager's mapper refuses the kind, which moves the failure to the
  // registration of the controller; with the definition missing, start-up would end earlier, as in
  // DetachConfigKindNotServed.
  s.managerOptions = [&](ctrl::ManagerOptions& m) { m.mapper = std::make_shared<RefusingMapper>(*inner, "DetachConfig"); };
  bool gatekeeper_built = false;
  s.reconcilerBuilt = [&](const std::shared_ptr<controllers::GatekeeperReconciler>&) { gatekeeper_built = true; };
  Options o;
  o.kubeconfig = c.kubeconfig;
  EXPECT_EQ(warden::Run(o, s), 1);
  kube::Json r = Record("unable to create controller");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["logger"], "setup");
  EXPECT_EQ(r["controller"], "detachConfig-controller");
  EXPECT_NE(r["error"].get<std::string>().find(R"(no matches for kind "DetachConfig")"), std::string::npos) << r.dump();
  // The Gatekeeper controller comes after it and was never built.
  EXPECT_FALSE(gatekeeper_built);
  EXPECT_TRUE(Record("starting manager").is_null());
}

TEST_F(InProcessTest, StartupDetachCheck) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> detaches;  // the extensions each DetachConfig lists
    // Counts log records, not locks: each DetachConfig that names the operator gives one, so two
    // of them give 2 although there is a single lock.
    size_t want_sets;
  } cases[] = {
      {"no DetachConfig", {}, 0},
      {"one naming the operator", {{"other", "policy-warden"}}, 1},
      {"two naming the operator", {{"policy-warden"}, {"policy-warden"}}, 2},
      {"only other extensions", {{"other"}, {}}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new cluster for each case, so the DetachConfigs of one case do not count in the next. They
    // are created without a status, as a detach that has not begun.
    Cluster c;
    for (size_t i = 0; i < tc.detaches.size(); ++i) c.CreateDetachConfig("d" + std::to_string(i), tc.detaches[i]);
    sink_->Clear();
    std::vector<std::string> order;
    std::shared_ptr<detachconfig::DetachConfigReconciler> detach;
    std::shared_ptr<controllers::GatekeeperReconciler> gatekeeper;
    bool locked_before_start = false;
    Seams s = BaseSeams();
    s.detachReconcilerBuilt = [&](const std::shared_ptr<detachconfig::DetachConfigReconciler>& r) {
      order.push_back("detach");
      detach = r;
    };
    s.reconcilerBuilt = [&](const std::shared_ptr<controllers::GatekeeperReconciler>& r) {
      order.push_back("gatekeeper");
      gatekeeper = r;
      // Sampled while the reconciler is being built, before the manager starts. Later the running
      // detach controller could have changed the lock, and the value would say nothing about the
      // start-up check.
      locked_before_start = r->DetachLock->IsLocked();
    };
    Options o;
    o.kubeconfig = c.kubeconfig;
    EXPECT_EQ(warden::Run(o, s), 0);
    // The detach controller is registered, before the Gatekeeper controller,
    // and both share the one lock.
    EXPECT_EQ(order, (std::vector<std::string>{"detach", "gatekeeper"}));
    ASSERT_NE(detach, nullptr);
    ASSERT_NE(gatekeeper, nullptr);
    // Compares pointers: two locks in the same state would not do, since the detach controller
    // must be able to hold back the other one.
    EXPECT_EQ(detach->DetachLock, gatekeeper->DetachLock);
    EXPECT_EQ(locked_before_start, tc.want_sets > 0);
    size_t sets = 0;
    for (const std::string& line : sink_->Lines()) {
      // The quotes are part of the search, so only a complete string value matches and not a
      // longer message that contains these words.
      if (line.find("\"Set DetachLock for a valid DetachConfig\"") != std::string::npos) ++sets;
    }
    EXPECT_EQ(sets, tc.want_sets);
    // The rest of the detach reconciler.
    EXPECT_EQ(detach->K8sVersion, "v1.27.3");
    // Pointers again, so SharedScheme has to return the same object on each call.
    EXPECT_EQ(detach->Scheme, SharedScheme());
    EXPECT_TRUE(static_cast<bool>(detach->CleanupFunc));
    EXPECT_NE(detach->Client, nullptr);
    EXPECT_FALSE(Record("starting manager").is_null());
  }
}

TEST_F(InProcessTest, DetachWaitsForTheGatekeeperReconcileInProgress) {
  // Declared before the Cluster so that they outlive the simulator, whose request log refers to
  // them. The mutex is needed because the simulator records requests while this thread reads the
  // list.
  std::mutex mu;
  std::vector<std::string> requests;
  kubesim::Options opts;
  opts.request_log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(line);
  };
  Cluster c(/*crds=*/true, {}, opts);
  c.CreateExtension();
  // The Gatekeeper reconcile that installs stays in progress for a while:
  // its first create of a CustomResourceDefinition is answered late.
  c.sim->control().Delay({"create", "customresourcedefinitions", "", ""}, std::chrono::seconds(3), 1);

  auto [stop, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
  Seams s = BaseSeams();
  // A structured binding cannot be captured by name in C++17, hence the copy in the capture. The
  // copy shares its state with `cancel`, which ends Run at the bottom of the test.
  s.stopContext = [stop = stop] { return stop; };
  Options o;
  o.kubeconfig = c.kubeconfig;
  o.logLevel = kube::log::Level::kDebug;
  int status = -1;
  // Run blocks until it is stopped, so it gets a thread of its own. `status` is written there and
  // read only after join, which makes the plain int sufficient.
  std::thread run([&] { status = warden::Run(o, s); });
  ASSERT_TRUE(Eventually([&] { return !Record("starting manager").is_null(); }));

  c.CreatePolicy("p1");
  // Counted as soon as the create has arrived, while its answer is still held for three seconds.
  // The DetachConfig created next therefore meets a Gatekeeper reconcile that is in progress.
  ASSERT_TRUE(Eventually([&] { return c.sim->control().RequestCount("create", "customresourcedefinitions") >= 1; }));
  c.CreateDetachConfig("detach", {"policy-warden"});
  ASSERT_TRUE(Eventually([&] { return c.Entries("detach") == kSucceeded; }, std::chrono::seconds(60)));
  // The detach controller does not block while it waits: its reconcile returns this error and is
  // tried again, until the Gatekeeper reconcile has ended and the detach can go through.
  kube::Json waited = Record("Reconciler error");
  ASSERT_FALSE(waited.is_null());
  EXPECT_EQ(waited["error"], "wait for all other controllers to stop");
  EXPECT_EQ(waited["controller"], "detachconfig");

  // Everything the Gatekeeper reconcile created came before the detach's
  // first status write, and no managed object keeps an owner reference.
  {
    // The operator is still running and sending requests, so the list is read under the lock.
    std::lock_guard<std::mutex> l(mu);
    RequestOrder order = OrderOf(requests, "PUT /apis/intents.zarn.halden.io/v1alpha1/detachconfigs/detach/status ");
    // Makes sure that the status write was found at all; the comparison of positions after it
    // would mean nothing otherwise.
    ASSERT_LT(order.first, requests.size());
    EXPECT_LT(order.last_create, order.first);
  }
  auto config = kube::LoadRestConfig(c.kubeconfig);
  ASSERT_TRUE(config.ok());
  auto direct = kube::DirectClient::New(*config);
  ASSERT_TRUE(direct.ok());
  size_t present = 0;
  for (const kube::Object& m : controllers::getManifests(*SharedScheme())) {
    auto live = (*direct)->Get(ctx, m.GetGroupVersionKind(), m.GetNamespace(), m.GetName());
    // Not every manifest has to be on the server, as the installation may have been stopped part
    // of the way. Missing objects are passed over, and the count below makes sure that the owner
    // check was not left with next to nothing to look at.
    if (!live.ok()) continue;
    ++present;
    EXPECT_TRUE(live->GetOwnerReferences().empty()) << m.GetKind() << "/" << m.GetName();
  }
  EXPECT_GT(present, 20u);

  // Cancelling first is what lets join return. The status 0 then shows that a detach, with its
  // retried errors, does not turn a requested stop into a failure.
  cancel();
  run.join();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace warden
