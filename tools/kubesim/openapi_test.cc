// The OpenAPI v3 documents: the index follows the served group-versions,
// each document's hash follows its text, and the schemas have the shape
// clients walk (references that resolve, the kinds' extension, the paths
// naming each resource's kind).
#include "tools/kubesim/openapi.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;

// Serves as both the create address and, with "/" and the definition's name appended, the delete
// address.
constexpr const char* kCRDs = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
constexpr const char* kRefPrefix = "#/components/schemas/";

// The schema declares no apiVersion, kind or metadata, at the top or under the embedded template,
// so any of those found in the served document were added by the server. The description on size
// is there to show that the author's own text survives.
constexpr const char* kWidgetCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
    "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
    "versions": [{"name": "v1", "served": true, "storage": true,
      "schema": {"openAPIV3Schema": {"type": "object", "properties": {
        "spec": {"type": "object", "properties": {
          "size": {"type": "integer", "description": "How big the widget is."},
          "template": {"type": "object", "x-kubernetes-embedded-resource": true,
                       "x-kubernetes-preserve-unknown-fields": true}}}}}}}]}})";

// Every "$ref" in `doc`, with where it was found.
void CollectRefs(const Json& v, const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
  // Walks the tree as written and never follows a reference, so recursive types still end the
  // walk. The location grows by one step per level, as in
  // "/components/schemas/X/properties/spec/allOf/0".
  if (v.is_object()) {
    for (const auto& [key, sub] : v.items()) {
      // Only a string value counts as a reference. A schema may also have a property that is
      // itself called "$ref", whose value is an object; that one is just descended into.
      if (key == "$ref" && sub.is_string()) out.emplace_back(where, sub.get<std::string>());
      CollectRefs(sub, where + "/" + key, out);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) CollectRefs(v[i], where + "/" + std::to_string(i), out);
  }
}

void ExpectRefsResolve(const Json& doc) {
  std::vector<std::pair<std::string, std::string>> refs;
  CollectRefs(doc, "", refs);
  // Without this, a document with no references at all would pass the loop below unchecked.
  EXPECT_FALSE(refs.empty());
  for (const auto& [where, ref] : refs) {
    // Asserted rather than expected because the next check cuts the prefix off by length, which
    // means nothing for a reference that lacks it. A failure leaves this helper only; the calling
    // test carries on.
    ASSERT_EQ(ref.rfind(kRefPrefix, 0), 0u) << where << ": " << ref;
    EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(std::string(kRefPrefix).size())))
        << where << ": " << ref;
  }
}

// Each test gets its own simulator, so a definition created in one test can't show up in another's
// index.
class OpenAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(Options{});
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
  }

  // The index's paths.
  Json Index() {
    // These helpers return a value, and the ASSERT macros need a void function, so failures are
    // recorded with EXPECT or ADD_FAILURE and the helper still returns something.
    HttpResult r = client_->Get("/openapi/v3");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return r.json["paths"];
  }

  // The document the index points at for `path`, checking its hash.
  Json Document(const std::string& path) {
    Json index = Index();
    if (!index.contains(path)) {
      ADD_FAILURE() << path << " is not in the index: " << index.dump();
      return Json();
    }
    std::string url = index[path]["serverRelativeURL"];
    HttpResult r = client_->Get(url);
    EXPECT_EQ(r.status, 200) << url << ": " << r.body;
    // The hash is recomputed from the bytes just received, so this holds only if the index entry
    // and the body come from the same text. The ETag is the same hash inside double quotes.
    EXPECT_EQ(url, "/openapi/v3/" + path + "?hash=" + OpenAPIV3Hash(r.body));
    EXPECT_EQ(r.Header("Etag"), "\"" + OpenAPIV3Hash(r.body) + "\"");
    return r.json;
  }

  // Members are destroyed in reverse order, so the client goes before the simulator it was built
  // from. Keep this order.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(OpenAPITest, IndexFollowsServedGroupVersions) {
  // Taken before the definition exists, to serve as the baseline for the comparison of api/v1
  // below.
  Json index = Index();
  for (const char* path : {"api/v1", "apis/apps/v1", "apis/apiextensions.k8s.io/v1", "apis/coordination.k8s.io/v1",
                           "apis/rbac.authorization.k8s.io/v1", "apis/policy/v1"}) {
    EXPECT_TRUE(index.contains(path)) << path;
  }
  EXPECT_FALSE(index.contains("apis/example.com/v1"));
  // Both of policy/v1beta1's kinds went in v1.25; the simulator is v1.27.
  EXPECT_FALSE(index.contains("apis/policy/v1beta1"));

  ASSERT_EQ(client_->Post(kCRDs, kWidgetCRD).status, 201);
  Json with_crd = Index();
  ASSERT_TRUE(with_crd.contains("apis/example.com/v1")) << with_crd.dump();
  // The entry includes the hash, so equality shows that adding a custom resource leaves the core
  // group's document unchanged.
  EXPECT_EQ(with_crd["api/v1"], index["api/v1"]);

  ASSERT_EQ(client_->Delete(std::string(kCRDs) + "/widgets.example.com").status, 200);
  EXPECT_FALSE(Index().contains("apis/example.com/v1"));
  // The index and the document address are checked separately, since both must forget the
  // group-version once its only definition is deleted.
  EXPECT_EQ(client_->Get("/openapi/v3/apis/example.com/v1").status, 404);
}

