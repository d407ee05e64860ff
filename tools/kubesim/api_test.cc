// Object semantics of the simulated API server, through raw HTTP.
#include <gtest/gtest.h>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/table.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::Eventually;
using testing::HttpResult;
using testing::TestClient;

// Both versions are served, but only v1 is stored and only v1 declares the status subresource, so
// discovery of v1 lists exactly two resources, widgets and widgets/status. The schemas keep
// unknown fields, which lets tests send fields such as spec.a or status.phase without declaring
// them.
constexpr const char* kWidgetCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
    "names": {"plural": "widgets", "singular": "widget", "kind": "Widget", "shortNames": ["wd"]},
    "versions": [
      {"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
       "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}},
      {"name": "v1beta1", "served": true, "storage": false,
       "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

// An empty `ns` leaves metadata.namespace out, so the server has to take the namespace from the
// URL; a namespace that differs from the URL's is refused with 400. Empty labels are left out too,
// which gives the selector tests an object without any label.
Json ConfigMap(const std::string& ns, const std::string& name, const Json& labels = Json::object()) {
  Json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", {{"k", "v"}}}};
  if (!ns.empty()) cm["metadata"]["namespace"] = ns;
  if (!labels.empty()) cm["metadata"]["labels"] = labels;
  return cm;
}

// The body sends a status of 7 replicas and no update strategy, because the tests check that
// creation drops the first and fills in the second. `name` is pasted into the JSON unescaped, so
// it must not contain quotes or backslashes.
Json Deployment(const std::string& name) {
  return Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" + name +
                     R"(","namespace":"default"},"spec":{"replicas":2,"selector":{"matchLabels":{"app":"x"}},
      "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"nginx:1.25"}]}}},
      "status":{"replicas":7}})");
}

// Keeps the order of the list, so comparing the result with an expected vector checks the server's
// ordering as well as the selection. The answer must be a list with items; callers assert status
// 200 first.
std::vector<std::string> Names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list["items"]) out.push_back(item["metadata"]["name"].get<std::string>());
  return out;
}

// Gives each test its own simulator and a client that talks to it over HTTP, so objects and
// resource versions do not leak between tests. The helpers check that their creations succeed, and
// the tests then compare the answers field by field.
class ApiTest : public ::testing::Test {
 protected:
  // Default options suit nearly all tests. One that needs others calls Start again, which replaces
  // both the simulator and the client.
  void SetUp() override { Start(Options{}); }

  // Has to return void, because the ASSERT macros leave the function with a plain return.
  void Start(Options o) {
    // Overrides whatever the caller set. The delay has to be long enough for a test to act on a
    // namespace while it is still terminating, and short enough for the polling that waits for its
    // removal.
    o.namespace_termination = std::chrono::milliseconds(200);
    sim_ = std::make_unique<Simulator>(std::move(o));
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
  }

  // Uses EXPECT rather than ASSERT because the function returns a value, so a failed creation is
  // reported and the test runs on. The answer is returned so that callers can use what the server
  // filled in, such as uid and resourceVersion.
  HttpResult Create(const std::string& path, const Json& obj) {
    HttpResult r = client_->Post(path, obj.dump());
    EXPECT_EQ(r.status, 201) << path << ": " << r.body;
    return r;
  }

