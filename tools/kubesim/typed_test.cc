// Built-in objects are stored as the API server stores them: decoded into
// their Go type and encoded again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;

// Collection paths: the tests append "/name" to reach one object or "?fieldValidation=" to pick a
// mode.
constexpr const char* kDeployments = "/apis/apps/v1/namespaces/default/deployments";
constexpr const char* kConfigMaps = "/api/v1/namespaces/default/configmaps";

// spec_extra is pasted as raw text at the start of the spec, so unless it is empty it must end
// with a comma, as in "paused":false, with the comma included. The object is always named "d", so
// one test can create it only once.
Json Deployment(const std::string& spec_extra) {
  return Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{)" + spec_extra +
                     R"("replicas":1,"selector":{"matchLabels":{"app":"x"}},
      "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"i"}]}}}})");
}

// Changes the parsed object, because a replicas field passed through spec_extra would stand beside
// the helper's own "replicas":1 as a duplicate key.
std::string ThreeReplicas() {
  Json d = Deployment("");
  d["spec"]["replicas"] = "three";
  return d.dump();
}

// googletest builds a new fixture for each test, so every test has its own simulator and object
// names can repeat between tests. The client is declared after the simulator and is therefore
// destroyed before it.
class TypedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // ServerDefaults waits for a quota's status to be filled in, which is this controller's work.
    o.quota_controller = true;
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->Start().ok());
    // The client takes the port from the simulator when it is constructed, so it is created only
    // after Start has succeeded.
    client_ = std::make_unique<TestClient>(*sim_);
  }

  // Defines the namespaced kind Gadget (example.com/v1) with `schema` as its
  // openAPIV3Schema, and waits until it is served.
  void CreateGadgets(const std::string& schema) {
    // The schema is pasted in as text and must be a complete JSON value. No status subresource is
    // declared, which the generation test depends on.
    const std::string definition = R"({"metadata":{"name":"gadgets.example.com"},
      "spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"gadgets","kind":"Gadget"},
        "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":)" +
                                   schema + "}}]}}";
    HttpResult crd = client_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", definition);
    // A failed ASSERT leaves only this helper, not the test that called it. Callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE so that they stop too.
    ASSERT_EQ(crd.status, 201) << crd.body;
    // The 201 says that the definition is stored, not that its kind is already served, so the list
    // path is polled until it answers 200. Without the wait, a post that follows at once could
    // arrive too early.
    ASSERT_TRUE(testing::Eventually([&] { return client_->Get(gadgets_).status == 200; }));
  }

  const std::string gadgets_ = "/apis/example.com/v1/namespaces/default/gadgets";
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(TypedTest, StoresWhatTheTypeKeeps) {
  // Two different reasons for a field to vanish: paused is a known field holding its zero value,
  // while color is unknown to the type. Only the second may give a warning, and the exact
  // comparison of the header below proves it.
  HttpResult r = client_->Post(kDeployments, Deployment(R"("paused":false,"color":"red",)").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // The field the type lacks is dropped with a warning (the default field
  // validation is Warn); a false omitempty field is not stored; absent
  // structs come back as their zero values, less the zero creation time,
  // which the type leaves out (omitzero).
  EXPECT_EQ(r.Header("Warning"), R"(299 - "unknown field \"spec.color\"")");
  // Reads the object again, so the checks apply to what was stored and not just to the answer of
  // the create.
  HttpResult got = client_->Get(std::string(kDeployments) + "/d");
  ASSERT_EQ(got.status, 200);
  EXPECT_FALSE(got.json["spec"].contains("paused"));
  EXPECT_FALSE(got.json["spec"].contains("color"));
  EXPECT_FALSE(got.json["spec"]["template"]["metadata"].contains("creationTimestamp"));

  // A CRD's false preserveUnknownFields is not stored either.
  r = client_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced","preserveUnknownFields":false,
      "names":{"plural":"widgets","kind":"Widget"},
      "versions":[{"name":"v1","served":true,"storage":true,
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(r.json["spec"].contains("preserveUnknownFields"));
  // The counterpart to the dropped field: a true value inside the schema has to survive the same
  // decode.
  EXPECT_EQ(r.json["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["x-kubernetes-preserve-unknown-fields"], true);
}

// Runs each fieldValidation mode, and plain type errors, through creates. Type errors are refused
// under the default mode, while unknown fields are refused only under Strict.
TEST_F(TypedTest, RefusesValuesOfTheWrongTypeAndUnknownFieldsWhenStrict) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int code;
    std::string message;  // for refusals
    std::string warning;  // for acceptances: the Warning header
  };
  // Each body has its own object name, so an accepted case cannot collide with another. The Strict
  // case carries two unknown fields, at the top level and under metadata, to show that both land
  // in one message. An empty warning is a real expectation: Header returns an empty string when
  // the header is absent, so the Ignore case asserts that no warning was sent.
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
      // Ignore and Warn differ only in what they report; the unknown field is dropped under both.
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
  // Starting from the server's own answer keeps the filled defaults and the resourceVersion, so
  // the three edits below are the only differences from the stored object.
  Json next = created.json;
  // Each edit disappears in the decode: paused and stdin are false fields that are not stored, and
  // bogus is unknown to the container type. What remains equals the stored object.
  next["spec"]["paused"] = false;
  next["spec"]["template"]["spec"]["containers"][0]["stdin"] = false;
  next["spec"]["template"]["spec"]["containers"][0]["bogus"] = "x";
  HttpResult updated = client_->Put(std::string(kDeployments) + "/d", next.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["metadata"]["resourceVersion"], created.json["metadata"]["resourceVersion"]);
  // Generation starts at 1 on create, so 1 here means that the update was not counted as a change
  // of the spec.
  EXPECT_EQ(updated.json["metadata"]["generation"], 1);

  // The same rule by way of a merge patch, the default content type of Patch: the merged object
  // has paused set to false, and the decode removes it again.
  HttpResult patched = client_->Patch(std::string(kDeployments) + "/d", R"({"spec":{"paused":false}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  // Compared with the version from the create, so neither the PUT nor the patch may have moved it.
  EXPECT_EQ(patched.json["metadata"]["resourceVersion"], created.json["metadata"]["resourceVersion"]);
}

// The defaults the API server fills, each where the real server fills it.
TEST_F(TypedTest, ServerDefaults) {
  // The body mixes absent fields with fields set to other values than the defaults, so the checks
  // can tell filling a gap from overwriting. The readiness probe sets no timings while the
  // liveness probe sets its period; volume "s" has no mode while volume "m" has one.
  HttpResult dep = client_->Post(kDeployments, R"({"metadata":{"name":"probed"},"spec":{
      "selector":{"matchLabels":{"a":"b"}},"template":{"metadata":{"labels":{"a":"b"}},"spec":{
      "serviceAccountName":"sa","containers":[{"name":"c","image":"i:1",
        "readinessProbe":{"httpGet":{"path":"/r","port":9090}},
        "livenessProbe":{"tcpSocket":{"port":9090},"periodSeconds":5},
        "resources":{"limits":{"cpu":"1000m","memory":"0.5Gi"},"requests":{"memory":"2048Ki"}},
        "env":[{"name":"POD","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}}]}],
      "volumes":[{"name":"s","secret":{"secretName":"x"}},{"name":"m","configMap":{"name":"y","defaultMode":256}},
                 {"name":"p","projected":{"sources":[]}}]}}}})");
  ASSERT_EQ(dep.status, 201) << dep.body;
  const Json& pod = dep.json["spec"]["template"]["spec"];
  const Json& c = pod["containers"][0];
  // Compares the whole probe, so a default too many fails just as a missing one does.
  EXPECT_EQ(c["readinessProbe"], Json::parse(R"({"httpGet":{"path":"/r","port":9090,"scheme":"HTTP"},
      "timeoutSeconds":1,"periodSeconds":10,"successThreshold":1,"failureThreshold":3})"));
  // The period that was sent stays 5 instead of becoming the default 10, while the missing timeout
  // beside it is filled with 1.
  EXPECT_EQ(c["livenessProbe"]["periodSeconds"], 5);
  EXPECT_EQ(c["livenessProbe"]["timeoutSeconds"], 1);
  // Quantities come back in canonical form: 1000m is 1 CPU, 0.5Gi is 0.5 * 1024 = 512Mi, and
  // 2048Ki is 2048 / 1024 = 2Mi.
  EXPECT_EQ(c["resources"], Json::parse(R"({"limits":{"cpu":"1","memory":"512Mi"},"requests":{"memory":"2Mi"}})"));
  EXPECT_EQ(c["env"][0]["valueFrom"]["fieldRef"]["apiVersion"], "v1");
  // The older serviceAccount field is filled from serviceAccountName, though the request set only
  // the latter.
  EXPECT_EQ(pod["serviceAccount"], "sa");
  // JSON has no octal numbers, so file modes appear in decimal: 420 is 0644. The configMap volume
  // keeps the 256 (0400) it was sent with.
  EXPECT_EQ(pod["volumes"][0]["secret"]["defaultMode"], 420);
  EXPECT_EQ(pod["volumes"][1]["configMap"]["defaultMode"], 256);
  EXPECT_EQ(pod["volumes"][2]["projected"]["defaultMode"], 420);
  EXPECT_FALSE(dep.json["spec"]["template"]["metadata"].contains("creationTimestamp"));

  HttpResult secret = client_->Post("/api/v1/namespaces/default/secrets",
                                    R"({"metadata":{"name":"s"},"data":{"a":"eA=="},"stringData":{"b":"hello"}})");
  ASSERT_EQ(secret.status, 201) << secret.body;
  // stringData is write-only input: its "hello" is base64-encoded and merged into data next to the
  // existing key, and the field itself is not returned.
  EXPECT_EQ(secret.json["data"], Json::parse(R"({"a":"eA==","b":"aGVsbG8="})"));
  EXPECT_FALSE(secret.json.contains("stringData"));
  // The request named no type, so this one is a default.
  EXPECT_EQ(secret.json["type"], "Opaque");

  // No subject is sent with an apiGroup. User and Group belong to the RBAC group and get it filled
  // in, whereas a ServiceAccount is a core object whose group is the empty one, so its field stays
  // absent.
  HttpResult binding = client_->Post("/apis/rbac.authorization.k8s.io/v1/namespaces/default/rolebindings", R"({
      "metadata":{"name":"b"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"},
      "subjects":[{"kind":"User","name":"u"},{"kind":"Group","name":"g"},{"kind":"ServiceAccount","name":"sa"}]})");
  ASSERT_EQ(binding.status, 201) << binding.body;
  EXPECT_EQ(binding.json["subjects"][0]["apiGroup"], "rbac.authorization.k8s.io");
  EXPECT_EQ(binding.json["subjects"][1]["apiGroup"], "rbac.authorization.k8s.io");
  EXPECT_FALSE(binding.json["subjects"][2].contains("apiGroup"));

  HttpResult pdb = client_->Post("/apis/policy/v1/namespaces/default/poddisruptionbudgets",
                                 R"({"metadata":{"name":"p"},"spec":{"minAvailable":1,"selector":{}}})");
  ASSERT_EQ(pdb.status, 201) << pdb.body;
  // These are the zero counts that creation stores. Comparing the whole object also proves that no
  // other status field, such as a list of conditions, is written.
  EXPECT_EQ(pdb.json["status"], Json::parse(R"({"currentHealthy":0,"desiredHealthy":0,"disruptionsAllowed":0,
      "expectedPods":0})"));

  // A quota's status is not filled at create; the quota controller fills it.
  HttpResult quota = client_->Post("/api/v1/namespaces/default/resourcequotas",
                                   R"({"metadata":{"name":"q"},"spec":{"hard":{"pods":"10","cpu":"1000m"}}})");
  ASSERT_EQ(quota.status, 201) << quota.body;
  // The status is present but empty: the quota's zero status has no counts to show.
  EXPECT_EQ(quota.json["status"], Json::object());
  // The controller works after the create has been answered, so the status is polled. The hard
  // limits are copied in canonical form, 1000m as "1", and used has an entry for each limited
  // resource even at zero.
  EXPECT_TRUE(testing::Eventually([&] {
    return client_->Get("/api/v1/namespaces/default/resourcequotas/q").json["status"] ==
           Json::parse(R"({"hard":{"pods":"10","cpu":"1"},"used":{"pods":"0","cpu":"0"}})");
  }));
}

// metadata.generation moves on every change outside metadata of a custom
// resource without a status subresource, status changes included.
TEST_F(TypedTest, GenerationOfCustomResourcesWithoutAStatusSubresource) {
  // The schema declares neither spec nor status, so the preserve flag is what keeps both from
  // being pruned. If they were, the updates below would change nothing.
  ASSERT_NO_FATAL_FAILURE(CreateGadgets(R"({"type":"object","x-kubernetes-preserve-unknown-fields":true})"));
  HttpResult g = client_->Post(gadgets_, R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g"},
      "spec":{"a":1}})");
  ASSERT_EQ(g.status, 201) << g.body;
  EXPECT_EQ(g.json["metadata"]["generation"], 1);
  Json next = g.json;
  // With no status subresource, status is an ordinary field of the main path, so adding it there
  // moves the generation from 1 to 2.
  next["status"] = {{"ok", true}};
  HttpResult updated = client_->Put(gadgets_ + "/g", next.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["metadata"]["generation"], 2);
  // Continues from the latest answer, so the next update carries the current resourceVersion and
  // differs from the stored object by its labels alone.
  next = updated.json;
  next["metadata"]["labels"] = {{"x", "y"}};
  updated = client_->Put(gadgets_ + "/g", next.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  // Labels are part of metadata, so the object is written but its generation stays 2.
  EXPECT_EQ(updated.json["metadata"]["generation"], 2);
}

// Custom resources keep what their version's structural schema declares,
// get its defaults, and must match its types, enums and required fields.
TEST_F(TypedTest, CustomResourcesFollowTheirSchema) {
  const std::string crds = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
  // Each property exercises one rule: size a default, color an enum and being required, tags the
  // type of list items, port the integer-or-string form, and extra unknown fields kept below a
  // single point while the rest of the spec is still pruned.
  ASSERT_NO_FATAL_FAILURE(CreateGadgets(R"({"type":"object",
      "properties":{"spec":{"type":"object","required":["color"],"properties":{
        "size":{"type":"integer","default":3},
        "color":{"type":"string","enum":["red","blue"]},
        "tags":{"type":"array","items":{"type":"string"}},
        "port":{"x-kubernetes-int-or-string":true},
        "extra":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}}})"));
  // The spec is pasted as JSON text, which lets a case pass values of the wrong type.
  auto gadget = [](const std::string& name, const std::string& spec) {
    return R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":")" + name + R"("},"spec":)" + spec +
           "}";
  };

  // One create shows several rules together: foo is pruned, the absent size becomes 3, port may be
  // a string, and the undeclared "any" survives inside extra.
  HttpResult g = client_->Post(gadgets_, gadget("g", R"({"color":"red","foo":1,"port":"http","extra":{"any":[1]}})"));
  ASSERT_EQ(g.status, 201) << g.body;
  EXPECT_EQ(g.json["spec"], Json::parse(R"({"color":"red","size":3,"port":"http","extra":{"any":[1]}})"));
  EXPECT_EQ(g.Header("Warning"), R"(299 - "unknown field \"spec.foo\"")");

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int code;
    std::string message;
  };
  // An unknown field under Strict fails in the decode with 400, whereas a mismatch with the schema
  // is found later and gives 422. A single cause is written plainly, but several are put in
  // brackets, as for gadget "d": its missing color comes first because required fields are checked
  // before the walk descends to tags[1], where 2 is an integer. The last two cases post
  // definitions instead of gadgets.
  const Case cases[] = {
      {"an unknown field, Strict", gadgets_ + "?fieldValidation=Strict", gadget("a", R"({"color":"red","foo":1})"), 400,
       "Gadget in version \"v1\" cannot be handled as a Gadget: strict decoding error: unknown field \"spec.foo\""},
      {"a string where an integer belongs", gadgets_, gadget("b", R"({"color":"red","size":"three"})"), 422,
       "Gadget.example.com \"b\" is invalid: spec.size: Invalid value: \"three\": spec.size in body must be of "
       "type integer: \"string\""},
      {"a value outside the enum", gadgets_, gadget("c", R"({"color":"pink"})"), 422,
       "Gadget.example.com \"c\" is invalid: spec.color: Unsupported value: \"pink\": supported values: \"red\", "
       "\"blue\""},
      {"a required field missing, a list item of the wrong type", gadgets_, gadget("d", R"({"tags":["a",2]})"), 422,
       "Gadget.example.com \"d\" is invalid: [spec.color: Required value, spec.tags[1]: Invalid value: 2: "
       "spec.tags[1] in body must be of type string: \"integer\"]"},
      {"a definition without a schema", crds, R"({"metadata":{"name":"bare.example.com"},"spec":{"group":"example.com",
         "scope":"Cluster","names":{"plural":"bare","kind":"Bare"},
         "versions":[{"name":"v1","served":true,"storage":true}]}})",
       422,
       "CustomResourceDefinition.apiextensions.k8s.io \"bare.example.com\" is invalid: "
       "spec.versions[0].schema.openAPIV3Schema: Required value"},
      {"a definition preserving unknown fields", crds, R"({"metadata":{"name":"loose.example.com"},"spec":{
         "group":"example.com","scope":"Cluster","names":{"plural":"loose","kind":"Loose"},
         "preserveUnknownFields":true,"versions":[{"name":"v1","served":true,"storage":true,
         "schema":{"openAPIV3Schema":{"type":"object"}}}]}})",
       422,
       "CustomResourceDefinition.apiextensions.k8s.io \"loose.example.com\" is invalid: spec.preserveUnknownFields: "
       "Invalid value: true: cannot set to true, set x-kubernetes-preserve-unknown-fields to true in "
       "spec.versions[*].schema instead"},
  };
  // Every case is refused, so nothing is stored and no case depends on another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = client_->Post(c.path, c.body);
    EXPECT_EQ(r.status, c.code) << r.body;
    EXPECT_EQ(r.json["message"], c.message);
  }
}

