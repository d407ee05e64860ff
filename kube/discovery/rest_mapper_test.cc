/*
 * Puts an in-memory API server behind DiscoveryClient and DiscoveryRESTMapper and checks both the
 * answers they give and the requests they make to get them. FakeDiscovery keeps JSON documents by
 * path, and its transport handler serves them and counts each request, so a test can tell an
 * answer from memory from one that cost a read. A test may add groups or replace documents between
 * calls, and the next request sees the change. The rate limit test moves its own clock, so it
 * never sleeps.
 */
#include "kube/discovery/rest_mapper.h"

#include <gtest/gtest.h>

#include <map>

#include "kube/core/format.h"
#include "kube/rest/testing/fake_transport.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// A discovery server made of documents by path, changeable while in use.
class FakeDiscovery {
 public:
  // The documents are chosen to force decisions. "Scale" appears only as the subresource
  // deployments/scale, so it must not map. PodSecurityPolicy is served only in policy/v1beta1
  // while the group prefers v1, so finding it without naming a version takes the fallback to the
  // other versions.
  FakeDiscovery() {
    docs_["/version"] = {{"major", "1"}, {"minor", "27"}, {"gitVersion", "v1.27.3"}, {"platform", "linux/amd64"}};
    docs_["/api"] = {{"kind", "APIVersions"}, {"versions", {"v1"}}};
    docs_["/api/v1"] = ResourceList("v1", {{"pods", "Pod", true}, {"pods/status", "Pod", true},
                                           {"namespaces", "Namespace", false}, {"configmaps", "ConfigMap", true}});
    groups_ = {Group("apps", {"v1"}), Group("policy", {"v1", "v1beta1"})};
    docs_["/apis/apps/v1"] = ResourceList("apps/v1", {{"deployments", "Deployment", true},
                                                      {"deployments/scale", "Scale", true}});
    docs_["/apis/policy/v1"] = ResourceList("policy/v1", {{"poddisruptionbudgets", "PodDisruptionBudget", true}});
    docs_["/apis/policy/v1beta1"] =
        ResourceList("policy/v1beta1", {{"poddisruptionbudgets", "PodDisruptionBudget", true},
                                        {"podsecuritypolicies", "PodSecurityPolicy", false}});
    // The handler captures this while clients share the transport, so the FakeDiscovery must
    // outlive every request. Tests declare it first, which destroys it last.
    transport_->SetHandler([this](const HttpRequest& r) -> Result<HttpResponse> {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the lookup, so a request that ends in a 404 counts too.
      ++hits_[r.path];
      // The group list is built from groups_ on each request and is not kept in docs_, so a group
      // added later shows up in the next read.
      if (r.path == "/apis") return JSONResponse(200, {{"kind", "APIGroupList"}, {"groups", groups_}});
      auto it = docs_.find(r.path);
      if (it == docs_.end()) return JSONResponse(404, NewNotFound("", "", "").status()->ToJSON());
      return JSONResponse(200, it->second);
    });
  }

  // A name with a slash, such as "pods/status", stands for a subresource.
  struct Res {
    std::string name, kind;
    bool namespaced;
  };
  static Json ResourceList(const std::string& gv, const std::vector<Res>& resources) {
    Json list = Json::array();
    for (const auto& r : resources) {
      // Subresources get an empty singular name, other resources the lower-cased kind: "Pod" gives
      // "pod", which the lookup by singular name in the Mappings test relies on.
      std::string singular = r.name.find('/') == std::string::npos ? r.kind : "";
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (auto& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      list.push_back({{"name", r.name}, {"singularName", singular}, {"namespaced", r.namespaced},
                      {"kind", r.kind}, {"verbs", {"get", "list"}}});
    }
    return {{"kind", "APIResourceList"}, {"groupVersion", gv}, {"resources", list}};
  }
  // The first version becomes the preferred one, so `versions` must not be empty and its order
  // matters: {"v1", "v1beta1"} prefers v1.
  static Json Group(const std::string& name, const std::vector<std::string>& versions) {
    Json vs = Json::array();
    for (const auto& v : versions) vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
    return {{"name", name}, {"versions", vs}, {"preferredVersion", vs[0]}};
  }

  // Serves a new group, as a created CustomResourceDefinition does.
  void AddGroup(const std::string& name, const std::string& version, const std::vector<Res>& resources) {
    // The group entry and its resource document change under one lock, so no request can see the
    // group listed without its resources.
    std::lock_guard<std::mutex> lock(mu_);
    groups_.push_back(Group(name, {version}));
    docs_["/apis/" + name + "/" + version] = ResourceList(name + "/" + version, resources);
  }
  void Set(const std::string& path, Json doc) {
    std::lock_guard<std::mutex> lock(mu_);
    docs_[path] = std::move(doc);
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // A path never requested is inserted with a count of 0, so asking about it is fine.
    return hits_[path];
  }

  // Each call builds a new client over the same transport, so hits are summed over all clients of
  // this server.
  std::shared_ptr<DiscoveryClient> client() {
    return std::make_shared<DiscoveryClient>(std::make_shared<RestClient>(transport_, nullptr, nullptr));
  }

 private:
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  // Guards docs_, groups_ and hits_. The constructor fills the documents without it, before the
  // handler is installed.
  std::mutex mu_;
  std::map<std::string, Json> docs_;
  Json groups_;
  std::map<std::string, int> hits_;
};

TEST(DiscoveryClientTest, VersionAndGroups) {
  FakeDiscovery server;
  auto dc = server.client();
  auto version = dc->ServerVersion();
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(version->String(), "v1.27.3");
  EXPECT_EQ(version->minor, "27");
  EXPECT_EQ(version->platform, "linux/amd64");

  auto groups = dc->ServerGroups();
  ASSERT_TRUE(groups.ok()) << groups.error().message();
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.name + "=" + g.preferred_version.group_version);
  // The core group has an empty name, hence "=v1", and comes ahead of the named groups.
  EXPECT_EQ(names, (std::vector<std::string>{"=v1", "apps=apps/v1", "policy=policy/v1"}));