  // Callers use the widget paths right after this returns, without polling, so they rely on the
  // definition being served by the time the creation is answered.
  void CreateWidgetCRD() {
    HttpResult r = client_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kWidgetCRD);
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // `client_` is built from `*sim_` and declared after it; members are destroyed in reverse order,
  // so the client goes before the simulator.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

// Like the API server, answers are gzip-compressed for clients that accept it
// only from 128 KB on; smaller ones go out as they are.
TEST_F(ApiTest, CompressesOnlyLargeAnswers) {
  Json cm = ConfigMap("default", "big");
  // 200 * 1024 is 204800 bytes, well above the limit of 131072, so the object is large enough by
  // itself whatever its metadata adds.
  cm["data"]["k"] = std::string(200 * 1024, 'x');
  Create("/api/v1/namespaces/default/configmaps", cm);
  Create("/api/v1/namespaces/default/configmaps", ConfigMap("default", "small"));
  struct Case {
    std::string path;
    std::string encoding;
  };
  // An empty encoding means that the header is absent. The two list cases read the same
  // collection: the full list contains "big" and is compressed, while the one filtered down to
  // "small" is not, so it is the size of the answer that counts and not that of the stored data.
  const Case cases[] = {
      {"/api/v1/namespaces/default/configmaps/small", ""},
      {"/api/v1/namespaces/default/configmaps/big", "gzip"},
      {"/api/v1/namespaces/default/configmaps", "gzip"},
      {"/api/v1/namespaces/default/configmaps?fieldSelector=metadata.name%3Dsmall", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Client http("127.0.0.1", sim_->port());
    // The answer is left as it was sent, and the explicit header below is what asks for gzip.
    http.set_decompress(false);
    auto res = http.Get(c.path.c_str(), httplib::Headers{{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
  }
}

TEST_F(ApiTest, CreateSetsServerFieldsAndReadsBack) {
  // The object names no namespace, so the "default" expected below can only come from the URL.
  HttpResult created = Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "c1"));
  const Json& meta = created.json["metadata"];
  EXPECT_EQ(meta["namespace"], "default");
  // A UUID in text form is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(meta["uid"].get<std::string>().size(), 36u);
  EXPECT_FALSE(meta["creationTimestamp"].get<std::string>().empty());
  // ConfigMaps have no generation at all, unlike the Deployment below, which starts at 1.
  EXPECT_FALSE(meta.contains("generation"));
  // The object carries the version of the write that created it. Nothing is written between here
  // and the list below, so the simulator's current version and the list's version must be the same
  // number.
  uint64_t rv = std::stoull(meta["resourceVersion"].get<std::string>());
  EXPECT_EQ(rv, sim_->ResourceVersion());

  HttpResult got = client_->Get("/api/v1/namespaces/default/configmaps/c1");
  ASSERT_EQ(got.status, 200);
  // Creation has to answer with the object as stored, defaults included, or this comparison of the
  // whole object fails.
  EXPECT_EQ(got.json, created.json);
  EXPECT_EQ(got.json["kind"], "ConfigMap");
  EXPECT_EQ(got.json["apiVersion"], "v1");

  HttpResult list = client_->Get("/api/v1/namespaces/default/configmaps");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["kind"], "ConfigMapList");
  EXPECT_EQ(list.json["apiVersion"], "v1");
  EXPECT_EQ(list.json["metadata"]["resourceVersion"], std::to_string(rv));
  ASSERT_EQ(list.json["items"].size(), 1u);
  // Items of built-in lists carry no type fields.
  EXPECT_FALSE(list.json["items"][0].contains("kind"));

  HttpResult dep = Create("/apis/apps/v1/namespaces/default/deployments", Deployment("d1"));
  EXPECT_EQ(dep.json["metadata"]["generation"], 1);
  // The 7 replicas sent in the body are gone, and what is left is an empty object rather than a
  // missing field.
  EXPECT_EQ(dep.json["status"], Json::object());
  EXPECT_EQ(dep.json["spec"]["strategy"]["type"], "RollingUpdate");

  // The body has neither kind nor apiVersion; the server accepts that and goes by the resource in
  // the URL. Only a type that contradicts the URL is an error.
  HttpResult generated =
      Create("/api/v1/namespaces/default/configmaps", Json::parse(R"({"metadata":{"generateName":"gen-"}})"));
  std::string name = generated.json["metadata"]["name"];
  // The 4 characters of "gen-" and a generated suffix of 5 make 9.
  EXPECT_EQ(name.size(), 9u);
  EXPECT_EQ(name.rfind("gen-", 0), 0u);
}

// Runs one table of failing requests against a single simulator. Each request is refused, so none
// changes the state that the later ones depend on; a case that succeeded could break those after
// it.
TEST_F(ApiTest, ErrorAnswersCarryTheServersStatus) {
  Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "exists"));
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::string content_type;
    int code;
    const char* reason;
    std::string message;
  };
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  const std::string subdomain_rule =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
      "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  // Messages name a core kind plainly ("ConfigMap") and add the group to others
  // ("Deployment.apps"). The stale update works only as long as "exists" is not at version 1. The
  // 5000 open brackets must end in the same parse error as a lone "{" instead of exhausting the
  // stack. The renaming patch gets the same message as the PUT with another name, since the name
  // is checked on the object that the patch produces.
  const Case cases[] = {
      {"get missing", "GET", cms + "/missing", "", "", 404, "NotFound", "configmaps \"missing\" not found"},
      {"create existing", "POST", cms, ConfigMap("", "exists").dump(), "application/json", 409, "AlreadyExists",
       "configmaps \"exists\" already exists"},
      {"update stale", "PUT", cms + "/exists",
       R"({"metadata":{"name":"exists","resourceVersion":"1"},"data":{"k":"w"}})", "application/json", 409,
       "Conflict",
       "Operation cannot be fulfilled on configmaps \"exists\": the object has been modified; please apply your "
       "changes to the latest version and try again"},
      {"create in missing namespace", "POST", "/api/v1/namespaces/nope/configmaps", ConfigMap("", "x").dump(),
       "application/json", 404, "NotFound", "namespaces \"nope\" not found"},
      {"invalid name", "POST", cms, ConfigMap("", "Bad_Name").dump(), "application/json", 422, "Invalid",
       "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": " + subdomain_rule},
      {"invalid namespace name", "POST", "/api/v1/namespaces", R"({"metadata":{"name":"Bad"}})", "application/json",
       422, "Invalid",
       "Namespace \"Bad\" is invalid: metadata.name: Invalid value: \"Bad\": a lowercase RFC 1123 label must "
       "consist of lower case alphanumeric characters or '-', and must start and end with an alphanumeric "
       "character (e.g. 'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')"},
      {"negative replicas", "POST", "/apis/apps/v1/namespaces/default/deployments",
       R"({"metadata":{"name":"d"},"spec":{"replicas":-1,"selector":{"matchLabels":{"a":"b"}},)"
       R"("template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"i"}]}}}})",
       "application/json", 422, "Invalid",
       "Deployment.apps \"d\" is invalid: spec.replicas: Invalid value: -1: must be greater than or equal to 0"},
      {"webhook timeout beyond 30 s", "POST", "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations",
       R"({"metadata":{"name":"w"},"webhooks":[{"name":"a.example.com","timeoutSeconds":31,"sideEffects":"None",)"
       R"("admissionReviewVersions":["v1"],"clientConfig":{"url":"https://example.com"}}]})",
       "application/json", 422, "Invalid",
       "ValidatingWebhookConfiguration.admissionregistration.k8s.io \"w\" is invalid: webhooks[0].timeoutSeconds: "
       "Invalid value: 31: the timeout value must be between 1 and 30 seconds"},
      {"no name", "POST", cms, R"({"data":{}})", "application/json", 422, "Invalid",
       "ConfigMap \"\" is invalid: metadata.name: Required value: name or generateName is required"},
      {"malformed json", "POST", cms, "{", "application/json", 400, "BadRequest",
       "couldn't get version/kind; json parse error: invalid character in JSON input"},
      {"wrong kind", "POST", cms, R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"s"}})",
       "application/json", 400, "BadRequest", "the kind in the data (Secret) does not match the expected kind (ConfigMap)"},
      {"wrong version", "POST", cms, R"({"kind":"ConfigMap","apiVersion":"v2","metadata":{"name":"s"}})",
       "application/json", 400, "BadRequest",
       "the API version in the data (v2) does not match the expected API version (v1)"},
      {"namespace mismatch", "POST", cms, ConfigMap("kube-system", "x").dump(), "application/json", 400,
       "BadRequest", "the namespace of the provided object does not match the namespace sent on the request"},
      {"name mismatch", "PUT", cms + "/exists", ConfigMap("", "other").dump(), "application/json", 400,
       "BadRequest", "the name of the object (other) does not match the name on the URL (exists)"},
      {"unknown resource", "GET", "/api/v1/widgets", "", "", 404, "NotFound",
       "the server could not find the requested resource"},
      {"unknown patch type", "PATCH", cms + "/exists", "{}", "text/plain", 415, "UnsupportedMediaType",
       "the body of the request was in an unknown format - accepted media types include: "
       "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml, "
       "application/strategic-merge-patch+json"},
      {"delete missing", "DELETE", cms + "/missing", "", "", 404, "NotFound", "configmaps \"missing\" not found"},
      {"delete a system namespace", "DELETE", "/api/v1/namespaces/kube-system", "", "", 403, "Forbidden",
       "namespaces \"kube-system\" is forbidden: this namespace may not be deleted"},
      {"nesting too deep", "POST", cms, std::string(5000, '['), "application/json", 400, "BadRequest",
       "couldn't get version/kind; json parse error: invalid character in JSON input"},
      {"metadata of the wrong type", "POST", cms, R"({"metadata":{"name":5}})", "application/json", 400,
       "BadRequest", "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.name of type string"},
      {"patch making a non-object", "PATCH", cms + "/exists", R"([{"op":"replace","path":"","value":5}])",
       "application/json-patch+json", 400, "BadRequest", "the patch did not produce an object"},
      {"patch renaming", "PATCH", cms + "/exists", R"({"metadata":{"name":"other"}})", "application/merge-patch+json",
       400, "BadRequest", "the name of the object (other) does not match the name on the URL (exists)"},
      {"create with a resourceVersion", "POST", cms, R"({"metadata":{"name":"rv","resourceVersion":"5"}})",
       "application/json", 500, "InternalError",
       "Internal error occurred: resourceVersion should not be set on objects to be created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = client_->Do(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.code) << r.body;
    EXPECT_EQ(r.json["kind"], "Status");
    EXPECT_EQ(r.json["status"], "Failure");
    // The Status body repeats the HTTP status code, and the two must agree.
    EXPECT_EQ(r.json["code"], c.code);
    EXPECT_EQ(r.json["reason"], c.reason);
    // The whole text is compared, so any change to the server's wording has to be made in the
    // table too.
    EXPECT_EQ(r.json["message"], c.message);
  }
}

