// The operator as it is shipped, on the real control plane: its image
// (scripts/image.sh), unpacked, run by the launcher's pod runner as a kubelet
// would run it, from `kubectl apply -k deploy/`, in a namespace that enforces
// the "restricted" Pod Security level, with the in-cluster configuration only
// (the service host and port from the environment, the projected token, the
// cluster CA). Its token is rotated twice the hard way (the old one is revoked
// at the switch), and a second image tag is rolled out.
//
// Runs as the ctest entry policy_warden_systest_real_InCluster:
// systest/in_cluster_images.sh builds and unpacks the two images and gives the
// pod runner their table (PW_REAL_CLUSTER_IMAGES) and this test their
// references (PW_OPERATOR_IMAGE, PW_OPERATOR_NEXT_IMAGE);
// scripts/real-cluster.sh runs the control plane around the binary.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "systest/system_fixture.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlatformNamespace = "halden-system-zarn";
constexpr const char* kOperatorUser = "system:serviceaccount:halden-system-zarn:policy-warden";
constexpr const char* kOperatorAgent = "policy-warden/";
constexpr const char* kContainer = "policy-warden";
const kube::GroupVersionResource kPods{"", "v1", "pods"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls `done` every quarter of a second (each poll reads files and asks the
// API server several questions) until it answers true or `timeout` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

struct CommandRun {
  int code = -1;
  std::string out;  // standard output and standard error
};

// The lines of `text` that parse as JSON objects.
std::vector<kube::Json> JSONLines(const std::string& text) {
  std::vector<kube::Json> records;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    kube::Json j = kube::Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) records.push_back(std::move(j));
  }
  return records;
}

// One request of the audit log (its stages merged by auditID).
struct AuditedRequest {
  std::string user, agent, verb, resource, ns, name;
  int code = 0;
};

class RealInClusterTest : public SystemTest {
 protected:
  void SetUp() override {
    const std::string kubeconfig = Env("KUBECONFIG");
    ASSERT_FALSE(kubeconfig.empty()) << "this case runs inside scripts/real-cluster.sh run --, which sets KUBECONFIG";
    image_ = Env("PW_OPERATOR_IMAGE");
    next_image_ = Env("PW_OPERATOR_NEXT_IMAGE");
    ASSERT_FALSE(image_.empty() || next_image_.empty())
        << "this case runs under systest/in_cluster_images.sh, which builds the images and sets PW_OPERATOR_IMAGE "
           "and PW_OPERATOR_NEXT_IMAGE";
    state_dir_ = Env("PW_REAL_CLUSTER_DIR");
    audit_log_ = Env("PW_REAL_CLUSTER_AUDIT_LOG");
    ASSERT_FALSE(state_dir_.empty() || audit_log_.empty() || Env("PW_REAL_CLUSTER_CTL").empty() ||
                 Env("PW_REAL_CLUSTER_KUBECTL").empty())
        << "the launcher sets PW_REAL_CLUSTER_DIR, _AUDIT_LOG, _CTL and _KUBECTL";
    cluster = std::make_unique<PlatformCluster>(kubeconfig);
    ASSERT_FALSE(HasFailure());
  }

  // Runs `command` through the shell, its output into a file of the test's.
  CommandRun Run(const std::string& command) {
    const std::string out = cluster->dir() + "/command.out";
    const int status = std::system((command + " >" + ShellQuote(out) + " 2>&1").c_str());
    CommandRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    return run;
  }

  // The control plane's kubectl with the admin kubeconfig.
  CommandRun Kubectl(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(Env("PW_REAL_CLUSTER_KUBECTL"));
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    return Run(cmd);
  }

  // `$PW_REAL_CLUSTER_CTL <verb>`: true once the launcher has done it.
  bool Ctl(const std::string& verb) {
    CommandRun run = Run(Env("PW_REAL_CLUSTER_CTL") + " " + verb);
    EXPECT_EQ(run.code, 0) << "ctl " << verb << ": " << run.out;
    return run.code == 0;
  }

  // Sets the namespace's Pod Security level, as a platform would.
  void EnforceRestricted() {
    auto ns = cluster->api().Get(kNamespaces, "", kPlatformNamespace);
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    (*ns)["metadata"]["labels"]["pod-security.kubernetes.io/enforce"] = "restricted";
    (*ns)["metadata"]["labels"]["pod-security.kubernetes.io/enforce-version"] = "latest";
    auto updated = cluster->api().Update(kNamespaces, *ns);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
  }

