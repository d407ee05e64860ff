// Server-side apply and managedFields, through the HTTP API.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;

// Drives a simulated Kubernetes API server over HTTP and checks how server-side apply merges
// configurations and how managedFields records which manager owns which field. The fixture starts
// a new simulator for each test, so objects and owners never carry over between tests. Within a
// test the requests build on one another: the replica count, owners and resourceVersion left by
// one request decide what the next should return. Web() produces the YAML configurations, Apply()
// sends them as apply patches, and Entry() picks one manager's record out of a response for
// comparison with the expected FieldsV1 tree.
constexpr const char* kDeployment = "/apis/apps/v1/namespaces/default/deployments/web";
// The collection, unlike kDeployment, which names one object: creates are posted here, and tests
// append "/cm" to reach the object.
constexpr const char* kConfigMaps = "/api/v1/namespaces/default/configmaps";

// A Deployment configuration as YAML, with the given replicas, image and
// labels (a YAML flow mapping body, "" for none).
std::string Web(int replicas, const std::string& image, const std::string& labels = "") {
  // The name must stay "web" to match the end of kDeployment. Callers edit this text, so its
  // layout matters: one test cuts from the ports line to the end, another inserts a line before "
  // replicas:", and another appends a top-level "status:", which needs the final newline.
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n" +
         (labels.empty() ? "" : "  labels: {" + labels + "}\n") + "spec:\n  replicas: " + std::to_string(replicas) +
         "\n  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: {app: web}}\n"
         "    spec:\n      containers:\n      - name: c\n        image: " +
         image + "\n        ports: [{containerPort: 80}]\n";
}