// Built-in resources accept an update without a resourceVersion and overwrite whatever is stored;
// custom resources refuse it.
TEST_F(ApiTest, UpdatesWithoutResourceVersion) {
  Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "c"));
  HttpResult r = client_->Put("/api/v1/namespaces/default/configmaps/c", ConfigMap("", "c", {{"a", "b"}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["metadata"]["labels"]["a"], "b");

  CreateWidgetCRD();
  Create("/apis/example.com/v1/namespaces/default/widgets",
         Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1"}})"));
  // The body is valid apart from the missing metadata.resourceVersion, which the error reports as
  // the value 0.
  r = client_->Put("/apis/example.com/v1/namespaces/default/widgets/w1",
                   R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1"},"spec":{}})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json["message"],
            "widgets.example.com \"w1\" is invalid: metadata.resourceVersion: Invalid value: 0: must be specified "
            "for an update");
  EXPECT_EQ(r.json["details"]["causes"][0]["field"], "metadata.resourceVersion");
}

// Follows one Deployment through a chain of updates: created at 1, still 1 after a label, 2 after
// the replicas, 3 after an annotation.
TEST_F(ApiTest, GenerationFollowsEverythingButMetadataAndStatus) {
  HttpResult d = Create("/apis/apps/v1/namespaces/default/deployments", Deployment("d"));
  const std::string path = "/apis/apps/v1/namespaces/default/deployments/d";
  Json obj = d.json;
  obj["metadata"]["labels"] = {{"x", "y"}};
  HttpResult r = client_->Put(path, obj.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["metadata"]["generation"], 1);
  // Each step starts from the previous answer, because that one holds the current resourceVersion;
  // reusing an older copy would be answered with a 409 conflict.
  obj = r.json;
  obj["spec"]["replicas"] = 3;
  r = client_->Put(path, obj.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["metadata"]["generation"], 2);
  // A Deployment's annotations count as its spec does (they are copied to
  // its replica sets).
  obj = r.json;
  obj["metadata"]["annotations"] = {{"deployment.kubernetes.io/revision", "1"}};
  r = client_->Put(path, obj.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["metadata"]["generation"], 3);

  // An update that changes nothing writes nothing.
  HttpResult same = client_->Put(path, r.json.dump());
  ASSERT_EQ(same.status, 200);
  // An unchanged resourceVersion is what shows that nothing was written, since a write would have
  // given the object a new one.
  EXPECT_EQ(same.json["metadata"]["resourceVersion"], r.json["metadata"]["resourceVersion"]);
}