  // The operator's pods, deleting ones included.
  std::vector<kube::Json> OperatorPods() {
    std::vector<kube::Json> pods;
    auto all = cluster->api().List(kPods, kPlatformNamespace);
    if (!all.ok()) return pods;
    for (kube::Json& p : *all) {
      if (p["metadata"].value("labels", kube::Json::object()).value("app.kubernetes.io/name", "") == "policy-warden") {
        pods.push_back(std::move(p));
      }
    }
    return pods;
  }

  static bool Ready(const kube::Json& pod) {
    for (const kube::Json& c : pod.value("status", kube::Json::object()).value("conditions", kube::Json::array())) {
      if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
    }
    return false;
  }

  static std::string Image(const kube::Json& pod) { return pod["spec"]["containers"][0].value("image", ""); }
  static std::string Name(const kube::Json& pod) { return pod["metadata"].value("name", ""); }

  // Waits for the one pod of the operator, Ready, running `image`; null when
  // there is none within `timeout`.
  kube::Json WaitForReadyPod(const std::string& image, std::chrono::seconds timeout) {
    kube::Json found;
    std::string last;
    bool ok = WaitFor(
        [&] {
          std::vector<kube::Json> pods = OperatorPods();
          last = std::to_string(pods.size()) + " pods";
          for (const kube::Json& p : pods) last += "; " + Name(p) + " " + Image(p) + (Ready(p) ? " ready" : "");
          if (pods.size() != 1 || Image(pods[0]) != image || !Ready(pods[0]) ||
              pods[0]["metadata"].contains("deletionTimestamp")) {
            return false;
          }
          found = pods[0];
          return true;
        },
        timeout);
    EXPECT_TRUE(ok) << "no single Ready pod of " << image << ": " << last << "\n" << RunnerLog();
    return ok ? found : kube::Json();
  }

  // The runner's directory of `pod` holds its volumes and its containers'
  // logs.
  std::string PodLog(const kube::Json& pod) {
    return ReadText(state_dir_ + "/pods/" + std::string(kPlatformNamespace) + "_" + Name(pod) + "_" +
                    pod["metadata"].value("uid", "") + "/" + kContainer + ".log");
  }
  std::string RunnerLog() { return ReadText(state_dir_ + "/pod-runner.log"); }

  // The records of `pod`'s log whose message is `msg`.
  std::vector<kube::Json> LogRecords(const kube::Json& pod, const std::string& msg) {
    std::vector<kube::Json> found;
    for (kube::Json& r : JSONLines(PodLog(pod))) {
      if (r.value("msg", "") == msg) found.push_back(std::move(r));
    }
    return found;
  }

  // Waits until `pod`'s operator has logged that the webhook is enabled and
  // its log has then stayed as it is for `window`.
  bool WaitForEnabledAndQuiet(const kube::Json& pod, std::chrono::seconds window, std::chrono::seconds timeout) {
    return WaitFor(
        [&] {
          bool enabled = false;
          for (const kube::Json& r : LogRecords(pod, "update gatekeeper state")) {
            enabled = r.value("state", "") == "enabled gatekeeper admission webhook, gatekeeper is ready";
          }
          if (!enabled) return false;
          const size_t before = PodLog(pod).size();
          std::this_thread::sleep_for(window);
          return PodLog(pod).size() == before;
        },
        timeout);
  }

  std::uintmax_t AuditMark() {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(audit_log_, ec);
    return ec ? 0 : size;
  }

  // The requests of the audit log from byte `mark` on, each as its last stage
  // tells it (a request refused at authentication has only ResponseStarted).
  std::vector<AuditedRequest> Audited(std::uintmax_t mark) {
    std::ifstream in(audit_log_);
    in.seekg(static_cast<std::streamoff>(mark));
    std::stringstream rest;
    rest << in.rdbuf();
    std::vector<AuditedRequest> requests;
    std::map<std::string, size_t> by_id;  // auditID -> index in requests
    for (const kube::Json& e : JSONLines(rest.str())) {
      AuditedRequest r;
      r.user = e.value("user", kube::Json::object()).value("username", "");
      r.agent = e.value("userAgent", "");
      r.verb = e.value("verb", "");
      const kube::Json& ref = e.value("objectRef", kube::Json::object());
      r.resource = ref.value("resource", "");
      if (ref.contains("subresource")) r.resource += "/" + ref.value("subresource", "");
      r.ns = ref.value("namespace", "");
      r.name = ref.value("name", "");
      r.code = e.value("responseStatus", kube::Json::object()).value("code", 0);
      auto [it, first] = by_id.emplace(e.value("auditID", ""), requests.size());
      if (first) {
        requests.push_back(std::move(r));
      } else {
        requests[it->second] = std::move(r);
      }
    }
    return requests;
  }