// Members are destroyed in reverse order, so the client goes before the simulator it was built on.
class ApplyTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp early, and gtest then skips the test body, so no test runs
  // with a null client_.
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(Options{});
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
  }

  // Sends an apply patch and returns the response without judging it. The query is joined as
  // given, with no escaping: "deployer" and "force=true" give "?fieldManager=deployer&force=true".
  // An empty manager leaves the parameter out altogether, which is how the refusal test asks
  // without one.
  HttpResult Apply(const std::string& path, const std::string& manager, const std::string& body,
                   const std::string& extra_query = "") {
    std::string query = manager.empty() ? "" : "?fieldManager=" + manager;
    if (!extra_query.empty()) query += (query.empty() ? "?" : "&") + extra_query;
    return client_->Do("PATCH", path + query, body, "application/apply-patch+yaml");
  }

  // The managedFields entry of `manager` with `operation`, or null.
  Json Entry(const Json& obj, const std::string& manager, const std::string& operation) {
    // An object without managedFields gives an empty loop, not an error. The first match wins, and
    // the entry's subresource is not compared.
    for (const Json& e : obj["metadata"].value("managedFields", Json::array())) {
      if (e["manager"] == manager && e["operation"] == operation) return e;
    }
    // Null tells callers that the manager has no such entry, which some tests expect.
    return Json();
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(ApplyTest, CreatesOwnsWhatItAppliesAndRepeatsAsANoOp) {
  HttpResult r = Apply(kDeployment, "deployer", Web(2, "nginx:1"));
  ASSERT_EQ(r.status, 201) << r.body;
  Json entry = Entry(r.json, "deployer", "Apply");
  // Fatal, because the lines below index into the entry and would mean nothing on a null one.
  ASSERT_FALSE(entry.is_null()) << r.json["metadata"].dump();
  EXPECT_EQ(entry["apiVersion"], "apps/v1");
  EXPECT_EQ(entry["fieldsType"], "FieldsV1");
  EXPECT_TRUE(entry["time"].is_string());
  // What the configuration sets, and only that: not the server's defaults.
  // List maps are owned by key, with the key's default standing in for an
  // absent protocol; the atomic selector as a whole.
  const Json& spec = entry["fieldsV1"]["f:spec"];
  // In FieldsV1 an empty object is a leaf: the field is owned, and nothing is recorded beneath it.
  EXPECT_EQ(spec["f:replicas"], Json::object());
  EXPECT_EQ(spec["f:selector"], Json::object());
  // Web() sends no strategy. The server fills one in, and a default must not be credited to the
  // applier.
  EXPECT_FALSE(spec.contains("f:strategy"));
  // A list map element is addressed by "k:" followed by its key fields as JSON, so the container
  // is found by name, not by position.
  const Json& container = spec["f:template"]["f:spec"]["f:containers"][R"(k:{"name":"c"})"];
  // The "." member stands for ownership of the element itself, beside that of its fields.
  EXPECT_EQ(container["."], Json::object());
  EXPECT_EQ(container["f:image"], Json::object());
  EXPECT_TRUE(container["f:ports"].contains(R"(k:{"containerPort":80,"protocol":"TCP"})")) << container.dump();
  // apiVersion and name are in the configuration, but they identify the object and are left out of
  // the ownership record.
  EXPECT_FALSE(entry["fieldsV1"].contains("f:apiVersion"));
  EXPECT_FALSE(entry["fieldsV1"]["f:metadata"].contains("f:name"));

  HttpResult again = Apply(kDeployment, "deployer", Web(2, "nginx:1"));
  ASSERT_EQ(again.status, 200) << again.body;
  // An unchanged version shows that nothing was written. Comparing the whole managedFields list
  // also covers the entry's time, which a repeat must not refresh.
  EXPECT_EQ(again.json["metadata"]["resourceVersion"], r.json["metadata"]["resourceVersion"]);
  EXPECT_EQ(again.json["metadata"]["managedFields"], r.json["metadata"]["managedFields"]);
}

TEST_F(ApplyTest, ConflictsWithOtherManagersUnlessForced) {
  ASSERT_EQ(Apply(kDeployment, "deployer", Web(2, "nginx:1")).status, 201);
  // An update takes the field it changes from its applier.
  HttpResult patched = client_->Patch(std::string(kDeployment) + "?fieldManager=scaler", R"({"spec":{"replicas":5}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  // Comparing the whole tree proves that the patch gained replicas and nothing else.
  EXPECT_EQ(Entry(patched.json, "scaler", "Update")["fieldsV1"], Json::parse(R"({"f:spec":{"f:replicas":{}}})"));
  EXPECT_FALSE(Entry(patched.json, "deployer", "Apply")["fieldsV1"]["f:spec"].contains("f:replicas"));

  // This is the configuration that created the object, yet it now conflicts: it asks for 2
  // replicas while the live value is 5 and belongs to scaler.
  HttpResult conflict = Apply(kDeployment, "deployer", Web(2, "nginx:1"));
  ASSERT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(conflict.json["reason"], "Conflict");
  EXPECT_EQ(conflict.json["message"],
            R"(Apply failed with 1 conflict: conflict with "scaler" using apps/v1: .spec.replicas)");
  EXPECT_EQ(conflict.json["details"]["causes"],
            Json::parse(R"([{"reason":"FieldManagerConflict","message":"conflict with \"scaler\" using apps/v1",
                             "field":".spec.replicas"}])"));

  // Two conflicts, grouped by manager; applying a value already there is
  // no conflict (the field is shared).
  HttpResult two = Apply(kDeployment, "other", Web(3, "nginx:2"));
  // Against the live object, 3 replicas differ from scaler's 5 and nginx:2 differs from deployer's
  // nginx:1. The rest of the configuration equals what is stored, so exactly two conflicts are
  // reported.
  ASSERT_EQ(two.status, 409) << two.body;
  // The manager that updated is shown with "using" and its API version, the one that applied
  // without. The container appears as [name="c"] here, not in the "k:" form of FieldsV1.
  EXPECT_EQ(two.json["message"],
            "Apply failed with 2 conflicts: conflicts with \"deployer\":\n"
            "- .spec.template.spec.containers[name=\"c\"].image\n"
            "conflicts with \"scaler\" using apps/v1:\n- .spec.replicas");
  // The same manager succeeds once its values equal the live ones, 5 and nginx:1. The refused
  // attempts before it left both in place.
  HttpResult shared = Apply(kDeployment, "other", Web(5, "nginx:1"));
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(Entry(shared.json, "scaler", "Update")["fieldsV1"], Json::parse(R"({"f:spec":{"f:replicas":{}}})"));

  // Forcing moves the field to the applier; a manager left with nothing
  // goes from the list.
  HttpResult forced = Apply(kDeployment, "deployer", Web(2, "nginx:1"), "force=true");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.json["spec"]["replicas"], 2);
  // Replicas was all that scaler owned, so its entry disappears. The manager "other" shared
  // replicas too and loses it, but its entry stays for the remaining fields.
  EXPECT_TRUE(Entry(forced.json, "scaler", "Update").is_null());
  EXPECT_FALSE(Entry(forced.json, "other", "Apply")["fieldsV1"]["f:spec"].contains("f:replicas"));
  EXPECT_EQ(Entry(forced.json, "deployer", "Apply")["fieldsV1"]["f:spec"]["f:replicas"], Json::object());
}