  auto res = dc->ServerResourcesForGroupVersion("apps/v1");
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->resources.size(), 2u);
  EXPECT_EQ(res->resources[0].name, "deployments");
  EXPECT_TRUE(res->resources[0].namespaced);

  struct Case {
    std::string name;
    Json doc;
    std::string error;
  };
  const Case cases[] = {
      {"not an object", Json::array(), "decoding /version: not a JSON object"},
      {"wrong type", {{"gitVersion", 127}}, "decoding /version: field \"gitVersion\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same client is asked again after each replacement, so these cases also fail if it
    // answered from the good version document it read earlier.
    server.Set("/version", c.doc);
    auto got = dc->ServerVersion();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), Error::Kind::kDecode);
  }
  // One field of the wrong type fails the whole list, and the error names both path and field,
  // instead of the resource being taken as cluster-scoped.
  server.Set("/apis/apps/v1", {{"resources", {{{"name", "deployments"}, {"namespaced", "yes"}}}}});
  auto bad = dc->ServerResourcesForGroupVersion("apps/v1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "decoding /apis/apps/v1: field \"namespaced\" is not a boolean");
}

TEST(RESTMapperTest, Mappings) {
  FakeDiscovery server;
  auto mapper = DiscoveryRESTMapper::New(server.client());
  ASSERT_TRUE(mapper.ok()) << mapper.error().message();
  struct Case {
    GroupKind gk;
    std::vector<std::string> versions;
    std::string want_gvr;  // GroupVersionResource text
    std::string want_scope;
    std::string error;
  };
  // Without versions the preferred one is tried first: PodDisruptionBudget gives policy/v1, and
  // PodSecurityPolicy, absent there, gives v1beta1. Given versions are binding, so Deployment in
  // v2 is an error although v1 serves it. Five cases find no match while the default burst is
  // three, so the error text must be the same whether or not a re-read was allowed.
  const Case cases[] = {
      {{"", "Pod"}, {}, "v1, Resource=pods", "namespace", ""},
      {{"", "Namespace"}, {}, "v1, Resource=namespaces", "root", ""},
      {{"apps", "Deployment"}, {}, "apps/v1, Resource=deployments", "namespace", ""},
      {{"apps", "Deployment"}, {"v1"}, "apps/v1, Resource=deployments", "namespace", ""},
      {{"policy", "PodDisruptionBudget"}, {}, "policy/v1, Resource=poddisruptionbudgets", "namespace", ""},
      {{"policy", "PodDisruptionBudget"}, {"v1beta1"}, "policy/v1beta1, Resource=poddisruptionbudgets", "namespace",
       ""},
      {{"policy", "PodSecurityPolicy"}, {}, "policy/v1beta1, Resource=podsecuritypolicies", "root", ""},
      {{"apps", "Scale"}, {}, "", "", "no matches for kind \"Scale\" in group \"apps\""},
      {{"", "Deployment"}, {}, "", "", "no matches for kind \"Deployment\" in group \"\""},
      {{"apps", "Deployment"}, {"v2"}, "", "", "no matches for kind \"Deployment\" in version \"apps/v2\""},
      {{"apps", "Deployment"}, {"v3", "v2"}, "", "", "no matches for kind \"Deployment\" in versions [\"apps/v2\" \"apps/v3\"]"},
      {{"*", "*"}, {}, "", "", "no matches for kind \"*\" in group \"*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gk.String());
    auto got = (*mapper)->RESTMapping(c.gk, c.versions);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->resource.String(), c.want_gvr);
      EXPECT_EQ(got->scope.name, c.want_scope);
      EXPECT_EQ(got->gvk.kind, c.gk.kind);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(IsNoMatchError(Errorf("mapping: %w", got.error())));
    }
  }
  // A missing object is not a missing kind, so an ordinary not-found error must fail this test.
  EXPECT_FALSE(IsNoMatchError(NewNotFound("", "pods", "x")));

  struct KindCase {
    GroupVersionResource gvr;
    std::string want;
  };
  // An empty version in the question is filled in by the answer: "pod" without a version gives v1,
  // and podsecuritypolicies gives v1beta1, the only version that serves it.
  const KindCase kinds[] = {
      {{"", "v1", "pods"}, "v1, Kind=Pod"},
      {{"", "", "pod"}, "v1, Kind=Pod"},
      {{"policy", "", "podsecuritypolicies"}, "policy/v1beta1, Kind=PodSecurityPolicy"},
      {{"apps", "v1", "widgets"}, "no matches for apps/v1, Resource=widgets"},
  };
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(c.gvr.String());
    auto got = (*mapper)->KindFor(c.gvr);
    // Success and failure share one column: the text compared is the kind found or, failing that,
    // the error message.
    EXPECT_EQ(got.ok() ? got->String() : got.error().message(), c.want);
  }
}

