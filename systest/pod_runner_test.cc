// The launcher's pod runner on the real control plane, seen from the API: a
// pod of the platform's namespace runs for real (its args expanded from its
// env, the service-account token of its namespace's "default" account in the
// standard place), is Ready once its readiness probe answers, has its token
// rotated so that the old one is refused, is started again when its process
// dies, and on deletion stops and
// is gone as a kubelet finishes it. The pod runs Gatekeeper's image, which the
// runner plays with the webhook stand-in, as an audit pod (health only).
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kube/core/error.h"
#include "systest/operator_process.h"
#include "systest/platform_cluster.h"
#include "systest/service_account.h"
#include "tools/kubesim/kubeconfig.h"

namespace systest {
namespace {

using namespace std::chrono_literals;

const kube::GroupVersionResource kPodResource{"", "v1", "pods"};
constexpr const char* kNamespace = "halden-system-zarn";

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RealPodRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* kubeconfig = std::getenv("KUBECONFIG");
    const char* dir = std::getenv("PW_REAL_CLUSTER_DIR");
    ASSERT_TRUE(kubeconfig != nullptr && dir != nullptr) << "runs inside scripts/real-cluster.sh run --";
    state_dir_ = dir;
    cluster_ = std::make_unique<PlatformCluster>(std::string(kubeconfig));
    auto admin = OpenAdminServer(kubeconfig);
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = std::make_unique<AdminServer>(*admin);
  }

  // The status of condition `type` of the pod, "" without it.
  static std::string PodCondition(const kube::Json& pod, const std::string& type) {
    for (const kube::Json& c : pod["status"].value("conditions", kube::Json::array())) {
      if (c.value("type", "") == type) return c.value("status", "");
    }
    return "";
  }

  // The directory of the pod's service-account volume, as the runner keeps it.
  std::filesystem::path TokenDir(const kube::Json& pod) {
    const std::string name = pod["metadata"].value("name", "");
    const std::string uid = pod["metadata"].value("uid", "");
    std::filesystem::path volumes =
        std::filesystem::path(state_dir_) / "pods" / (std::string(kNamespace) + "_" + name + "_" + uid) / "volumes";
    for (const kube::Json& v : pod["spec"].value("volumes", kube::Json::array())) {
      const std::string vol = v.value("name", "");
      if (vol.rfind("kube-api-access-", 0) == 0) return volumes / vol;
    }
    return {};
  }

  // The API server's answer to a read made with `token`: no error, or its
  // error (Unauthorized for a token it does not accept).
  kube::Error ReadWithToken(const std::string& token) {
    kubesim::KubeconfigParams params;
    params.server = admin_->config.host;
    params.ca_pem = admin_->config.ca_pem;
    params.token = token;
    params.name = "pod";
    const std::string path = cluster_->dir() + "/pod-token.kubeconfig";
    kube::Error written = kubesim::WriteKubeconfig(path, params);
    if (written) return written;
    auto server = OpenAdminServer(path);
    if (!server.ok()) return server.error();
    kube::RestRequest req;
    req.method = "GET";
    req.path = std::string("/api/v1/namespaces/") + kNamespace + "/serviceaccounts/default";
    req.info.resource = {"", "serviceaccounts"};
    req.info.name = "default";
    auto answer = server->client->DoJSON(req);
    return answer.ok() ? kube::Error() : answer.error();
  }

  std::string state_dir_;
  std::unique_ptr<PlatformCluster> cluster_;
  std::unique_ptr<AdminServer> admin_;
};