TEST_F(ApplyTest, RemovesWhatItNoLongerAppliesUnlessAnotherManagerOwnsIt) {
  // Label a will have one owner and label b two, which is what decides their fate when deployer
  // stops sending labels.
  ASSERT_EQ(Apply(kDeployment, "deployer", Web(2, "nginx:1", "a: x, b: kept")).status, 201);
  // A configuration may be partial when the object exists: this one has no spec. Its value for b
  // equals the stored one, so it becomes a second owner without a conflict.
  ASSERT_EQ(Apply(kDeployment, "labeller",
                  "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n"
                  "  labels: {b: kept}\n")
                .status,
            200);
  std::string without = Web(2, "nginx:1");
  // Relies on the ports line being the last one in Web() and on its exact indentation. If the text
  // is not found, replace throws std::out_of_range.
  without.replace(without.find("        ports: [{containerPort: 80}]\n"), std::string::npos, "");
  HttpResult r = Apply(kDeployment, "deployer", without);
  ASSERT_EQ(r.status, 200) << r.body;
  // Only deployer owned a, so a is removed. It gives up b as well, but labeller still owns that.
  EXPECT_EQ(r.json["metadata"]["labels"], Json::parse(R"({"b":"kept"})"));
  // The only port entry belonged to deployer alone, and the emptied list goes with it.
  EXPECT_FALSE(r.json["spec"]["template"]["spec"]["containers"][0].contains("ports"));
  // Defaults nobody owns stay.
  EXPECT_EQ(r.json["spec"]["strategy"]["type"], "RollingUpdate");
}

TEST_F(ApplyTest, CustomResourcesMergeAsTheirSchemaSays) {
  // The schema holds one list of each kind: items is a map keyed by name, tags is a set, and args
  // declares no list type, which makes it atomic.
  HttpResult crd = client_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"widgets","kind":"Widget"},
      "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{"type":"object",
        "properties":{"spec":{"type":"object","properties":{
          "items":{"type":"array","x-kubernetes-list-type":"map","x-kubernetes-list-map-keys":["name"],
                   "items":{"type":"object","properties":{"name":{"type":"string"},"value":{"type":"string"}}}},
          "tags":{"type":"array","x-kubernetes-list-type":"set","items":{"type":"string"}},
          "args":{"type":"array","items":{"type":"string"}}}}}}}}]}})");
  ASSERT_EQ(crd.status, 201) << crd.body;
  const std::string widgets = "/apis/example.com/v1/namespaces/default/widgets";
  // The new resource's endpoint may not be served as soon as the definition is created, so wait
  // for it before applying to it.
  ASSERT_TRUE(testing::Eventually([&] { return client_->Get(widgets).status == 200; }));
  const std::string w = widgets + "/w";
  // The argument is a YAML flow mapping. Numbers meant as text need quotes, as in '1', because the
  // schema types value as a string.
  auto config = [](const std::string& fields) {
    return "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\nspec: " + fields + "\n";
  };
  ASSERT_EQ(Apply(w, "one", config("{items: [{name: a, value: '1'}], tags: [red], args: [p]}")).status, 201);
  HttpResult two = Apply(w, "two", config("{items: [{name: b, value: '2'}], tags: [blue]}"));
  ASSERT_EQ(two.status, 200) << two.body;
  // Manager two sent only b, yet a stays: elements with different keys are merged, not replaced.
  EXPECT_EQ(two.json["spec"]["items"], Json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])"));
  EXPECT_EQ(two.json["spec"]["tags"], Json::parse(R"(["red","blue"])"));
  // A set element is owned by value, written "v:" plus the value as JSON, hence the quotes around
  // blue inside the key.
  EXPECT_EQ(Entry(two.json, "two", "Apply")["fieldsV1"]["f:spec"]["f:tags"], Json::parse(R"({"v:\"blue\"":{}})"));
  // A field the schema does not declare is neither stored nor owned, and
  // applying it again changes nothing.
  HttpResult undeclared = Apply(w, "two", config("{items: [{name: b, value: '2'}], tags: [blue], colour: red}"));
  ASSERT_EQ(undeclared.status, 200) << undeclared.body;
  EXPECT_FALSE(undeclared.json["spec"].contains("colour"));
  EXPECT_FALSE(Entry(undeclared.json, "two", "Apply")["fieldsV1"]["f:spec"].contains("f:colour"));
  HttpResult repeated = Apply(w, "two", config("{items: [{name: b, value: '2'}], tags: [blue], colour: red}"));
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(repeated.json["metadata"]["resourceVersion"], undeclared.json["metadata"]["resourceVersion"]);

  // An atomic list is owned whole: another value is a conflict.
  HttpResult atomic = Apply(w, "two", config("{items: [{name: b, value: '2'}], tags: [blue], args: [q]}"));
  // Manager one owns args as [p], so [q] is refused. Merged like tags, the two would have become
  // [p, q] with no conflict.
  ASSERT_EQ(atomic.status, 409) << atomic.body;
  EXPECT_EQ(atomic.json["details"]["causes"][0]["field"], ".spec.args");
}