  // The operator's requests refused with 401 from `mark` on (a refused
  // request has no user: its agent tells it).
  int OperatorUnauthorized(std::uintmax_t mark) {
    int n = 0;
    for (const AuditedRequest& r : Audited(mark)) {
      if (r.code == 401 && r.agent.rfind(kOperatorAgent, 0) == 0) ++n;
    }
    return n;
  }

  // The operator's successful writes from `mark` on, by "verb resource ns/name".
  std::map<std::string, int> OperatorWrites(std::uintmax_t mark) {
    std::map<std::string, int> writes;
    for (const AuditedRequest& r : Audited(mark)) {
      if (r.user != kOperatorUser || r.code >= 300) continue;
      if (r.verb == "create" || r.verb == "update" || r.verb == "patch" || r.verb == "delete" ||
          r.verb == "deletecollection") {
        ++writes[r.verb + " " + r.resource + " " + r.ns + "/" + r.name];
      }
    }
    return writes;
  }

  // "GET http://<pod IP>:8081<path>" from inside the test's network
  // namespace: the HTTP status, 0 without an answer.
  int Probe(const kube::Json& pod, const std::string& path) {
    const std::string ip = pod["status"].value("podIP", "");
    CommandRun run = Run("curl -s --noproxy '*' -o /dev/null -m 5 -w '%{http_code}' " +
                         ShellQuote("http://" + ip + ":8081" + path));
    return std::atoi(run.out.c_str());
  }

  // The service-account token the runner has written into `pod`'s projected
  // volume (a secret: never printed).
  std::string PodToken(const kube::Json& pod) {
    const std::filesystem::path volumes = std::filesystem::path(state_dir_) / "pods" /
                                          (std::string(kPlatformNamespace) + "_" + Name(pod) + "_" +
                                           pod["metadata"].value("uid", "")) /
                                          "volumes";
    std::error_code ec;
    for (const auto& volume : std::filesystem::directory_iterator(volumes, ec)) {
      if (std::filesystem::exists(volume.path() / "token")) return ReadText((volume.path() / "token").string());
    }
    return "";
  }