// The count of reads of /apis is followed through a bucket of two: 1 from New, 2 for the kind
// added later, 3 for the first unknown kind, then no more until the clock moves.
TEST(RESTMapperTest, UnknownKindsReadDiscoveryAgainAtALimitedRate) {
  FakeDiscovery server;
  auto now = std::chrono::steady_clock::time_point(1000s);
  DiscoveryRESTMapperOptions options;
  options.reload_per_second = 1;
  options.reload_burst = 2;
  // Captures `now` by reference, so advancing the variable moves the mapper's clock, and time
  // stands still between those steps.
  options.clock = [&] { return now; };
  auto mapper = DiscoveryRESTMapper::New(server.client(), options);
  ASSERT_TRUE(mapper.ok());
  // The first read does not come out of the bucket: both tokens are still there for the two
  // re-reads below.
  EXPECT_EQ(server.Hits("/apis"), 1);

  // A kind that appears later is found by the re-read.
  server.AddGroup("intents.example.com", "v1alpha1", {{"opapolicies", "OpaPolicy", true}});
  auto m = (*mapper)->RESTMapping({"intents.example.com", "OpaPolicy"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->resource.String(), "intents.example.com/v1alpha1, Resource=opapolicies");
  EXPECT_EQ(server.Hits("/apis"), 2);
  ASSERT_TRUE((*mapper)->RESTMapping({"intents.example.com", "OpaPolicy"}).ok());
  EXPECT_EQ(server.Hits("/apis"), 2) << "known kinds are answered from memory";

  // A stream of unknown kinds: one more re-read from the bucket, then none.
  for (int i = 0; i < 20; ++i) {
    // The first round takes the last token. The other 19 are answered without a request, and must
    // still give a no-match error, not one about the rate limit.
    auto got = (*mapper)->RESTMapping({"example.com", "Nothing"});
    ASSERT_FALSE(got.ok());
    ASSERT_TRUE(IsNoMatchError(got.error()));
  }
  EXPECT_EQ(server.Hits("/apis"), 3);
  // At one token per second this refills exactly one, enough for a single re-read.
  now += 1s;
  EXPECT_FALSE((*mapper)->RESTMapping({"example.com", "Nothing"}).ok());
  EXPECT_EQ(server.Hits("/apis"), 4) << "one more after a second";
}

TEST(RESTMapperTest, ReadsAGroupsResourcesOnlyWhenItIsUsed) {
  FakeDiscovery server;
  for (int i = 0; i < 50; ++i) {
    server.AddGroup("g" + std::to_string(i) + ".example.com", "v1", {{"things", "Thing", true}});
  }
  auto mapper = DiscoveryRESTMapper::New(server.client());
  ASSERT_TRUE(mapper.ok());
  // Building the mapper reads the group list alone, so the number of groups adds no requests at
  // this point.
  EXPECT_EQ(server.Hits("/apis/g7.example.com/v1"), 0);
  for (int i = 0; i < 3; ++i) {
    auto m = (*mapper)->RESTMapping({"g7.example.com", "Thing"});
    ASSERT_TRUE(m.ok()) << m.error().message();
  }
  // KindFor uses the resources already read for RESTMapping, so the count below stays at 1 after
  // four questions.
  auto k = (*mapper)->KindFor({"g7.example.com", "", "things"});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->kind, "Thing");
  EXPECT_EQ(server.Hits("/apis/g7.example.com/v1"), 1);
  EXPECT_EQ(server.Hits("/apis/g8.example.com/v1"), 0);
}

// No handler is set, so the transport fails each request. New must then return the error and no
// mapper, and the message shows that reading the groups starts with /api.
TEST(RESTMapperTest, ServerUnreachable) {
  auto transport = std::make_shared<FakeTransport>();
  auto dc = std::make_shared<DiscoveryClient>(std::make_shared<RestClient>(transport, nullptr, nullptr));
  auto mapper = DiscoveryRESTMapper::New(dc);
  ASSERT_FALSE(mapper.ok());
  // The error must still be recognised as a transport failure under the prefix New's caller sees,
  // so a caller can tell an unreachable server from a bad answer.
  EXPECT_TRUE(IsTransport(mapper.error()));
  EXPECT_EQ(mapper.error().message(),
            "reading the server's API groups: fake transport: no answer for GET /api");
}

}  // namespace
}  // namespace kube