TEST_F(ApplyTest, RefusesRequestsItCannotApply) {
  // One refused request. The name serves only to label failures, and an empty message means that
  // only the status is compared.
  struct Case {
    const char* name;
    std::string manager;
    std::string body;
    std::string query;
    int status;
    std::string message;
  };
  const std::string web = Web(1, "nginx:1");
  std::string unknown = web;
  // Inserted with two spaces of indentation just before replicas, the line becomes a member of
  // spec, which gives the path spec.colour in the error.
  unknown.replace(unknown.find("  replicas:"), 0, "  colour: red\n");
  const Case cases[] = {
      {"no field manager", "", web, "", 422,
       R"(PatchOptions.meta.k8s.io "" is invalid: fieldManager: Required value: is required for apply patch)"},
      {"no kind", "m", "apiVersion: apps/v1\nmetadata: {name: web}\n", "", 400,
       "Object 'Kind' is missing in 'apiVersion: apps/v1\nmetadata: {name: web}\n'"},
      {"another name", "m", "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: other}\n", "", 400,
       "the name of the object (other) does not match the name on the URL (web)"},
      {"another kind", "m", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: web}\n", "", 400,
       "the kind in the data (ConfigMap) does not match the expected kind (Deployment)"},
      {"not YAML", "m", "a: [", "", 400, ""},
      {"unknown field, strict", "m", unknown, "fieldValidation=Strict", 400,
       R"(Deployment in version "v1" cannot be handled as a Deployment: strict decoding error: unknown field "spec.colour")"},
  };
  for (const Case& c : cases) {
    // All cases go to the same URL, where no Deployment exists, so an accepted one would create it
    // and show up in the check after the loop.
    HttpResult r = Apply(kDeployment, c.manager, c.body, c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.json["message"], c.message) << c.name;
    }
  }
  // None of the refused requests may leave an object behind.
  EXPECT_EQ(client_->Get(kDeployment).status, 404);
  // Applying to the object's own path can create it, but applying to its status cannot: without
  // the object the answer is 404.
  EXPECT_EQ(Apply(std::string(kDeployment) + "/status", "m", web).status, 404);
}