TEST_F(ApiTest, StatusSubresource) {
  const std::string path = "/apis/apps/v1/namespaces/default/deployments/d";
  HttpResult d = Create("/apis/apps/v1/namespaces/default/deployments", Deployment("d"));
  // Status updates change only status, and not the generation.
  Json obj = d.json;
  // The request changes status, spec and labels at once, so the checks below can tell which parts
  // the status path takes over: readyReplicas becomes 2, while spec.replicas stays 2 instead of 9
  // and the label never appears.
  obj["status"] = {{"replicas", 2}, {"readyReplicas", 2}};
  obj["spec"]["replicas"] = 9;
  obj["metadata"]["labels"] = {{"ignored", "yes"}};
  HttpResult s = client_->Put(path + "/status", obj.dump());
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json["status"]["readyReplicas"], 2);
  EXPECT_EQ(s.json["spec"]["replicas"], 2);
  EXPECT_FALSE(s.json["metadata"].contains("labels"));
  EXPECT_EQ(s.json["metadata"]["generation"], 1);
  // Although the generation stands still, this was a real write and the object has a new version.
  EXPECT_NE(s.json["metadata"]["resourceVersion"], d.json["metadata"]["resourceVersion"]);

  // Ordinary updates keep the stored status.
  obj = s.json;
  // This status differs from the stored one and lacks readyReplicas. Finding readyReplicas still
  // at 2 afterwards shows that the whole status sent here was ignored, while the spec change to 4
  // went through.
  obj["status"] = {{"replicas", 0}};
  obj["spec"]["replicas"] = 4;
  HttpResult u = client_->Put(path, obj.dump());
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json["status"]["readyReplicas"], 2);
  EXPECT_EQ(u.json["spec"]["replicas"], 4);

  // The same holds for a custom resource with a status subresource, whose
  // creation drops any status given.
  CreateWidgetCRD();
  HttpResult w = Create(
      "/apis/example.com/v1/namespaces/default/widgets",
      Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"},"spec":{"a":1},
                      "status":{"phase":"x"}})"));
  // Here the field is missing altogether, whereas a new Deployment comes back with an empty status
  // object.
  EXPECT_FALSE(w.json.contains("status"));
  // The patch also tries to set spec.a to 2. It stays 1 and the generation stays 1, so the status
  // path limits patches just as it limits updates.
  HttpResult ws = client_->Patch("/apis/example.com/v1/namespaces/default/widgets/w/status",
                                 R"({"status":{"phase":"Ready"},"spec":{"a":2}})");
  ASSERT_EQ(ws.status, 200) << ws.body;
  EXPECT_EQ(ws.json["status"]["phase"], "Ready");
  EXPECT_EQ(ws.json["spec"]["a"], 1);
  EXPECT_EQ(ws.json["metadata"]["generation"], 1);

  HttpResult none = client_->Get("/api/v1/namespaces/default/configmaps/x/status");
  EXPECT_EQ(none.status, 404);
}

// Applies the patch types in turn to the same Deployment, so each step sees the result of those
// before it, and the generation checked further down counts them all.
TEST_F(ApiTest, Patches) {
  Create("/apis/apps/v1/namespaces/default/deployments", Deployment("d"));
  const std::string path = "/apis/apps/v1/namespaces/default/deployments/d";
  HttpResult r = client_->Patch(path, R"({"metadata":{"labels":{"l":"1"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["metadata"]["labels"]["l"], "1");

  // A strategic merge patch matches containers by name: "s" is added, and "c" keeps its nginx
  // image although the patch lists it only in the order directive. That directive puts "c" first.
  // A plain merge patch would have replaced the array and lost "c".
  r = client_->Patch(path,
                     R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"c"},{"name":"s"}],
                         "containers":[{"name":"s","image":"busybox"}]}}}})",
                     "application/strategic-merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json["spec"]["template"]["spec"]["containers"].size(), 2u);
  EXPECT_EQ(r.json["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:1.25");

  r = client_->Patch(path, R"([{"op":"replace","path":"/spec/replicas","value":5}])", "application/json-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["spec"]["replicas"], 5);
  // Creation gives 1, the label patch leaves it there, the container patch makes it 2 and the
  // replicas patch 3.
  EXPECT_EQ(r.json["metadata"]["generation"], 3);

  // A resourceVersion inside a patch acts as a precondition. The Deployment has moved past version
  // 2, so the patch is refused instead of being applied to the latest object.
  r = client_->Patch(path, R"({"metadata":{"resourceVersion":"2"},"spec":{"replicas":1}})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["reason"], "Conflict");

  // Even an empty patch needs an existing object. The message names the resource with its group,
  // "deployments.apps".
  r = client_->Patch("/apis/apps/v1/namespaces/default/deployments/none", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["message"], "deployments.apps \"none\" not found");

  CreateWidgetCRD();
  Create("/apis/example.com/v1/namespaces/default/widgets",
         Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"}})"));
  // Strategic merging needs to know the merge key of each list, which comes from the built-in
  // types. Custom resources have no such types, so the format is refused as unsupported even for
  // an empty patch.
  r = client_->Patch("/apis/example.com/v1/namespaces/default/widgets/w", "{}",
                     "application/strategic-merge-patch+json");
  EXPECT_EQ(r.status, 415);
}

TEST_F(ApiTest, SelectorsOnLists) {
  Create("/api/v1/namespaces", Json::parse(R"({"metadata":{"name":"a"}})"));
  Create("/api/v1/namespaces", Json::parse(R"({"metadata":{"name":"b"}})"));
  // The labels are spread so that each operator picks a different set: "web" occurs in both
  // namespaces, "tier" only on a1, and b2 has no labels at all, which shows how selectors treat a
  // missing key.
  Create("/api/v1/namespaces/a/configmaps", ConfigMap("", "a1", {{"app", "web"}, {"tier", "front"}}));
  Create("/api/v1/namespaces/a/configmaps", ConfigMap("", "a2", {{"app", "db"}}));
  Create("/api/v1/namespaces/b/configmaps", ConfigMap("", "b1", {{"app", "web"}}));
  Create("/api/v1/namespaces/b/configmaps", ConfigMap("", "b2"));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> want;
  };
  // Results are expected by namespace and then by name. The first case also needs a fresh
  // simulator to hold no other ConfigMaps. "Not equals" and "notin" match b2 although it lacks the
  // label, as Kubernetes selectors do: app!=web gives a2, whose value is "db", and b2, which has
  // none.
  const Case cases[] = {
      {"all namespaces", "/api/v1/configmaps", {"a1", "a2", "b1", "b2"}},
      {"one namespace", "/api/v1/namespaces/b/configmaps", {"b1", "b2"}},
      {"equals", "/api/v1/configmaps?labelSelector=app%3Dweb", {"a1", "b1"}},
      {"double equals", "/api/v1/configmaps?labelSelector=app%3D%3Dweb", {"a1", "b1"}},
      {"not equals", "/api/v1/configmaps?labelSelector=app!%3Dweb", {"a2", "b2"}},
      {"in", "/api/v1/configmaps?labelSelector=app%20in%20(db,web)", {"a1", "a2", "b1"}},
      {"notin", "/api/v1/configmaps?labelSelector=app%20notin%20(web)", {"a2", "b2"}},
      {"exists", "/api/v1/configmaps?labelSelector=tier", {"a1"}},
      {"does not exist", "/api/v1/configmaps?labelSelector=!app", {"b2"}},
      {"conjunction", "/api/v1/configmaps?labelSelector=app%3Dweb,tier%3Dfront", {"a1"}},
      // Clients that leave "=" unencoded in a value: the pair splits at its first "=".
      {"unencoded equals", "/api/v1/configmaps?labelSelector=tier=front", {"a1"}},
      {"unencoded conjunction", "/api/v1/configmaps?labelSelector=app=web,tier=front", {"a1"}},
      {"field name", "/api/v1/configmaps?fieldSelector=metadata.name%3Db1", {"b1"}},
      {"field namespace", "/api/v1/configmaps?fieldSelector=metadata.namespace!%3Da", {"b1", "b2"}},
      {"labels and fields", "/api/v1/configmaps?labelSelector=app%3Dweb&fieldSelector=metadata.namespace%3Da",
       {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = client_->Get(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(r.json), c.want);
  }

  // A field that the server cannot select on is an error, not a selector that matches nothing;
  // otherwise a client would take the empty list for an answer.
  HttpResult bad = client_->Get("/api/v1/configmaps?fieldSelector=data.k%3Dv");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["message"], "field label not supported: data.k");
  // The set is never closed, so the selector cannot be parsed.
  bad = client_->Get("/api/v1/configmaps?labelSelector=a%20in%20(");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["reason"], "BadRequest");
}