TEST_F(OpenAPITest, AddressesAndAnswers) {
  // An address without a hash is answered directly, which gives the test the current hash to build
  // its cases from.
  HttpResult current = client_->Get("/openapi/v3/apis/apps/v1");
  ASSERT_EQ(current.status, 200);
  std::string hash = OpenAPIV3Hash(current.body);
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // A matching hash gets the document, and an outdated one is redirected to the current address.
  // The 404 cases cover an unknown version, an unknown group, a wrong core version, a path that
  // stops short and one with an extra segment.
  const Case cases[] = {
      {"/openapi/v3/apis/apps/v1?hash=" + hash, 200, ""},
      {"/openapi/v3/apis/apps/v1?hash=0123", 301, "/openapi/v3/apis/apps/v1?hash=" + hash},
      {"/openapi/v3/apis/apps/v2", 404, ""},
      {"/openapi/v3/apis/nothing.example.com/v1", 404, ""},
      {"/openapi/v3/api/v2", 404, ""},
      {"/openapi/v3/apis", 404, ""},
      {"/openapi/v3/apis/apps/v1/extra", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResult r = client_->Get(c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The cases that are not redirects expect an empty string here, so a stray Location header
    // fails them.
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  EXPECT_EQ(client_->Post("/openapi/v3/apis/apps/v1", "{}").status, 405);
}

TEST_F(OpenAPITest, BuiltInKindsSchemas) {
  Json doc = Document("apis/apps/v1");
  EXPECT_EQ(doc["openapi"], "3.0.0");
  ExpectRefsResolve(doc);
  const Json& schemas = doc["components"]["schemas"];
  const Json& deployment = schemas["io.k8s.api.apps.v1.Deployment"];
  EXPECT_EQ(deployment["x-kubernetes-group-version-kind"],
            Json::parse(R"([{"group":"apps","version":"v1","kind":"Deployment"}])"));
  // In OpenAPI 3.0 the siblings of a "$ref" are ignored, so the reference is wrapped in allOf to
  // let the default stand beside it.
  EXPECT_EQ(deployment["properties"]["spec"],
            Json::parse(R"({"allOf":[{"$ref":"#/components/schemas/io.k8s.api.apps.v1.DeploymentSpec"}],
                            "default":{}})"));
  EXPECT_EQ(deployment["properties"]["kind"]["type"], "string");
  EXPECT_FALSE(deployment["properties"]["kind"].value("description", "").empty());
  EXPECT_EQ(deployment["properties"]["metadata"]["allOf"][0]["$ref"],
            "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta");
  const Json& spec = schemas["io.k8s.api.apps.v1.DeploymentSpec"];
  // The comparison is exact, so it also proves that this optional pointer field has no default,
  // whereas the plain string name of a container, checked below, has the default "".
  EXPECT_EQ(spec["properties"]["replicas"], Json::parse(R"({"type":"integer","format":"int32"})"));
  EXPECT_EQ(spec["required"], Json::parse(R"(["selector","template"])"));
  // PodTemplateSpec is a core type reached from here.
  EXPECT_EQ(spec["properties"]["template"]["allOf"][0]["$ref"],
            "#/components/schemas/io.k8s.api.core.v1.PodTemplateSpec");
  const Json& container = schemas["io.k8s.api.core.v1.Container"];
  EXPECT_EQ(container["properties"]["name"], Json::parse(R"({"type":"string","default":""})"));
  EXPECT_EQ(container["properties"]["ports"]["items"],
            Json::parse(R"({"allOf":[{"$ref":"#/components/schemas/io.k8s.api.core.v1.ContainerPort"}],
                            "default":{}})"));
  // A time is written as a string in JSON, so its schema is a formatted string and not an object
  // with properties.
  EXPECT_EQ(schemas["io.k8s.apimachinery.pkg.apis.meta.v1.Time"],
            Json::parse(R"({"type":"string","format":"date-time"})"));
  EXPECT_EQ(schemas["io.k8s.apimachinery.pkg.util.intstr.IntOrString"]["format"], "int-or-string");
  EXPECT_EQ(schemas["io.k8s.api.apps.v1.DeploymentList"]["x-kubernetes-group-version-kind"][0]["kind"],
            "DeploymentList");

  // kubectl explain finds a resource's kind through its paths.
  for (const char* path : {"/apis/apps/v1/namespaces/{namespace}/deployments",
                           "/apis/apps/v1/namespaces/{namespace}/deployments/{name}", "/apis/apps/v1/deployments"}) {
    // doc is not const, so looking up a missing path yields null and the comparison fails with the
    // path in its message.
    EXPECT_EQ(doc["paths"][path]["get"]["x-kubernetes-group-version-kind"],
              Json::parse(R"({"group":"apps","version":"v1","kind":"Deployment"})"))
        << path;
  }

  // The recursive apiextensions types are written once each.
  Json crd_doc = Document("apis/apiextensions.k8s.io/v1");
  // A type that contains itself must appear as a reference to its one schema; expanding it in
  // place would never end.
  ExpectRefsResolve(crd_doc);
  const Json& props = crd_doc["components"]["schemas"]
                             ["io.k8s.apiextensions-apiserver.pkg.apis.apiextensions.v1."
                              "JSONSchemaProps"]["properties"];
  EXPECT_EQ(props["properties"]["additionalProperties"]["allOf"][0]["$ref"],
            "#/components/schemas/io.k8s.apiextensions-apiserver.pkg.apis.apiextensions.v1.JSONSchemaProps");
  EXPECT_EQ(crd_doc["paths"]["/apis/apiextensions.k8s.io/v1/customresourcedefinitions"]["get"]
                   ["x-kubernetes-group-version-kind"]["kind"],
            "CustomResourceDefinition");

  Json core = Document("api/v1");
  ExpectRefsResolve(core);
  EXPECT_TRUE(core["components"]["schemas"].contains("io.k8s.api.core.v1.Pod"));
  EXPECT_TRUE(core["paths"].contains("/api/v1/namespaces/{namespace}/pods/{name}"));
  // A namespace is itself cluster-scoped, so its own name fills {name} here, while for pods the
  // same position is {namespace}.
  EXPECT_TRUE(core["paths"].contains("/api/v1/namespaces/{name}"));
}

TEST_F(OpenAPITest, CustomResourceSchemas) {
  ASSERT_EQ(client_->Post(kCRDs, kWidgetCRD).status, 201);
  Json doc = Document("apis/example.com/v1");
  ExpectRefsResolve(doc);
  // The schema name is the group with its labels reversed, then version and kind: example.com, v1
  // and Widget give com.example.v1.Widget.
  const Json& widget = doc["components"]["schemas"]["com.example.v1.Widget"];
  EXPECT_EQ(widget["x-kubernetes-group-version-kind"],
            Json::parse(R"([{"group":"example.com","version":"v1","kind":"Widget"}])"));
  // Here the reference stands bare, without the allOf wrapper and default that the built-in kinds
  // have around theirs.
  EXPECT_EQ(widget["properties"]["metadata"]["$ref"],
            "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta");
  EXPECT_EQ(widget["properties"]["apiVersion"]["type"], "string");
  EXPECT_EQ(widget["properties"]["kind"]["type"], "string");
  EXPECT_EQ(widget["properties"]["spec"]["properties"]["size"],
            Json::parse(R"({"type":"integer","description":"How big the widget is."})"));
  const Json& embedded = widget["properties"]["spec"]["properties"]["template"];
  // The embedded-resource mark makes the template a whole object of its own, so it gains metadata
  // and must name its kind and apiVersion, though the definition says none of this.
  EXPECT_EQ(embedded["properties"]["metadata"]["$ref"],
            "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta");
  EXPECT_EQ(embedded["required"], Json::parse(R"(["kind","apiVersion"])"));
  EXPECT_EQ(doc["paths"]["/apis/example.com/v1/namespaces/{namespace}/widgets"]["get"]
               ["x-kubernetes-group-version-kind"]["kind"],
            "Widget");
  EXPECT_EQ(doc["components"]["schemas"]["com.example.v1.WidgetList"]["x-kubernetes-group-version-kind"][0]["kind"],
            "WidgetList");
}

// Every group-version of a server with PodSecurityPolicy and of one without:
// references resolve, and each resource's paths and kind schema carry its
// group, version and kind.
TEST(OpenAPIDocumentTest, EveryBuiltInGroupVersion) {
  for (const char* version : {"v1.24.17", "v1.36.3"}) {
    SCOPED_TRACE(version);
    // Works on the registry and the document functions directly, with no server running, so two
    // server versions can be covered in one test.
    ResourceRegistry registry(version);
    std::vector<OpenAPIGroupVersion> gvs = OpenAPIGroupVersions(registry);
    // The index is keyed by path, so two group-versions sharing a path would collapse into one
    // entry and make the sizes differ.
    EXPECT_EQ(OpenAPIV3Index(gvs, version)["paths"].size(), gvs.size());
    for (const auto& gv : gvs) {
      SCOPED_TRACE(OpenAPIV3Path(gv.group, gv.version));
      Json doc = OpenAPIV3Document(gv, version);
      ExpectRefsResolve(doc);
      for (const ResourceInfo& r : gv.resources) {
        Json gvk = {{"group", r.group}, {"version", r.version}, {"kind", r.kind}};
        std::string base = r.group.empty() ? "/api/v1" : "/apis/" + r.group + "/" + r.version;
        // For example, deployments in apps/v1 give
        // /apis/apps/v1/namespaces/{namespace}/deployments, while a cluster-scoped core resource
        // gives /api/v1/ and its name.
        std::string path = base + (r.namespaced ? "/namespaces/{namespace}/" : "/") + r.resource;
        EXPECT_EQ(doc["paths"][path]["get"]["x-kubernetes-group-version-kind"], gvk) << path;
        size_t with_gvk = 0;
        for (const auto& [name, schema] : doc["components"]["schemas"].items()) {
          // Schemas of plain component types carry no extension, and the empty array makes them
          // count as zero.
          const Json& gvks = schema.value("x-kubernetes-group-version-kind", Json::array());
          for (const auto& g : gvks) with_gvk += g == gvk;
        }
        // Exactly one: zero would leave the kind without a schema to find, and two would make the
        // lookup by group, version and kind ambiguous.
        EXPECT_EQ(with_gvk, 1u) << r.kind;
      }
    }
  }
}

}  // namespace
}  // namespace kubesim
