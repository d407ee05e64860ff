// The simulator's test controls, in-process and over HTTP, and restarts.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::Eventually;
using testing::HttpResult;
using testing::TestClient;
using testing::WatchReader;

const std::string kConfigMaps = "/api/v1/namespaces/default/configmaps";

// The test framework builds a new fixture for each test, so counters, fault rules and stored
// objects do not carry over. The client is declared after the simulator it refers to and is
// therefore destroyed first.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(Options{});
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
  }
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(ControlTest, CountsRequestsByVerbAndResource) {
  ASSERT_EQ(client_->Post(kConfigMaps, R"({"metadata":{"name":"c"}})").status, 201);
  ASSERT_EQ(client_->Get(kConfigMaps + "/c").status, 200);
  ASSERT_EQ(client_->Get(kConfigMaps + "/c").status, 200);
  ASSERT_EQ(client_->Get("/api/v1/configmaps").status, 200);
  ASSERT_EQ(client_->Patch(kConfigMaps + "/c", R"({"data":{"a":"b"}})").status, 200);
  // A request answered with 404 still counts, which makes this the third get of configmaps.
  ASSERT_EQ(client_->Get(kConfigMaps + "/missing").status, 404);
  ASSERT_EQ(client_->Get("/apis/apps/v1/namespaces/default/deployments/d/status").status, 404);
  // Not a resource request, so it must leave the total at 7.
  ASSERT_EQ(client_->Get("/version").status, 200);

  Control& c = sim_->control();
  struct Case {
    const char* verb;
    const char* resource;
    int64_t want;
  };
  // The configmaps requests are one create, three gets, one list and one patch, 6 in all; the get
  // of deployments/status is counted under its own path and brings the total to 7. The list across
  // all namespaces counts under plain "configmaps", since the namespace is not part of the key.
  const Case cases[] = {{"create", "configmaps", 1}, {"get", "configmaps", 3},      {"list", "configmaps", 1},
                        {"patch", "configmaps", 1},  {"get", "deployments/status", 1}, {"", "configmaps", 6},
                        {"delete", "configmaps", 0}, {"", "", 7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.verb) + " " + k.resource);
    EXPECT_EQ(c.RequestCount(k.verb, k.resource), k.want);
  }
  // The map joins verb and path with a space; at() throws if that key is missing.
  EXPECT_EQ(c.RequestCounts().at("get configmaps"), 3);
  c.ResetRequestCounts();
  EXPECT_EQ(c.RequestCount("", ""), 0);
}