// Five objects at two a page give pages of 2, 2 and 1. The first two pages carry a continue token,
// and the third ends the loop.
TEST_F(ApiTest, PagingWithLimitAndContinue) {
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) {
    Create("/api/v1/namespaces/default/configmaps", ConfigMap("", name));
  }
  std::vector<std::string> seen;
  std::string token;
  std::vector<int64_t> remaining;
  std::string rv;
  // Three pages are enough; the bound only keeps the loop from running forever if the server never
  // stopped handing out tokens.
  for (int page = 0; page < 5; ++page) {
    std::string path = "/api/v1/namespaces/default/configmaps?limit=2";
    // The token goes into the URL without escaping, so it may only contain characters that are
    // harmless in a query.
    if (!token.empty()) path += "&continue=" + token;
    HttpResult r = client_->Get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    // The version of the first page is kept, and later pages must report the same one even though
    // objects are created in between.
    if (rv.empty()) rv = r.json["metadata"]["resourceVersion"];
    EXPECT_EQ(r.json["metadata"]["resourceVersion"], rv);
    for (const auto& n : Names(r.json)) seen.push_back(n);
    // A missing token marks the last page. Leaving here also means that remainingItemCount is read
    // only where more items follow.
    if (!r.json["metadata"].contains("continue")) break;
    token = r.json["metadata"]["continue"];
    remaining.push_back(r.json["metadata"]["remainingItemCount"]);
    // Writes between pages change neither the list nor its version.
    Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "z" + std::to_string(page)));
  }
  // The objects written between the pages, z0 and z1, sort after p5, so they would turn up at the
  // end of this list if later pages read the current state.
  EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  // After the first page 5 - 2 = 3 objects remain, and after the second 3 - 2 = 1. Counting the
  // new objects would make these numbers larger.
  EXPECT_EQ(remaining, (std::vector<int64_t>{3, 1}));

  // A token that cannot be decoded is a bad request, unlike a genuine one that has grown too old,
  // which gets a 410.
  HttpResult bad = client_->Get("/api/v1/namespaces/default/configmaps?limit=2&continue=notatoken");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(ApiTest, ExpiredContinueToken) {
  Options o;
  // With only three events kept, the four creations made after the first page push the version
  // held by its token out of the window.
  o.event_window = 3;
  // Replaces the simulator that SetUp started, because the window is given when a simulator is
  // built.
  Start(o);
  for (const char* name : {"p1", "p2", "p3"}) Create("/api/v1/namespaces/default/configmaps", ConfigMap("", name));
  // One of three objects is returned, so the answer must carry a token for the rest.
  HttpResult first = client_->Get("/api/v1/namespaces/default/configmaps?limit=1");
  std::string token = first.json["metadata"]["continue"];
  for (const char* name : {"q1", "q2", "q3", "q4"}) Create("/api/v1/namespaces/default/configmaps", ConfigMap("", name));
  HttpResult r = client_->Get("/api/v1/namespaces/default/configmaps?limit=1&continue=" + token);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.json["reason"], "Expired");
  EXPECT_EQ(r.json["message"],
            "The provided continue parameter is too old to display a consistent list result. You can start a new "
            "list without the continue parameter, or use the continue token in this response to retrieve the "
            "remainder of the results. Continuing with the provided token results in an inconsistent list - objects "
            "that were created, modified, or deleted between the time the first chunk was returned and now may show "
            "up in the list.");
  // The error brings a new token along, so a client can go on with the remainder if it accepts an
  // inconsistent list.
  EXPECT_TRUE(r.json["metadata"].contains("continue"));
}

