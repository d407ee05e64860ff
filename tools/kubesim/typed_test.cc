// Built-in objects are stored as the API server stores them: decoded into
// their Go type and encoded again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;

constexpr const char* kDeployments = "/apis/apps/v1/namespaces/default/deployments";
constexpr const char* kConfigMaps = "/api/v1/namespaces/default/configmaps";

Json Deployment(const std::string& spec_extra) {
  return Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{)" +
                     spec_extra + R"("replicas":1,"selector":{"matchLabels":{"app":"x"}},
      "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"i"}]}}}})");
}

std::string ThreeReplicas() {
  Json d = Deployment("");
  d["spec"]["replicas"] = "three";
  return d.dump();
}

class TypedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(Options{});
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(TypedTest, StoresWhatTheTypeKeeps) {
  HttpResult r = client_->Post(kDeployments, Deployment(R"("paused":false,"color":"red",)").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // The field the type lacks is dropped with a warning (the default field
  // validation is Warn); a false omitempty field is not stored; absent
  // structs come back as their zero values.
  EXPECT_EQ(r.Header("Warning"), R"(299 - "unknown field \"spec.color\"")");
  HttpResult got = client_->Get(std::string(kDeployments) + "/d");
  ASSERT_EQ(got.status, 200);
  EXPECT_FALSE(got.json["spec"].contains("paused"));
  EXPECT_FALSE(got.json["spec"].contains("color"));
  EXPECT_EQ(got.json["spec"]["template"]["metadata"]["creationTimestamp"], Json());
  EXPECT_TRUE(got.json["spec"]["template"]["metadata"].contains("creationTimestamp"));

  // A CRD's false preserveUnknownFields is not stored either.
  r = client_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced","preserveUnknownFields":false,
      "names":{"plural":"widgets","kind":"Widget"},
      "versions":[{"name":"v1","served":true,"storage":true,
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(r.json["spec"].contains("preserveUnknownFields"));
  EXPECT_EQ(r.json["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["x-kubernetes-preserve-unknown-fields"],
            true);
}

TEST_F(TypedTest, RefusesValuesOfTheWrongTypeAndUnknownFieldsWhenStrict) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int code;
    std::string message;  // for refusals
    std::string warning;  // for acceptances: the Warning header
  };
  const Case cases[] = {
      {"a string where an integer belongs", kDeployments, ThreeReplicas(), 400,
       "Deployment in version \"v1\" cannot be handled as a Deployment: json: cannot unmarshal string into Go "
       "struct field DeploymentSpec.spec.replicas of type int32",
       ""},
      {"a number as a label value", kConfigMaps, R"({"metadata":{"name":"a","labels":{"a":1}}})", 400,
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal number into Go struct "
       "field ObjectMeta.metadata.labels of type string",
       ""},
      {"unknown fields, Strict", std::string(kConfigMaps) + "?fieldValidation=Strict",
       R"({"metadata":{"name":"b","bogus":1},"color":"red"})", 400,
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: unknown field "
       "\"color\", unknown field \"metadata.bogus\"",
       ""},
      {"unknown fields, Ignore", std::string(kConfigMaps) + "?fieldValidation=Ignore",
       R"({"metadata":{"name":"c"},"color":"red"})", 201, "", ""},
      {"unknown fields, Warn", std::string(kConfigMaps) + "?fieldValidation=Warn",
       R"({"metadata":{"name":"d"},"color":"red"})", 201, "", R"(299 - "unknown field \"color\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = client_->Post(c.path, c.body);
    EXPECT_EQ(r.status, c.code) << r.body;
    if (c.code == 400) {
      EXPECT_EQ(r.json["reason"], "BadRequest");
      EXPECT_EQ(r.json["message"], c.message);
    } else {
      EXPECT_FALSE(r.json.contains("color"));
      EXPECT_EQ(r.Header("Warning"), c.warning);
    }
  }
}

// A write that changes nothing the server stores keeps the resourceVersion
// and the generation.
TEST_F(TypedTest, AWriteOfOnlyWhatIsNotStoredIsNoWrite) {
  HttpResult created = client_->Post(kDeployments, Deployment("").dump());
  ASSERT_EQ(created.status, 201) << created.body;
  Json next = created.json;
  next["spec"]["paused"] = false;
  next["spec"]["template"]["spec"]["containers"][0]["stdin"] = false;
  next["spec"]["template"]["spec"]["containers"][0]["bogus"] = "x";
  HttpResult updated = client_->Put(std::string(kDeployments) + "/d", next.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["metadata"]["resourceVersion"], created.json["metadata"]["resourceVersion"]);
  EXPECT_EQ(updated.json["metadata"]["generation"], 1);

  HttpResult patched = client_->Patch(std::string(kDeployments) + "/d", R"({"spec":{"paused":false}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json["metadata"]["resourceVersion"], created.json["metadata"]["resourceVersion"]);
}

}  // namespace
}  // namespace kubesim