TEST_F(ControlTest, FailNextAnswersWithTheChosenStatus) {
  ASSERT_EQ(client_->Post(kConfigMaps, R"({"metadata":{"name":"c"}})").status, 201);
  struct Case {
    int code;
    int retry_after;
    const char* reason;
    const char* message;
  };
  // The text before "injected failure" in the 500 case is added by the error constructor, not by
  // the injected message.
  const Case cases[] = {
      {500, 0, "InternalError", "Internal error occurred: injected failure"},
      {503, 2, "ServiceUnavailable", "the server is currently unable to handle the request"},
      {429, 3, "TooManyRequests", "the server has received too many requests and has asked us to try again later"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    // Both uses are spent by the inner loop, so the third get must succeed and the next case
    // starts with no rule left over.
    sim_->control().FailNext({"get", "configmaps", "default", "c"}, 2, k.code, k.retry_after);
    for (int i = 0; i < 2; ++i) {
      HttpResult r = client_->Get(kConfigMaps + "/c");
      EXPECT_EQ(r.status, k.code);
      EXPECT_EQ(r.json["reason"], k.reason);
      EXPECT_EQ(r.json["message"], k.message);
      if (k.retry_after > 0) {
        EXPECT_EQ(r.Header("Retry-After"), std::to_string(k.retry_after));
        EXPECT_EQ(r.json["details"]["retryAfterSeconds"], k.retry_after);
      }
    }
    EXPECT_EQ(client_->Get(kConfigMaps + "/c").status, 200);
  }
  // Requests that do not match are served.
  sim_->control().FailNext({"list", "", "", ""}, 1, 500);
  // The get does not match the list rule and must not use it up; the list that follows still finds
  // it and fails.
  EXPECT_EQ(client_->Get(kConfigMaps + "/c").status, 200);
  EXPECT_EQ(client_->Get(kConfigMaps).status, 500);
}

TEST_F(ControlTest, InjectedConflictFailsTheNextUpdateOnly) {
  HttpResult c = client_->Post(kConfigMaps, R"({"metadata":{"name":"c"}})");
  // The verb is left empty on purpose: the get below matches every field of the rule, yet it must
  // be served and must leave the rule for the put.
  sim_->control().InjectConflict({"", "configmaps", "", "c"});
  EXPECT_EQ(client_->Get(kConfigMaps + "/c").status, 200);
  HttpResult r = client_->Put(kConfigMaps + "/c", c.json.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["message"],
            "Operation cannot be fulfilled on configmaps \"c\": the object has been modified; please apply your "
            "changes to the latest version and try again");
  // The same body is accepted now because the refused put stored nothing, so the resourceVersion
  // returned by the create is still current.
  EXPECT_EQ(client_->Put(kConfigMaps + "/c", c.json.dump()).status, 200);
}

TEST_F(ControlTest, DelayHoldsMatchingRequests) {
  sim_->control().Delay({"list", "configmaps", "", ""}, std::chrono::milliseconds(300), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Get(kConfigMaps).status, 200);
  // Only a lower bound is checked, so a slow machine cannot make the test fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  sim_->control().ClearFaults();
}

// Latency covers more than resource requests: the paths are a resource list, API discovery and the
// server version.
TEST(LatencyTest, EveryAPIRequestIsAnsweredThatMuchLater) {
  Options o;
  o.latency = std::chrono::milliseconds(40);
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  TestClient client(sim);
  for (const char* path : {"/api/v1/namespaces", "/apis", "/version"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Get(path).status, 200) << path;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40)) << path;
  }
  // The simulator's own calls do not wait.
  EXPECT_TRUE(sim.Create({"", "v1", "namespaces"}, {{"metadata", {{"name", "quick"}}}}).ok());
}

TEST_F(ControlTest, RestartKeepsStateAndPort) {
  ASSERT_EQ(client_->Post(kConfigMaps, R"({"metadata":{"name":"kept"}})").status, 201);
  uint64_t rv = sim_->ResourceVersion();
  int port = sim_->port();
  // Watching from the current resourceVersion leaves no earlier event to send, so the stream just
  // stays open until the restart ends it.
  WatchReader w(port, kConfigMaps + "?watch=true&timeoutSeconds=30&resourceVersion=" + std::to_string(rv));
  // Waits for the response status so that the watch is really being served before the restart;
  // otherwise there might be no open stream to end.
  ASSERT_TRUE(Eventually([&] { return w.status() == 200; }));
  ASSERT_TRUE(sim_->Restart().ok());
  EXPECT_TRUE(w.WaitForEnd());
  EXPECT_EQ(sim_->port(), port);
  EXPECT_EQ(sim_->ResourceVersion(), rv);
  EXPECT_EQ(client_->Get(kConfigMaps + "/kept").status, 200);
  HttpResult next = client_->Post(kConfigMaps, R"({"metadata":{"name":"next"}})");
  // The next write takes exactly rv + 1, which shows that the version counter went on from its old
  // value and that the restart itself wrote nothing.
  EXPECT_EQ(next.json["metadata"]["resourceVersion"], std::to_string(rv + 1));
}