TEST_F(ApiTest, DeleteAnswers) {
  HttpResult cm = Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "c"));
  HttpResult r = client_->Delete("/api/v1/namespaces/default/configmaps/c");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the whole answer, so an extra field fails too. The details have no group, because
  // ConfigMaps belong to the core group; the Deployment below does report one. `dump` yields the
  // uid with its quotes, ready to be pasted into the JSON.
  EXPECT_EQ(r.json, Json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success",
      "details":{"name":"c","kind":"configmaps","uid":)" + cm.json["metadata"]["uid"].dump() + "}}"));
  EXPECT_EQ(client_->Get("/api/v1/namespaces/default/configmaps/c").status, 404);

  Create("/apis/apps/v1/namespaces/default/deployments", Deployment("d"));
  r = client_->Delete("/apis/apps/v1/namespaces/default/deployments/d", R"({"propagationPolicy":"Background"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["details"]["group"], "apps");
  EXPECT_EQ(r.json["details"]["kind"], "deployments");

  // Deleting a ServiceAccount answers with the deleted object instead of a Status, so clients
  // cannot count on one kind of answer for all resources.
  Create("/api/v1/namespaces/default/serviceaccounts", Json::parse(R"({"metadata":{"name":"sa"}})"));
  r = client_->Delete("/api/v1/namespaces/default/serviceaccounts/sa");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["kind"], "ServiceAccount");

  // No ConfigMap "x" exists, so getting 422 rather than 404 shows that the delete options are
  // checked before the object is looked up.
  r = client_->Delete("/api/v1/namespaces/default/configmaps/x", R"({"propagationPolicy":"Sometimes"})");
  EXPECT_EQ(r.status, 422);
}

TEST_F(ApiTest, FinalizersHoldDeletion) {
  Json cm = ConfigMap("", "f");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  Create("/api/v1/namespaces/default/configmaps", cm);
  // The deletion only marks the object: the answer is the object itself with a deletionTimestamp,
  // and it can still be read afterwards.
  HttpResult r = client_->Delete("/api/v1/namespaces/default/configmaps/f");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["kind"], "ConfigMap");
  EXPECT_TRUE(r.json["metadata"].contains("deletionTimestamp"));
  HttpResult got = client_->Get("/api/v1/namespaces/default/configmaps/f");
  ASSERT_EQ(got.status, 200);
  Json obj = got.json;
  // Removing the last finalizer from an object marked for deletion completes the deletion. The
  // update itself still answers 200, and the next read finds nothing.
  obj["metadata"].erase("finalizers");
  r = client_->Put("/api/v1/namespaces/default/configmaps/f", obj.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(client_->Get("/api/v1/namespaces/default/configmaps/f").status, 404);
}

TEST_F(ApiTest, NamespaceTermination) {
  Create("/api/v1/namespaces", Json::parse(R"({"metadata":{"name":"t"}})"));
  Create("/api/v1/namespaces/t/configmaps", ConfigMap("", "inside"));
  // The namespace is not gone when this answers; it comes back as an object in phase Terminating
  // and is removed after the delay set in Start.
  HttpResult r = client_->Delete("/api/v1/namespaces/t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["kind"], "Namespace");
  EXPECT_EQ(r.json["status"]["phase"], "Terminating");
  EXPECT_TRUE(r.json["metadata"].contains("deletionTimestamp"));

  // This has to arrive while the namespace is still terminating. Once it is removed, the same
  // request would be answered with 404, as for any missing namespace.
  HttpResult refused = client_->Post("/api/v1/namespaces/t/configmaps", ConfigMap("", "late").dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["reason"], "Forbidden");
  EXPECT_EQ(refused.json["message"],
            "configmaps \"late\" is forbidden: unable to create new content in namespace t because it is being "
            "terminated");
  // The cause lets a client tell this refusal from a 403 for lack of permission, which has the
  // same reason.
  EXPECT_EQ(refused.json["details"]["causes"][0]["reason"], "NamespaceTerminating");

  // The removal happens in the background, so the test polls for it. The namespace's contents must
  // be gone by the time the namespace itself is.
  EXPECT_TRUE(Eventually([&] { return client_->Get("/api/v1/namespaces/t").status == 404; }));
  EXPECT_EQ(client_->Get("/api/v1/namespaces/t/configmaps/inside").status, 404);
}

TEST_F(ApiTest, GarbageCollectionByOwnerReference) {
  HttpResult owner = Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "owner"));
  // The reference holds the owner's uid as well as its name, so an object that is later created
  // under the same name does not count as the owner.
  Json ref = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"}, {"uid", owner.json["metadata"]["uid"]}};
  for (const char* name : {"dep1", "dep2"}) {
    Json dep = ConfigMap("", name);
    dep["metadata"]["ownerReferences"] = Json::array({ref});
    Create("/api/v1/namespaces/default/configmaps", dep);
  }
  // This second owner with its dependent dep3 is kept for the orphaning step at the end; deleting
  // the first owner must leave both alone.
  HttpResult orphaned = Create("/api/v1/namespaces/default/configmaps", ConfigMap("", "owner2"));
  Json ref2 = ref;
  ref2["name"] = "owner2";
  ref2["uid"] = orphaned.json["metadata"]["uid"];
  Json dep3 = ConfigMap("", "dep3");
  dep3["metadata"]["ownerReferences"] = Json::array({ref2});
  Create("/api/v1/namespaces/default/configmaps", dep3);

  ASSERT_EQ(client_->Delete("/api/v1/namespaces/default/configmaps/owner").status, 200);
  EXPECT_TRUE(Eventually([&] {
    return client_->Get("/api/v1/namespaces/default/configmaps/dep1").status == 404 &&
           client_->Get("/api/v1/namespaces/default/configmaps/dep2").status == 404;
  }));

  // An absent owner of a kind the server does not serve is not known to be
  // gone: its dependent stays; one of a served kind is collected.
  Json unknown = ConfigMap("", "dep4");
  // Nothing in this test defines example.com/v1, so the server cannot look the Gadget up. The
  // owner of dep5 differs in that its kind is served, which makes its absence certain.
  unknown["metadata"]["ownerReferences"] = Json::array(
      {{{"apiVersion", "example.com/v1"}, {"kind", "Gadget"}, {"name", "g"}, {"uid", "absent-1"}}});
  Create("/api/v1/namespaces/default/configmaps", unknown);
  Json known = ConfigMap("", "dep5");
  known["metadata"]["ownerReferences"] = Json::array(
      {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "gone"}, {"uid", "absent-2"}}});
  Create("/api/v1/namespaces/default/configmaps", known);
  // dep4 was created before dep5, so waiting until dep5 is collected gives the collector the
  // chance to treat dep4 wrongly before the check that it is still there.
  EXPECT_TRUE(Eventually([&] { return client_->Get("/api/v1/namespaces/default/configmaps/dep5").status == 404; }));
  EXPECT_EQ(client_->Get("/api/v1/namespaces/default/configmaps/dep4").status, 200);

  // Orphaning removes the reference from the dependent, or the collector would delete dep3 for
  // having an absent owner. The check follows without polling, so the reference has to be gone
  // when the delete is answered.
  ASSERT_EQ(client_->Delete("/api/v1/namespaces/default/configmaps/owner2", R"({"propagationPolicy":"Orphan"})").status,
            200);
  HttpResult kept = client_->Get("/api/v1/namespaces/default/configmaps/dep3");
  ASSERT_EQ(kept.status, 200);
  EXPECT_FALSE(kept.json["metadata"].contains("ownerReferences"));
}