// The validation an operator's writes meet: fields that may not change,
// a Deployment selecting its own template, webhook configurations' required
// fields, and the kinds whose updates must name the resourceVersion.
TEST_F(TypedTest, ValidationOfWrites) {
  // The objects created from here on are the ones the cases try to change. They must exist before
  // the table is built, because building it already fetches some of them.
  ASSERT_EQ(client_->Post(kDeployments, Deployment("").dump()).status, 201);
  // Sent without a clusterIP. The later refusal, "may not change once set", relies on the server
  // having assigned one.
  HttpResult svc = client_->Post("/api/v1/namespaces/default/services",
                                 R"({"metadata":{"name":"s"},"spec":{"ports":[{"port":80}]}})");
  ASSERT_EQ(svc.status, 201) << svc.body;
  // A complete webhook, shared by this create and by the later update, so that the update can be
  // refused only for its missing resourceVersion.
  const std::string webhook =
      R"({"name":"a.example.com","clientConfig":{"url":"https://example.com"},"sideEffects":"None",)"
      R"("admissionReviewVersions":["v1"]})";
  ASSERT_EQ(client_
                ->Post("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations",
                       R"({"metadata":{"name":"w"},"webhooks":[)" + webhook + "]}")
                .status,
            201);
  ASSERT_EQ(client_
                ->Post("/apis/policy/v1/namespaces/default/poddisruptionbudgets",
                       R"({"metadata":{"name":"p"},"spec":{"minAvailable":1,"selector":{}}})")
                .status,
            201);
  // Serves here as the existing definition whose scope a case tries to change; no gadget is
  // created.
  ASSERT_NO_FATAL_FAILURE(CreateGadgets(R"({"type":"object","x-kubernetes-preserve-unknown-fields":true})"));
  ASSERT_EQ(client_
                ->Post("/api/v1/namespaces/default/configmaps",
                       R"({"metadata":{"name":"frozen"},"immutable":true,"data":{"a":"1"}})")
                .status,
            201);

  // Fetches the live object, applies one edit and returns the text. It runs while the table is
  // being initialised, before any case is sent. Since all the cases are refused, the
  // resourceVersion inside these bodies is still current when their turn comes.
  auto changed = [&](const std::string& path, const std::function<void(Json&)>& change) {
    Json obj = client_->Get(path).json;
    change(obj);
    return obj.dump();
  };
  const std::string dep = std::string(kDeployments) + "/d";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::string message;
  };
  // The messages name the object in two ways: most start with the kind, as in "Deployment.apps",
  // but the two about a missing resourceVersion start with the plural resource name, as in
  // "poddisruptionbudgets.policy". Those two send handwritten bodies, because a fetched object
  // would carry a resourceVersion.
  const Case cases[] = {
      {"a Deployment's selector changed", "PUT", dep,
       changed(dep,
               [](Json& d) {
                 d["spec"]["selector"]["matchLabels"]["app"] = "y";
                 // The template's label follows the selector, so the two still match and the
                 // immutable selector is the only complaint. Left at "x", it would add the
                 // mismatch error of the next case.
                 d["spec"]["template"]["metadata"]["labels"]["app"] = "y";
               }),
       "Deployment.apps \"d\" is invalid: spec.selector: Invalid value: {\"matchLabels\":{\"app\":\"y\"}}: field is "
       "immutable"},
      {"a Deployment not selecting its template", "POST", kDeployments,
       changed(dep,
               [](Json& d) {
                 // Rebuilds the object from its spec and a new name, leaving out the metadata the
                 // server had set, so that it can be posted as a new Deployment. The right-hand
                 // side copies the spec before d is replaced.
                 d = {{"metadata", {{"name", "e"}}}, {"spec", d["spec"]}};
                 // The selector still asks for app=x, so changing only the template's label to "z"
                 // causes the mismatch.
                 d["spec"]["template"]["metadata"]["labels"] = {{"app", "z"}};
               }),
       "Deployment.apps \"e\" is invalid: spec.template.metadata.labels: Invalid value: {\"app\":\"z\"}: `selector` "
       "does not match template `labels`"},
      {"a Deployment without a selector", "POST", kDeployments,
       changed(dep,
               [](Json& d) {
                 d = {{"metadata", {{"name", "f"}}}, {"spec", d["spec"]}};
                 // A missing selector yields two causes, the required field and the mismatch,
                 // since an absent selector does not count as matching the template's labels.
                 d["spec"].erase("selector");
               }),
       "Deployment.apps \"f\" is invalid: [spec.selector: Required value, spec.template.metadata.labels: Invalid "
       "value: {\"app\":\"x\"}: `selector` does not match template `labels`]"},
      {"an immutable ConfigMap's data changed", "PUT", "/api/v1/namespaces/default/configmaps/frozen",
       changed("/api/v1/namespaces/default/configmaps/frozen", [](Json& c) { c["data"]["a"] = "2"; }),
       "ConfigMap \"frozen\" is invalid: data: Forbidden: field is immutable when `immutable` is set"},
      {"an immutable ConfigMap made mutable", "PUT", "/api/v1/namespaces/default/configmaps/frozen",
       changed("/api/v1/namespaces/default/configmaps/frozen", [](Json& c) { c["immutable"] = false; }),
       "ConfigMap \"frozen\" is invalid: immutable: Forbidden: field is immutable when `immutable` is set"},
      {"a Service's cluster IP changed", "PUT", "/api/v1/namespaces/default/services/s",
       changed("/api/v1/namespaces/default/services/s", [](Json& s) { s["spec"]["clusterIP"] = "10.0.0.99"; }),
       "Service \"s\" is invalid: spec.clusterIPs[0]: Invalid value: [\"10.0.0.99\"]: may not change once set"},
      {"a definition's scope changed", "PUT",
       "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.example.com",
       changed("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.example.com",
               [](Json& c) { c["spec"]["scope"] = "Cluster"; }),
       "CustomResourceDefinition.apiextensions.k8s.io \"gadgets.example.com\" is invalid: spec.scope: Invalid value: "
       "\"Cluster\": field is immutable"},
      {"a webhook without side effects and review versions", "POST",
       "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations",
       R"({"metadata":{"name":"v"},"webhooks":[{"name":"b.example.com","clientConfig":{"url":"https://example.com"}}]})",
       "ValidatingWebhookConfiguration.admissionregistration.k8s.io \"v\" is invalid: [webhooks[0].sideEffects: "
       "Required "
       "value: must specify one of None, NoneOnDryRun, webhooks[0].admissionReviewVersions: Required value: must "
       "specify one of v1, v1beta1]"},
      {"a webhook configuration updated without a resourceVersion", "PUT",
       "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/w",
       R"({"metadata":{"name":"w"},"webhooks":[)" + webhook + "]}",
       "validatingwebhookconfigurations.admissionregistration.k8s.io \"w\" is invalid: metadata.resourceVersion: "
       "Invalid value: 0: must be specified for an update"},
      {"a disruption budget updated without a resourceVersion", "PUT",
       "/apis/policy/v1/namespaces/default/poddisruptionbudgets/p",
       R"({"metadata":{"name":"p"},"spec":{"minAvailable":2,"selector":{}}})",
       "poddisruptionbudgets.policy \"p\" is invalid: metadata.resourceVersion: Invalid value: 0: must be specified "
       "for an update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses Do directly because the table mixes POST and PUT.
    HttpResult r = client_->Do(c.method, c.path, c.body, "application/json");
    // Unlike the decode errors, which are 400 BadRequest, all of these are well-formed objects
    // that break a rule, hence 422 with the reason Invalid.
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["reason"], "Invalid");
    EXPECT_EQ(r.json["message"], c.message);
  }
}

}  // namespace
}  // namespace kubesim