// Drives the same controls through their HTTP endpoints. The calls share one simulator and build
// on each other, so their order matters: the counts checked midway depend on the create and the
// failed get before them.
TEST_F(ControlTest, ControlEndpointsOverHTTP) {
  ASSERT_EQ(client_->Post(kConfigMaps, R"({"metadata":{"name":"c"}})").status, 201);
  EXPECT_EQ(client_->Post("/kubesim/control/fail",
                          R"({"verb":"get","resource":"configmaps","count":1,"code":503,"retryAfterSeconds":1})")
                .status,
            200);
  HttpResult failed = client_->Get(kConfigMaps + "/c");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.Header("Retry-After"), "1");

  HttpResult counts = client_->Get("/kubesim/control/requests");
  ASSERT_EQ(counts.status, 200);
  // The get that was answered with 503 is included, since requests are counted before faults are
  // applied.
  EXPECT_EQ(counts.json["counts"]["get configmaps"], 1);
  EXPECT_EQ(counts.json["counts"]["create configmaps"], 1);
  EXPECT_EQ(client_->Delete("/kubesim/control/requests").status, 200);
  // Still empty although control requests were made in between, so the control endpoints do not
  // count themselves.
  EXPECT_EQ(client_->Get("/kubesim/control/requests").json["counts"], Json::object());

  EXPECT_EQ(client_->Post("/kubesim/control/conflict", R"({"verb":"patch","name":"c"})").status, 200);
  // The patch body is empty and would change nothing, so the 409 can only come from the injected
  // rule.
  EXPECT_EQ(client_->Patch(kConfigMaps + "/c", "{}").status, 409);

  EXPECT_EQ(client_->Post("/kubesim/control/delay", R"({"resource":"configmaps","milliseconds":10,"count":1})").status,
            200);
  EXPECT_EQ(client_->Delete("/kubesim/control/faults").status, 200);

  WatchReader w(sim_->port(), kConfigMaps + "?watch=true&timeoutSeconds=30");
  // The watch has to be open before close-watches is called, or there would be nothing to close.
  ASSERT_TRUE(Eventually([&] { return w.status() == 200; }));
  EXPECT_EQ(client_->Post("/kubesim/control/close-watches", "").status, 200);
  EXPECT_TRUE(w.WaitForEnd());

  EXPECT_EQ(client_->Post("/kubesim/control/restart", "").status, 202);
  // The restart is answered with 202, meaning accepted rather than finished, so the get is retried
  // while the server may be unreachable. The object must still be there afterwards.
  EXPECT_TRUE(Eventually([&] { return client_->Get(kConfigMaps + "/c").status == 200; }));

  HttpResult unknown = client_->Post("/kubesim/control/nothing", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["message"], "no control endpoint POST /kubesim/control/nothing");
  // The body is valid JSON but an array, not the object of named fields the endpoint takes.
  EXPECT_EQ(client_->Post("/kubesim/control/fail", "[1]").status, 400);
}

TEST_F(ControlTest, DirectStateAccess) {
  const kube::GroupVersionResource cms{"", "v1", "configmaps"};
  auto created = sim_->Create(cms, Json::parse(R"({"metadata":{"name":"d","namespace":"default"},"data":{"a":"1"}})"));
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ((*created)["kind"], "ConfigMap");
  auto got = sim_->Get(cms, "default", "d");
  ASSERT_TRUE(got.ok());
  // Comparing the whole object shows that Create returns what was stored, including the fields the
  // server fills in, and not just an echo of the input.
  EXPECT_EQ(*got, *created);
  // The copy keeps the resourceVersion it was read with, so the update is made against the current
  // object and not refused as stale.
  Json changed = *got;
  changed["data"]["a"] = "2";
  auto updated = sim_->Update(cms, changed);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ((*updated)["data"]["a"], "2");
  EXPECT_EQ(sim_->List(cms, "default").size(), 1u);
  EXPECT_TRUE(sim_->Delete(cms, "default", "d").ok());
  auto missing = sim_->Get(cms, "default", "d");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "configmaps \"d\" not found");

  const kube::GroupVersionResource deps{"apps", "v1", "deployments"};
  // The template's labels match the selector, as Kubernetes requires of a Deployment.
  auto dep = sim_->Create(
      deps,
      Json::parse(R"({"metadata":{"name":"x","namespace":"default"},"spec":{"selector":{"matchLabels":{"a":"b"}},)"
                  R"("template":{"metadata":{"labels":{"a":"b"}}}}})"));
  ASSERT_TRUE(dep.ok());
  Json status = *dep;
  status["status"] = {{"readyReplicas", 1}};
  auto s = sim_->UpdateStatus(deps, status);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)["status"]["readyReplicas"], 1);
  // Reads over HTTP what was written directly, showing that both routes reach the same state. This
  // is the only HTTP request in the test, hence the 1 in the final count.
  EXPECT_EQ(client_->Get("/apis/apps/v1/namespaces/default/deployments/x").json["status"]["readyReplicas"], 1);
  // Direct access is neither counted nor subject to faults.
  EXPECT_EQ(sim_->control().RequestCount("", ""), 1);
}

}  // namespace
}  // namespace kubesim