TEST_F(ApiTest, CustomResourceDefinitionLifecycle) {
  CreateWidgetCRD();
  HttpResult crd = client_->Get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com");
  ASSERT_EQ(crd.status, 200);
  // Conditions are looked up by position, so the order in which the server writes them matters
  // here.
  EXPECT_EQ(crd.json["status"]["conditions"][1]["type"], "Established");
  EXPECT_EQ(crd.json["status"]["storedVersions"], Json::array({"v1"}));

  HttpResult groups = client_->Get("/apis/example.com");
  ASSERT_EQ(groups.status, 200) << groups.body;
  // A stable version is preferred to a beta one, following the Kubernetes order of version names.
  EXPECT_EQ(groups.json["preferredVersion"]["version"], "v1");
  HttpResult resources = client_->Get("/apis/example.com/v1");
  ASSERT_EQ(resources.status, 200);
  ASSERT_EQ(resources.json["resources"].size(), 2u);
  EXPECT_EQ(resources.json["resources"][0]["name"], "widgets");
  EXPECT_EQ(resources.json["resources"][0]["shortNames"], Json::array({"wd"}));
  EXPECT_EQ(resources.json["resources"][1]["name"], "widgets/status");

  Create("/apis/example.com/v1/namespaces/default/widgets",
         Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"},"spec":{"a":1}})"));
  // The object was created through v1 and is read through the other served version: the same
  // object, with its apiVersion rewritten to the one in the URL.
  HttpResult beta = client_->Get("/apis/example.com/v1beta1/namespaces/default/widgets/w");
  ASSERT_EQ(beta.status, 200);
  EXPECT_EQ(beta.json["apiVersion"], "example.com/v1beta1");
  HttpResult list = client_->Get("/apis/example.com/v1/widgets");
  EXPECT_EQ(list.json["kind"], "WidgetList");
  // Items of a custom resource's list do carry their kind, unlike those of built-in lists.
  EXPECT_EQ(list.json["items"][0]["kind"], "Widget");

  // The only version has storage false. A definition needs exactly one storage version, so this
  // one is refused as invalid.
  HttpResult bad = client_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                                 R"({"metadata":{"name":"gadgets.example.com"},"spec":{"group":"example.com",
                                     "names":{"plural":"gadgets","kind":"Gadget"},"scope":"Namespaced",
                                     "versions":[{"name":"v1","served":true,"storage":false}]}})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json["reason"], "Invalid");

  // Deleting the definition takes its objects and its paths with it. The group disappears from
  // discovery as well, since no other definition belongs to it.
  ASSERT_EQ(client_->Delete("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com").status,
            200);
  EXPECT_EQ(client_->Get("/apis/example.com/v1/namespaces/default/widgets/w").status, 404);
  EXPECT_EQ(client_->Get("/apis/example.com").status, 404);
  // A new definition of the same resource starts empty.
  CreateWidgetCRD();
  // The path is served again by now, so this 404 is about the object: the old "w" did not come
  // back with the new definition.
  EXPECT_EQ(client_->Get("/apis/example.com/v1/namespaces/default/widgets/w").status, 404);
}