TEST_F(RealPodRunnerTest, RunsAPodProbesItRotatesItsTokenAndFinishesItsDeletion) {
  const kube::Json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "probe"}, {"namespace", kNamespace}}},
      {"spec",
       {{"terminationGracePeriodSeconds", 30},
        {"containers",
         {{{"name", "manager"},
           {"image", "openpolicyagent/gatekeeper:v3.19.1"},
           {"command", {"/manager"}},
           {"args", {"--operation=audit", "--disable-cert-rotation", "--exempt-namespace=$(POD_NAMESPACE)-x"}},
           {"env", {{{"name", "POD_NAMESPACE"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.namespace"}}}}}}}},
           {"readinessProbe", {{"httpGet", {{"path", "/readyz"}, {"port", 9090}}}, {"periodSeconds", 1}}},
           {"livenessProbe", {{"httpGet", {{"path", "/healthz"}, {"port", 9090}}}}},
           {"securityContext",
            {{"runAsUser", 1000}, {"runAsGroup", 999}, {"readOnlyRootFilesystem", true}}}}}}}}};
  auto created = cluster_->api().Create(kPodResource, pod);
  ASSERT_TRUE(created.ok()) << created.error().message();

  kube::Json live;
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = cluster_->api().Get(kPodResource, kNamespace, "probe");
        if (!now.ok()) return false;
        live = *now;
        return PodCondition(live, "Ready") == "True";
      },
      120s))
      << "the pod did not become Ready: " << live["status"].dump();
  EXPECT_EQ(live["status"].value("phase", ""), "Running");
  const std::string ip = live["status"].value("podIP", "");
  EXPECT_EQ(ip.rfind("198.51.100.", 0), 0u) << ip;
  const kube::Json& cs = live["status"]["containerStatuses"][0];
  EXPECT_EQ(cs.value("restartCount", -1), 0);
  EXPECT_TRUE(cs["state"].contains("running")) << cs.dump();

  const std::string uid = live["metadata"].value("uid", "");
  const std::filesystem::path pod_dir =
      std::filesystem::path(state_dir_) / "pods" / (std::string(kNamespace) + "_probe_" + uid);
  // The args were expanded from the env before the process started.
  EXPECT_TRUE(Eventually(
      [&] { return ReadText(pod_dir / "manager.log").find("--exempt-namespace=halden-system-zarn-x") != std::string::npos; },
      10s))
      << ReadText(pod_dir / "manager.log");

  // The standard service-account files, the token for the namespace's
  // "default" account owned by the container's user.
  const std::filesystem::path tokens = TokenDir(live);
  ASSERT_FALSE(tokens.empty()) << "no kube-api-access volume in " << live["spec"].dump();
  EXPECT_EQ(ReadText(tokens / "namespace"), kNamespace);
  EXPECT_NE(ReadText(tokens / "ca.crt").find("BEGIN CERTIFICATE"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((tokens / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = ReadText(tokens / "token");
  ASSERT_FALSE(first.empty());
  // The account may not read itself, but the server knows who asks.
  kube::Error answer = ReadWithToken(first);
  EXPECT_TRUE(kube::IsForbidden(answer)) << answer.message();

  // The process killed: the runner records how it ended and starts it
  // again at once (the first restart has no back-off), Ready again by its
  // probe.
  const std::string container_id = cs.value("containerID", "");
  ASSERT_EQ(container_id.rfind("pod-runner://", 0), 0u) << container_id;
  const pid_t pid = static_cast<pid_t>(std::stol(container_id.substr(std::string("pod-runner://").size())));
  ASSERT_EQ(kill(pid, SIGKILL), 0) << "pid " << pid;
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = cluster_->api().Get(kPodResource, kNamespace, "probe");
        if (!now.ok()) return false;
        live = *now;
        return live["status"]["containerStatuses"][0].value("restartCount", 0) == 1 &&
               PodCondition(live, "Ready") == "True";
      },
      60s))
      << "not restarted and Ready: " << live["status"].dump();
  const kube::Json& last = live["status"]["containerStatuses"][0]["lastState"];
  EXPECT_EQ(last["terminated"].value("exitCode", 0), 128 + SIGKILL) << last.dump();
  EXPECT_EQ(last["terminated"].value("containerID", ""), container_id) << last.dump();

  // Rotated: the new token is in the same file, and the old one, whose
  // Secret is gone, is refused as soon as the API server stops answering it
  // from its cache of successful token reviews (10 s after its last use).
  const char* ctl = std::getenv("PW_REAL_CLUSTER_CTL");
  ASSERT_TRUE(ctl != nullptr);
  ASSERT_EQ(std::system((std::string(ctl) + " rotate-token " + kNamespace + "/probe").c_str()), 0);
  const auto rotated = std::chrono::steady_clock::now();
  const std::string second = ReadText(tokens / "token");
  EXPECT_NE(second, first);
  EXPECT_TRUE(Eventually(
      [&] {
        answer = ReadWithToken(first);
        return kube::IsUnauthorized(answer);
      },
      30s))
      << "the old token: " << answer.message();
  std::cout << "the old token was refused "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - rotated).count()
            << " s after the rotation\n";
  answer = ReadWithToken(second);
  EXPECT_TRUE(kube::IsForbidden(answer)) << "the new token: " << answer.message();

  // Deleted: the process gets SIGTERM and ends, then the runner finishes the
  // deletion.
  ASSERT_FALSE(cluster_->api().Delete(kPodResource, kNamespace, "probe"));
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = cluster_->api().Get(kPodResource, kNamespace, "probe");
        return !now.ok() && kube::IsNotFound(now.error());
      },
      60s))
      << "the pod is still there";
  const std::string log = ReadText(pod_dir / "manager.log");
  EXPECT_NE(log.find("+ exited with status 0"), std::string::npos) << log;
}

}  // namespace
}  // namespace systest
