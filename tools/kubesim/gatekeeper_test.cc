// The Gatekeeper stand-in: readiness of its deployment and endpoints, and
// its namespace-label webhook.
#include "tools/kubesim/gatekeeper.h"

#include <gtest/gtest.h>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::Eventually;
using testing::HttpResult;
using testing::TestClient;

// A collection path: tests post to it as it stands, and append "/" and a name to reach one object.
// kWebhooks is used the same way, while kEndpoints already names its object.
constexpr const char* kDeployments = "/apis/apps/v1/namespaces/gatekeeper-system/deployments";
constexpr const char* kEndpoints = "/api/v1/namespaces/gatekeeper-system/endpoints/gatekeeper-webhook-service";
constexpr const char* kWebhooks = "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations";

// The name goes into the text unescaped, so it must hold no quotes or backslashes. Selector and
// template labels both say app=gk because the API requires a Deployment's selector to match its
// own template.
std::string DeploymentJSON(const std::string& name, int replicas) {
  return R"({"metadata":{"name":")" + name + R"("},"spec":{"replicas":)" + std::to_string(replicas) +
         R"(,"selector":{"matchLabels":{"app":"gk"}},"template":{"metadata":{"labels":{"app":"gk"}},
            "spec":{"containers":[{"name":"manager","image":"openpolicyagent/gatekeeper:v3.19.1"}]}}}})";
}

// The endpoints check expects this port's name together with targetPort 8443, not the service port
// 443.
constexpr const char* kService = R"({"metadata":{"name":"gatekeeper-webhook-service"},
    "spec":{"ports":[{"name":"https-webhook-server","port":443,"targetPort":8443}],"selector":{"app":"gk"}}})";

// NotIn also matches a namespace that lacks the key. The tests never send the
// kubernetes.io/metadata.name label themselves, so exempting gatekeeper-system depends on the
// server adding it.
constexpr const char* kWebhookConfig = R"({"metadata":{"name":"gatekeeper-validating-webhook-configuration"},
  "webhooks":[{"name":"check-ignore-label.gatekeeper.sh","admissionReviewVersions":["v1"],"sideEffects":"None",
    "clientConfig":{"service":{"name":"gatekeeper-webhook-service","namespace":"gatekeeper-system",
                               "path":"/v1/admitlabel"}},
    "namespaceSelector":{"matchExpressions":[{"key":"kubernetes.io/metadata.name","operator":"NotIn",
                                              "values":["gatekeeper-system"]}]},
    "rules":[{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["namespaces"]}]}]})";

// Members are destroyed in reverse order, so client_, which is built on the simulator, goes before
// sim_.
class GatekeeperTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the delay and the switch differ between
  // them. It returns void since gtest's ASSERT_ macros leave a function with a bare return.
  void Start(std::chrono::milliseconds delay, bool enabled = true) {
    Options o;
    o.gatekeeper = enabled;
    o.gatekeeper_delay = delay;
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
    // The service and the deployments are posted into this namespace, so it has to exist before
    // them.
    ASSERT_EQ(client_->Post("/api/v1/namespaces", R"({"metadata":{"name":"gatekeeper-system"}})").status, 201);
  }
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(GatekeeperTest, ControllerManagerBecomesAvailableAndEndpointsReady) {
  Start(std::chrono::milliseconds(100));
  ASSERT_EQ(client_->Post("/api/v1/namespaces/gatekeeper-system/services", kService).status, 201);
  ASSERT_EQ(client_->Post(kDeployments, DeploymentJSON("gatekeeper-controller-manager", 3)).status, 201);
  ASSERT_EQ(client_->Post(kDeployments, DeploymentJSON("gatekeeper-audit", 1)).status, 201);

  ASSERT_TRUE(Eventually([&] {
    HttpResult d = client_->Get(std::string(kDeployments) + "/gatekeeper-controller-manager");
    // d is not const, so looking up a missing key gives null instead of undefined behaviour;
    // is_array() then turns the null down and polling goes on.
    const Json& conditions = d.json["status"]["conditions"];
    return conditions.is_array() && !conditions.empty();
  }));
  Json status = client_->Get(std::string(kDeployments) + "/gatekeeper-controller-manager").json["status"];
  EXPECT_EQ(status["observedGeneration"], 1);
  EXPECT_EQ(status["replicas"], 3);
  EXPECT_EQ(status["readyReplicas"], 3);
  EXPECT_EQ(status["availableReplicas"], 3);
  EXPECT_EQ(status["conditions"][0]["type"], "Available");
  EXPECT_EQ(status["conditions"][0]["status"], "True");
  EXPECT_EQ(status["conditions"][0]["reason"], "MinimumReplicasAvailable");

  // While no address is ready the subsets key is absent, not an empty list, so its presence is the
  // signal to wait for.
  ASSERT_TRUE(Eventually([&] { return client_->Get(kEndpoints).json.contains("subsets"); }));
  Json subsets = client_->Get(kEndpoints).json["subsets"];
  ASSERT_EQ(subsets.size(), 1u);
  EXPECT_EQ(subsets[0]["addresses"].size(), 1u);
  EXPECT_FALSE(subsets[0]["addresses"][0]["ip"].get<std::string>().empty());
  // kService names no protocol, so "TCP" here is the default filled in.
  EXPECT_EQ(subsets[0]["ports"], Json::parse(R"([{"name":"https-webhook-server","port":8443,"protocol":"TCP"}])"));

  // Only the controller manager is played.
  EXPECT_EQ(client_->Get(std::string(kDeployments) + "/gatekeeper-audit").json["status"], Json::object());

  // A spec change is observed again.
  ASSERT_EQ(client_->Patch(std::string(kDeployments) + "/gatekeeper-controller-manager", R"({"spec":{"replicas":1}})")
                .status,
            200);
  // The patch changes the spec, which moves the generation from 1 to 2. Both values are taken from
  // one reading, so a new generation beside the old replica count does not pass.
  EXPECT_TRUE(Eventually([&] {
    Json s = client_->Get(std::string(kDeployments) + "/gatekeeper-controller-manager").json["status"];
    return s["observedGeneration"] == 2 && s["readyReplicas"] == 1;
  }));

  // Without the deployment the endpoints lose their address.
  ASSERT_EQ(client_->Delete(std::string(kDeployments) + "/gatekeeper-controller-manager").status, 200);
  // The Service is still there, so the Endpoints object should stay and lose only its subsets.
  EXPECT_TRUE(Eventually([&] { return !client_->Get(kEndpoints).json.contains("subsets"); }));
}