TEST_F(ApiTest, Discovery) {
  HttpResult version = client_->Get("/version");
  // These are the values of a simulator started with default options; a change of the default
  // version has to be carried over here.
  EXPECT_EQ(version.json["gitVersion"], "v1.27.3");
  EXPECT_EQ(version.json["major"], "1");
  EXPECT_EQ(version.json["minor"], "27");

  HttpResult api = client_->Get("/api");
  EXPECT_EQ(api.json["kind"], "APIVersions");
  EXPECT_EQ(api.json["versions"], Json::array({"v1"}));

  HttpResult apps = client_->Get("/apis/apps/v1");
  ASSERT_EQ(apps.status, 200);
  EXPECT_EQ(apps.json["kind"], "APIResourceList");
  EXPECT_EQ(apps.json["groupVersion"], "apps/v1");
  bool deployments = false, status = false;
  // Looks the entries up by name, so the order of resources does not matter. The verbs are
  // compared as an array, though, and must come in alphabetical order.
  for (const auto& r : apps.json["resources"]) {
    if (r["name"] == "deployments") {
      deployments = true;
      EXPECT_EQ(r["kind"], "Deployment");
      EXPECT_EQ(r["namespaced"], true);
      EXPECT_EQ(r["shortNames"], Json::array({"deploy"}));
      EXPECT_EQ(r["verbs"], Json::array({"create", "delete", "deletecollection", "get", "list", "patch", "update",
                                         "watch"}));
    }
    if (r["name"] == "deployments/status") status = true;
  }
  EXPECT_TRUE(deployments);
  EXPECT_TRUE(status);
  EXPECT_EQ(client_->Get("/apis/nothing.example.com/v1").status, 404);
  HttpResult unknown = client_->Get("/nothing");
  EXPECT_EQ(unknown.status, 404);
  // Paths outside the API get plain text with a line break at the end, not a Status object.
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(ApiTest, TablesForPeople) {
  // Asks for a table first and for plain JSON as the fallback, in the form that kubectl uses.
  const std::string accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  Create("/apis/apps/v1/namespaces/default/deployments", Deployment("d"));
  auto client = client_->MakeClient();
  auto res = client->Get("/apis/apps/v1/namespaces/default/deployments", {{"Accept", accept}});
  ASSERT_TRUE(res);
  Json table = Json::parse(res->body);
  EXPECT_EQ(table["kind"], "Table");
  EXPECT_EQ(table["apiVersion"], "meta.k8s.io/v1");
  std::vector<std::string> columns;
  for (const auto& c : table["columnDefinitions"]) columns.push_back(c["name"]);
  EXPECT_EQ(columns, (std::vector<std::string>{"Name", "Ready", "Up-to-date", "Available", "Age", "Containers",
                                               "Images"}));
  ASSERT_EQ(table["rows"].size(), 1u);
  const Json& cells = table["rows"][0]["cells"];
  // Ready replicas over wanted ones: the new Deployment has an empty status, which counts as 0,
  // and its spec asks for 2. The cells follow the order of the columns above, so 5 and 6 are the
  // containers and images.
  EXPECT_EQ(cells[0], "d");
  EXPECT_EQ(cells[1], "0/2");
  EXPECT_EQ(cells[5], "c");
  EXPECT_EQ(cells[6], "nginx:1.25");
  // A row holds only the object's metadata, which is enough for a client to tell name and
  // namespace without receiving the whole object.
  EXPECT_EQ(table["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(table["rows"][0]["object"]["metadata"]["namespace"], "default");

  // Getting a single object with this header also answers with a table, one that has a single row.
  res = client->Get("/api/v1/namespaces/kube-system", {{"Accept", accept}});
  ASSERT_TRUE(res);
  table = Json::parse(res->body);
  EXPECT_EQ(table["columnDefinitions"][1]["name"], "Status");
  EXPECT_EQ(table["rows"][0]["cells"][0], "kube-system");
  EXPECT_EQ(table["rows"][0]["cells"][1], "Active");
}

TEST(HumanDurationTest, AgesAsTheServerPrintsThem) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  // The cases sit at the points where the format changes. One second in the future still counts as
  // 0s, and five are invalid. 119 stays in seconds while 120 becomes 2m; 200 is 3 * 60 + 20, so
  // 3m20s; 3600 is still 60m, as hours appear only later. A second unit is left out when it is
  // zero, as in 9h or 3d, and a year counts as 365 days.
  const Case cases[] = {{-5, "<invalid>"}, {-1, "0s"},          {0, "0s"},         {119, "119s"},
                        {120, "2m"},       {200, "3m20s"},      {3600, "60m"},     {3 * 3600 + 60, "3h1m"},
                        {9 * 3600, "9h"},  {3 * 86400, "3d"},   {3 * 86400 + 7200, "3d2h"},
                        {30 * 86400, "30d"}, {3 * 365 * 86400, "3y"}, {3 * 365 * 86400 + 86400, "3y1d"},
                        {9 * 365 * 86400, "9y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(HumanDuration(c.seconds), c.want);
  }
}

TEST(ApiVersionTest, PodSecurityPoliciesServedOnlyBelowV125ByTextComparison) {
  struct Case {
    const char* version;
    bool served;
  };
  // Versions are compared character by character against "v1.25". "v1.100.0" counts as lower
  // because '1' sorts before '2', so the resource is served; "v1.9.0" counts as higher because '9'
  // sorts after '2', so it is not. Comparing them as numbers would turn both cases around.
  const Case cases[] = {{"v1.24.17", true}, {"v1.100.0", true}, {"v1.25.0", false},
                        {"v1.27.3", false}, {"v1.9.0", false},  {"v1.31.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Options o;
    o.version = c.version;
    // The version is fixed when a simulator is built, so each case starts its own instead of using
    // the fixture.
    Simulator sim(o);
    ASSERT_TRUE(sim.Start().ok());
    TestClient client(sim);
    HttpResult r = client.Get("/apis/policy/v1beta1/podsecuritypolicies");
    EXPECT_EQ(r.status, c.served ? 200 : 404) << r.body;
    // policy/v1 is there in each version, so a 404 above concerns the old resource and not the
    // policy group as a whole.
    EXPECT_EQ(client.Get("/apis/policy/v1").status, 200);
  }
}

}  // namespace
}  // namespace kubesim