TEST_F(ApplyTest, UpdatesRecordTheirManager) {
  HttpResult created = client_->Post(std::string(kConfigMaps) + "?fieldManager=creator",
                                     R"({"metadata":{"name":"cm"},"data":{"a":"1","b":"2"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The "." records that creator owns the data map itself as well as the two keys in it.
  EXPECT_EQ(Entry(created.json, "creator", "Update")["fieldsV1"],
            Json::parse(R"({"f:data":{".":{},"f:a":{},"f:b":{}}})"));

  // Without a fieldManager the User-Agent names the manager. The editor
  // takes what it changes; what it removes leaves every manager.
  Json cm = created.json;
  // Replaces the whole map, so the PUT both changes a and drops b. The rest of the object,
  // managedFields included, is sent back as received.
  cm["data"] = {{"a", "changed"}};
  HttpResult edited = client_->Put(std::string(kConfigMaps) + "/cm", cm.dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  // Key a has passed to the editor and b no longer exists. What remains is ownership of the map
  // itself, written as an empty f:data now that no keys stand beside it.
  EXPECT_EQ(Entry(edited.json, "creator", "Update")["fieldsV1"], Json::parse(R"({"f:data":{}})"));
  EXPECT_EQ(Entry(edited.json, "cpp-httplib", "Update")["fieldsV1"], Json::parse(R"({"f:data":{"f:a":{}}})"));

  // A write that changes nothing leaves managedFields and the version alone.
  HttpResult same = client_->Put(std::string(kConfigMaps) + "/cm?fieldManager=third", edited.json.dump());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json["metadata"]["resourceVersion"], edited.json["metadata"]["resourceVersion"]);
  // The equal lists also show that "third" got no entry for its write.
  EXPECT_EQ(same.json["metadata"]["managedFields"], edited.json["metadata"]["managedFields"]);

  // An empty list clears them.
  Json reset = same.json;
  reset["metadata"]["managedFields"] = Json::array();
  HttpResult cleared = client_->Put(std::string(kConfigMaps) + "/cm", reset.dump());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The field is gone altogether: the clearing write does not record its own manager either.
  EXPECT_FALSE(cleared.json["metadata"].contains("managedFields"));
}

// A creator owns what it sent and what defaulting filled in, not what the
// create strategy and storage set afterwards: a namespace's finalizers and
// phase, a service's allocated addresses and IP families, a definition's
// status (each unless sent).
TEST_F(ApplyTest, ACreatorOwnsNeitherStatusNorWhatTheServerAllocates) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // The exact tree expected, or null where the test checks only that spec is owned and status is
    // not.
    Json fields;
  };
  const Case cases[] = {
      {"namespace", "/api/v1/namespaces", R"({"metadata":{"name":"team"}})",
       Json::parse(R"({"f:metadata":{"f:labels":{".":{},"f:kubernetes.io/metadata.name":{}}}})")},
      {"service", "/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"svc"},"spec":{"selector":{"app":"a"},"ports":[{"port":80}]}})",
       Json::parse(R"({"f:spec":{"f:internalTrafficPolicy":{},"f:ports":{".":{},
           "k:{\"port\":80,\"protocol\":\"TCP\"}":{".":{},"f:port":{},"f:protocol":{},"f:targetPort":{}}},
           "f:selector":{},"f:sessionAffinity":{},"f:type":{}}})")},
      {"service with its address", "/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"fixed"},"spec":{"clusterIP":"None","selector":{"app":"a"},"ports":[{"port":80}]}})",
       Json::parse(R"({"f:spec":{"f:clusterIP":{},"f:internalTrafficPolicy":{},"f:ports":{".":{},
           "k:{\"port\":80,\"protocol\":\"TCP\"}":{".":{},"f:port":{},"f:protocol":{},"f:targetPort":{}}},
           "f:selector":{},"f:sessionAffinity":{},"f:type":{}}})")},
      {"definition", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
       R"({"metadata":{"name":"widgets.example.com"},"spec":{"group":"example.com","scope":"Namespaced",
           "names":{"kind":"Widget","plural":"widgets"},
           "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{"type":"object"}}}]}})",
       Json()},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, including the ASSERT, which would end the whole test
    // and not just this round.
    SCOPED_TRACE(c.name);
    HttpResult created = client_->Post(c.path + "?fieldManager=creator", c.body);
    ASSERT_EQ(created.status, 201) << created.body;
    Json fields = Entry(created.json, "creator", "Update")["fieldsV1"];
    if (c.fields.is_null()) {
      EXPECT_FALSE(fields.contains("f:status")) << fields.dump();
      EXPECT_TRUE(fields.contains("f:spec")) << fields.dump();
    } else {
      // The two services differ only in clusterIP: the one that sent "None" owns f:clusterIP, the
      // other has an address allocated and does not. Defaulted fields such as the port's protocol
      // and targetPort count as the creator's in both.
      EXPECT_EQ(fields, c.fields);
    }
  }
}

// An applied zero value that the kind's type does not store (a definition's
// "preserveUnknownFields": false) is owned all the same; an unknown field is
// neither stored nor owned.
TEST_F(ApplyTest, OwnsAppliedZeroValuesTheTypeDoesNotStore) {
  const std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: widgets.example.com}\n"
      "spec:\n  group: example.com\n  scope: Namespaced\n  preserveUnknownFields: false\n  colour: red\n"
      "  names: {kind: Widget, plural: widgets}\n"
      "  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object}}}]\n";
  HttpResult r = Apply("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com", "applier", crd);
  ASSERT_EQ(r.status, 201) << r.body;
  // The false value is absent from the stored object, so ownership cannot be worked out from what
  // was stored; the applied configuration has to be consulted.
  EXPECT_FALSE(r.json["spec"].contains("preserveUnknownFields"));
  // Copied, not bound by reference, because Entry returns a temporary and a reference into it
  // would dangle.
  const Json spec = Entry(r.json, "applier", "Apply")["fieldsV1"]["f:spec"];
  EXPECT_TRUE(spec.contains("f:preserveUnknownFields")) << spec.dump();
  EXPECT_FALSE(spec.contains("f:colour")) << spec.dump();
}