TEST_F(GatekeeperTest, NothingIsReadyBeforeTheDelay) {
  // An hour cannot run out during the test, so the checks below need no careful timing.
  Start(std::chrono::hours(1));
  ASSERT_EQ(client_->Post("/api/v1/namespaces/gatekeeper-system/services", kService).status, 201);
  ASSERT_EQ(client_->Post(kDeployments, DeploymentJSON("gatekeeper-controller-manager", 1)).status, 201);
  // Waits for the Endpoints object itself, so that the missing subsets below mean "no address yet"
  // and not "no object yet".
  ASSERT_TRUE(Eventually([&] { return client_->Get(kEndpoints).status == 200; }));
  EXPECT_FALSE(client_->Get(kEndpoints).json.contains("subsets"));
  EXPECT_EQ(client_->Get(std::string(kDeployments) + "/gatekeeper-controller-manager").json["status"],
            Json::object());
}

TEST_F(GatekeeperTest, IgnoreLabelIsRefusedWhileTheWebhookIsRegistered) {
  Start(std::chrono::milliseconds(100));
  const std::string labelled = R"({"metadata":{"name":"%s","labels":{"admission.gatekeeper.sh/ignore":"system"}}})";
  // Fills a copy of the template, replacing the two characters of "%s", so labelled can be used
  // again for the next name.
  auto ns = [&](const std::string& name) {
    std::string s = labelled;
    return s.replace(s.find("%s"), 2, name);
  };
  // Gets its label while no webhook is registered yet; the "already labelled" case needs such a
  // namespace to show that later changes to it still pass.
  ASSERT_EQ(client_->Post("/api/v1/namespaces", ns("before")).status, 201);
  ASSERT_EQ(client_->Post("/api/v1/namespaces", R"({"metadata":{"name":"plain"}})").status, 201);
  ASSERT_EQ(client_->Post(kWebhooks, kWebhookConfig).status, 201);

  const std::string denial =
      "admission webhook \"check-ignore-label.gatekeeper.sh\" denied the request: Only exempt namespace can have "
      "the admission.gatekeeper.sh/ignore label";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int code;
  };
  // The cases run in order on one cluster, and the refused writes must leave no trace. Had the
  // PATCH in the second case been stored, "plain" would already carry the label, and the PUT in
  // the third would no longer be adding it.
  const Case cases[] = {
      {"create labelled", "POST", "/api/v1/namespaces", ns("fresh"), 403},
      {"patch adds the label", "PATCH", "/api/v1/namespaces/plain",
       R"({"metadata":{"labels":{"admission.gatekeeper.sh/ignore":"system"}}})", 403},
      {"update adds the label", "PUT", "/api/v1/namespaces/plain", ns("plain"), 403},
      {"already labelled", "PATCH", "/api/v1/namespaces/before", R"({"metadata":{"labels":{"other":"x"}}})", 200},
      {"outside the selector", "PATCH", "/api/v1/namespaces/gatekeeper-system",
       R"({"metadata":{"labels":{"admission.gatekeeper.sh/ignore":"system"}}})", 200},
      {"other labels", "PATCH", "/api/v1/namespaces/plain", R"({"metadata":{"labels":{"x":"y"}}})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.method is a plain C string, so one side is made a std::string to compare text instead of
    // pointers. The PATCH bodies hold just the changed fields and are sent as merge patches.
    std::string type = c.method == std::string("PATCH") ? "application/merge-patch+json" : "application/json";
    HttpResult r = client_->Do(c.method, c.path, c.body, type);
    EXPECT_EQ(r.status, c.code) << r.body;
    if (c.code == 403) {
      EXPECT_EQ(r.json["reason"], "Forbidden");
      EXPECT_EQ(r.json["message"], denial);
    }
  }
  ASSERT_EQ(client_->Delete(std::string(kWebhooks) + "/gatekeeper-validating-webhook-configuration").status, 200);
  // The body refused in the first case now passes. Getting 201 and not a conflict also shows that
  // the refused create stored nothing.
  EXPECT_EQ(client_->Post("/api/v1/namespaces", ns("fresh")).status, 201);
}

TEST_F(GatekeeperTest, SwitchedOffStandInAdmitsEverything) {
  Start(std::chrono::milliseconds(100), false);
  ASSERT_EQ(client_->Post(kWebhooks, kWebhookConfig).status, 201);
  EXPECT_EQ(client_->Post("/api/v1/namespaces",
                          R"({"metadata":{"name":"x","labels":{"admission.gatekeeper.sh/ignore":"system"}}})")
                .status,
            201);
}

// Checks the error value by itself, with no simulator running.
TEST(GatekeeperDenialTest, IsAnAdmissionError) {
  kube::Error err = IgnoreLabelDenied();
  EXPECT_TRUE(kube::IsForbidden(err));
  EXPECT_EQ(kube::CodeForError(err), 403);
}

}  // namespace
}  // namespace kubesim