  // The HTTP status the API server answers a request that carries `token`
  // (a self-review, which every authenticated identity may ask for), 0
  // without an answer. The token goes to curl in a file, not on its
  // command line.
  int StatusWithToken(const std::string& token) {
    const std::string header = cluster->dir() + "/token-header";
    std::ofstream(header, std::ios::trunc).close();
    std::filesystem::permissions(header, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(header, std::ios::trunc) << "Authorization: Bearer " << token << "\n";
    const std::string url = Env("PW_REAL_CLUSTER_APISERVER") + "/apis/authentication.k8s.io/v1/selfsubjectreviews";
    CommandRun run = Run("curl -s --noproxy '*' -o /dev/null -m 5 -w '%{http_code}' -A in-cluster-test-token-check"
                         " --cacert " + ShellQuote(state_dir_ + "/pki/ca.crt") + " -H @" + ShellQuote(header) +
                         " -X POST -H 'Content-Type: application/json' -d " +
                         ShellQuote(R"({"apiVersion":"authentication.k8s.io/v1","kind":"SelfSubjectReview"})") + " " +
                         ShellQuote(url));
    std::filesystem::remove(header);
    return std::atoi(run.out.c_str());
  }

  // An overlay of deploy/ that sets the operator's image to `image`, as
  // `kustomize edit set image` would write it.
  std::string Overlay(const std::string& image) {
    const std::filesystem::path dir = std::filesystem::path(cluster->dir()) / "overlay";
    std::filesystem::create_directories(dir);
    const std::string base =
        std::filesystem::relative(std::filesystem::path(PW_SOURCE_DIR) / "deploy", dir).string();
    const size_t colon = image.rfind(':');
    std::ofstream(dir / "kustomization.yaml") << "apiVersion: kustomize.config.k8s.io/v1beta1\n"
                                                 "kind: Kustomization\n"
                                                 "resources:\n- "
                                              << base
                                              << "\n"
                                                 "images:\n- name: policy-warden\n  newName: "
                                              << image.substr(0, colon) << "\n  newTag: " << image.substr(colon + 1)
                                              << "\n";
    return dir.string();
  }

  std::string image_, next_image_, state_dir_, audit_log_;
};

// The whole life of a shipped operator, in the order a platform lives it:
// installed from the kustomization under the restricted level, serving its
// probes, installing Gatekeeper with the in-cluster credentials, surviving two
// token rotations, and replaced by the next image.
TEST_F(RealInClusterTest, ShippedImageInstallsGatekeeperSurvivesTokenRotationAndUpgrade) {
  EnforceRestricted();
  ASSERT_FALSE(HasFailure());

  // ---- kubectl apply -k deploy/: admitted by the restricted level as it is.
  CommandRun applied = Kubectl({"apply", "-k", std::string(PW_SOURCE_DIR) + "/deploy"});
  ASSERT_EQ(applied.code, 0) << applied.out;
  EXPECT_EQ(applied.out.find("PodSecurity"), std::string::npos) << "a Pod Security warning: " << applied.out;
  kube::Json pod = WaitForReadyPod(image_, 120s);
  ASSERT_FALSE(pod.is_null());
  auto deployment = cluster->api().Get(kDeployments, kPlatformNamespace, "policy-warden");
  ASSERT_TRUE(deployment.ok()) << deployment.error().message();
  const kube::Json& tmpl = (*deployment)["spec"]["template"]["spec"];
  EXPECT_EQ(pod["spec"]["securityContext"], tmpl["securityContext"]) << "the pod's security context changed";
  EXPECT_EQ(pod["spec"]["containers"][0]["securityContext"], tmpl["containers"][0]["securityContext"]);
  EXPECT_EQ(pod["spec"]["containers"][0]["args"], tmpl["containers"][0]["args"]);
  for (const kube::Json& arg : pod["spec"]["containers"][0].value("args", kube::Json::array())) {
    EXPECT_EQ(arg.get<std::string>().find("kubeconfig"), std::string::npos) << "the pod is given a kubeconfig";
  }

  // ---- Its probes on :8081.
  EXPECT_EQ(Probe(pod, "/readyz"), 200);
  EXPECT_EQ(Probe(pod, "/healthz"), 200);

  // ---- Gatekeeper installed and enabled, with the in-cluster credentials.
  const std::uintmax_t start = AuditMark();
  std::set<Target> targets = {{"apps", "deployments"}};
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged(targets, 300s);
  ASSERT_FALSE(HasFailure()) << PodLog(pod) << RunnerLog();
  EXPECT_FALSE(OperatorWrites(start).empty()) << "no write of the operator's service account in the audit log";
  EXPECT_FALSE(LogRecords(pod, "starting manager").empty()) << PodLog(pod);

  // ---- Two token rotations: the old token stops working at each switch.
  const std::vector<std::pair<std::string, std::string>> rotations = {{"", "Pod"}, {"", "Service"}};
  const size_t errors_before = LogRecords(pod, "Reconciler error").size();
  for (const auto& [group, kind] : rotations) {
    SCOPED_TRACE("rotation before a policy for " + kind);
    const std::string old_token = PodToken(pod);
    ASSERT_FALSE(old_token.empty()) << "no token in the pod's volumes";
    ASSERT_EQ(StatusWithToken(old_token), 201) << "the pod's token does not work before the switch";
    const std::uintmax_t mark = AuditMark();
    ASSERT_TRUE(Ctl("rotate-token " + std::string(kPlatformNamespace) + "/" + Name(pod)));
    const std::string new_token = PodToken(pod);
    EXPECT_FALSE(new_token.empty() || new_token == old_token) << "the pod's token file was not replaced";
    // The API server keeps a token it has accepted valid for a few seconds
    // more (its authentication cache); once the old token is refused, the
    // operator's next request with it is too.
    EXPECT_TRUE(WaitFor([&] { return StatusWithToken(old_token) == 401; }, 60s))
        << "the old token still works after the switch";
    // Work that needs the API server: a policy for one more kind.
    std::string resource = kind == "Pod" ? "pods" : "services";
    targets.insert({group, resource});
    cluster->ApplyPolicy("rotation-" + resource, PlatformCluster::PolicyFor(group, {kind}));
    ExpectConverged(targets, 120s);
    EXPECT_FALSE(OperatorWrites(mark).empty()) << "the operator wrote nothing after the switch";
    const int refused = OperatorUnauthorized(mark);
    std::cout << "401s of the operator at the switch before the " << kind << " policy: " << refused << "\n";
    EXPECT_LE(refused, 1) << "more than one 401 for the operator at this switch";
  }
  EXPECT_EQ(LogRecords(pod, "Reconciler error").size(), errors_before) << "a reconcile failed:\n" << PodLog(pod);
  kube::Json still = WaitForReadyPod(image_, 10s);
  ASSERT_FALSE(still.is_null());
  EXPECT_EQ(Name(still), Name(pod));
  EXPECT_EQ(still["status"]["containerStatuses"][0].value("restartCount", -1), 0) << "the container was restarted";
  EXPECT_EQ(Probe(pod, "/healthz"), 200);

  // ---- The next image, rolled out with Recreate.
  ASSERT_TRUE(WaitForEnabledAndQuiet(pod, 3s, 60s)) << PodLog(pod);
  const std::uintmax_t upgrade = AuditMark();
  const size_t runner_mark = RunnerLog().size();
  const auto rollout_start = std::chrono::steady_clock::now();
  CommandRun rolled = Kubectl({"apply", "-k", Overlay(next_image_)});
  ASSERT_EQ(rolled.code, 0) << rolled.out;
  kube::Json next = WaitForReadyPod(next_image_, 180s);
  ASSERT_FALSE(next.is_null());
  EXPECT_NE(Name(next), Name(pod));
  std::cout << "from kubectl apply -k to the new pod Ready: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rollout_start)
                   .count()
            << " ms\n";
  const std::string runner = RunnerLog().substr(runner_mark);
  const std::string old_key = std::string(kPlatformNamespace) + "/" + Name(pod) + ": container " + kContainer;
  const std::string new_key = std::string(kPlatformNamespace) + "/" + Name(next) + ": container " + kContainer;
  const size_t exited = runner.find(old_key + " exited with status 0");
  EXPECT_NE(exited, std::string::npos) << "the old container did not exit with 0:\n" << runner;
  EXPECT_EQ(runner.find(old_key + " "), runner.find(old_key + " exited"))
      << "the old container was killed:\n" << runner;
  EXPECT_LT(exited, runner.find(new_key + " started")) << "the new container started before the old one ended";
  ASSERT_TRUE(WaitForEnabledAndQuiet(next, 3s, 120s)) << PodLog(next);
  EXPECT_EQ(cluster->Unconverged(targets), "");
  // Each install pass rewrites the two objects whose mutator compares them whole (the live copy
  // carries the server's metadata), as any steady reconcile does: so both are written as many
  // times as there were passes (the log cannot count them: it thins identical records beyond 100
  // a second). Nothing else is written more than once, and nothing is deleted.
  const std::string quota = "update resourcequotas gatekeeper-system/gatekeeper-critical-pods";
  const std::string budget = "update poddisruptionbudgets gatekeeper-system/gatekeeper-controller-manager";
  std::map<std::string, int> writes = OperatorWrites(upgrade);
  std::cout << "writes across the upgrade: " << ::testing::PrintToString(writes) << "\n";
  EXPECT_EQ(writes[quota], writes[budget]) << "the install passes wrote the two whole-object kinds unequally";
  for (const auto& [write, n] : writes) {
    if (write != quota && write != budget) {
      EXPECT_EQ(n, 1) << write << " made " << n << " times across the upgrade";
    }
    EXPECT_NE(write.rfind("delete", 0), 0u) << write << " across the upgrade";
  }
  EXPECT_TRUE(cluster->MissingGatekeeperObjects().empty());
  EXPECT_TRUE(LogRecords(next, "Reconciler error").empty()) << PodLog(next);
}

}  // namespace
}  // namespace systest