// What a client sends as managedFields, or applies, can be malformed; the
// server reads what it can and never fails on it.
TEST_F(ApplyTest, MalformedInputIsReadAsFarAsItGoes) {
  ASSERT_EQ(client_->Post(kConfigMaps, R"({"metadata":{"name":"cm"},"data":{"a":"1"}})").status, 201);
  HttpResult got = client_->Get(std::string(kConfigMaps) + "/cm");
  Json cm = got.json;
  // Mixes a string where a field tree belongs, a key that is not valid JSON, a name with no known
  // prefix, an array deep in the tree, and an entry with no manager whose fieldsV1 is a number.
  cm["metadata"]["managedFields"] = Json::parse(R"([{"manager":"m","operation":"Update","apiVersion":"v1",
    "fieldsType":"FieldsV1","fieldsV1":{"f:data":"x","k:{bad":{},"zz":1,"f:other":{"f:deep":[1]}}},
    {"fieldsV1":7}])");
  // Makes the PUT a real change. A write that changes nothing leaves managedFields alone and would
  // record no entry for this client.
  cm["data"]["b"] = "2";
  HttpResult put = client_->Put(std::string(kConfigMaps) + "/cm", cm.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  // The list that was sent names only "m", so this entry must come from the PUT itself.
  EXPECT_FALSE(Entry(put.json, "cpp-httplib", "Update").is_null()) << put.json["metadata"].dump();

  // List map elements without their key.
  const std::string odd =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web}\nspec:\n  selector: {matchLabels: {app: web}}\n"
      "  template:\n    metadata: {labels: {app: web}}\n"
      "    spec: {containers: [{image: x}, {image: y}]}\n";
  HttpResult r = Apply(kDeployment, "m", odd);
  // The exact status is left open: the server may accept or refuse the configuration, as long as
  // it answers without a server error.
  EXPECT_NE(r.status, 0);
  EXPECT_LT(r.status, 500) << r.body;
  // Sent again because the merge may now meet an object stored by the first attempt, with the same
  // keyless containers on both sides.
  r = Apply(kDeployment, "m", odd);
  EXPECT_LT(r.status, 500) << r.body;
}

TEST_F(ApplyTest, StatusIsAppliedThroughItsSubresourceOnly) {
  ASSERT_EQ(Apply(kDeployment, "deployer", Web(2, "nginx:1")).status, 201);
  // Carries a different replica count, 9 against 2, to show that the spec part has no effect
  // through the status path.
  const std::string both = Web(9, "nginx:1") + "status: {observedGeneration: 1}\n";
  HttpResult status = Apply(std::string(kDeployment) + "/status", "reporter", both);
  // Succeeds although deployer owns replicas with another value, because fields outside status
  // take no part and so cannot conflict.
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json["spec"]["replicas"], 2);
  EXPECT_EQ(status.json["status"]["observedGeneration"], 1);
  // Searched by manager name alone, so that the entry's subresource can be checked below.
  Json reporter;
  for (const Json& e : status.json["metadata"]["managedFields"]) {
    if (e["manager"] == "reporter") reporter = e;
  }
  EXPECT_EQ(reporter["subresource"], "status");
  // The whole tree is compared: reporter gains nothing for the spec it sent along.
  EXPECT_EQ(reporter["fieldsV1"], Json::parse(R"({"f:status":{"f:observedGeneration":{}}})"));

  // The object's own apply neither changes nor owns the status.
  HttpResult main = Apply(kDeployment, "deployer", Web(2, "nginx:1") + "status: {observedGeneration: 7}\n");
  // A status of 7 against reporter's 1 is not a conflict here, since this path drops status before
  // ownership is compared.
  ASSERT_EQ(main.status, 200) << main.body;
  EXPECT_EQ(main.json["status"]["observedGeneration"], 1);
  EXPECT_FALSE(Entry(main.json, "deployer", "Apply")["fieldsV1"].contains("f:status"));
}

}  // namespace
}  // namespace kubesim
