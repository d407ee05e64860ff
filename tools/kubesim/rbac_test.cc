// RBAC in the simulator: request attributes, rule matching, escalation
// coverage, and the server's answers to service-account tokens over HTTP.
#include "tools/kubesim/rbac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;

// The user name that the token "app-token" stands for once SetUp maps it to "team/app". The
// expected refusal messages are built on it, so a change to that mapping has to be made here too.
constexpr const char* kSA = "system:serviceaccount:team:app";
// Groups of the same account as they are printed inside refusal messages: quoted, separated by
// spaces and without commas, so this is not JSON. The order matters because the whole message is
// compared as one string.
constexpr const char* kSAGroups =
    R"(["system:serviceaccounts" "system:serviceaccounts:team" "system:authenticated"])";

// Names the multimap type so that rows of the table below can give query parameters inline. Being
// a multimap, it could also carry a repeated key.
std::multimap<std::string, std::string> Query(std::initializer_list<std::pair<const std::string, std::string>> q) {
  return std::multimap<std::string, std::string>(q);
}

TEST(RequestAttributesTest, FromMethodPathAndQuery) {
  // One request line and the attributes expected from it. Rows with resource set to false expect
  // group, resource, subresource, namespace and name to be empty, and their verb is the HTTP
  // method in lower case: POST to /kubesim/control/restart gives "post", while POST to a
  // collection gives "create".
  struct Case {
    std::string method, path;
    std::multimap<std::string, std::string> query;
    bool resource;
    std::string verb, group, resource_name, subresource, ns, name;
  };
  // The verb depends on more than the method. GET is "get" with a name in the path, "list" without
  // one, and "watch" with watch=true or a watch path segment; DELETE without a name is
  // "deletecollection". A fieldSelector on metadata.name fills in the name but leaves the verb
  // "list", and it is found with = or == and behind other terms: "a=b,metadata.name==y" yields
  // "y".
  const Case cases[] = {
      {"GET", "/api/v1/namespaces/a/configmaps", {}, true, "list", "", "configmaps", "", "a", ""},
      {"GET", "/api/v1/namespaces/a/configmaps", Query({{"watch", "true"}}), true, "watch", "", "configmaps", "", "a",
       ""},
      {"GET", "/api/v1/watch/namespaces/a/configmaps", {}, true, "watch", "", "configmaps", "", "a", ""},
      {"GET", "/api/v1/namespaces/a/configmaps", Query({{"fieldSelector", "metadata.name=x"}}), true, "list", "",
       "configmaps", "", "a", "x"},
      {"GET", "/api/v1/namespaces/a/configmaps", Query({{"fieldSelector", "a=b,metadata.name==y"}}), true, "list",
       "", "configmaps", "", "a", "y"},
      {"GET", "/api/v1/namespaces/a/configmaps/x", {}, true, "get", "", "configmaps", "", "a", "x"},
      {"GET", "/api/v1/configmaps", {}, true, "list", "", "configmaps", "", "", ""},
      {"POST", "/apis/apps/v1/namespaces/a/deployments", {}, true, "create", "apps", "deployments", "", "a", ""},
      {"PUT", "/apis/apps/v1/namespaces/a/deployments/d/status", {}, true, "update", "apps", "deployments", "status",
       "a", "d"},
      {"PATCH", "/apis/apps/v1/namespaces/a/deployments/d", {}, true, "patch", "apps", "deployments", "", "a", "d"},
      {"DELETE", "/apis/apps/v1/namespaces/a/deployments/d", {}, true, "delete", "apps", "deployments", "", "a", "d"},
      {"DELETE", "/apis/apps/v1/namespaces/a/deployments", {}, true, "deletecollection", "apps", "deployments", "",
       "a", ""},
      // A namespace object is addressed inside itself.
      {"GET", "/api/v1/namespaces/kube-system", {}, true, "get", "", "namespaces", "", "kube-system", "kube-system"},
      {"PUT", "/api/v1/namespaces/a/status", {}, true, "update", "", "namespaces", "status", "a", "a"},
      {"GET", "/api/v1/namespaces", {}, true, "list", "", "namespaces", "", "", ""},
      {"POST", "/apis/rbac.authorization.k8s.io/v1/clusterroles", {}, true, "create", "rbac.authorization.k8s.io",
       "clusterroles", "", "", ""},
      {"GET", "/apis", {}, false, "get", "", "", "", "", ""},
      {"GET", "/api/v1", {}, false, "get", "", "", "", "", ""},
      {"GET", "/apis/apps/v1", {}, false, "get", "", "", "", "", ""},
      {"POST", "/kubesim/control/restart", {}, false, "post", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The user does not depend on the request, so one account serves every row; the last check in
    // the loop confirms that it is passed through.
    Attributes a = RequestAttributes(ServiceAccountUser("team", "app"), c.method, c.path, c.query);
    EXPECT_EQ(a.resource_request, c.resource);
    EXPECT_EQ(a.verb, c.verb);
    EXPECT_EQ(a.group, c.group);
    EXPECT_EQ(a.resource, c.resource_name);
    EXPECT_EQ(a.subresource, c.subresource);
    EXPECT_EQ(a.ns, c.ns);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.path, c.path);
    EXPECT_EQ(a.user.name, kSA);
  }
}

TEST(ServiceAccountUserTest, NameAndGroups) {
  UserInfo u = ServiceAccountUser("ns", "sa");
  EXPECT_EQ(u.name, "system:serviceaccount:ns:sa");
  EXPECT_EQ(u.groups, (std::vector<std::string>{"system:serviceaccounts", "system:serviceaccounts:ns",
                                                "system:authenticated"}));
  // The short form "ns/sa" has to give the same user as the two-argument call, since tokens are
  // registered in that form.
  EXPECT_EQ(ServiceAccountUserFrom("ns/sa"), u);
  // The short form needs exactly one slash with text on both sides. "ns/" lacks an account name
  // and "a/b/c" has a part too many, so both give no user.
  for (const char* bad : {"", "ns", "/sa", "ns/", "a/b/c"}) EXPECT_FALSE(ServiceAccountUserFrom(bad)) << bad;
}

// Builds a resource request for the rule table. Namespace and user stay at their defaults because
// a PolicyRule names neither; which namespace and which subject a rule applies to comes from the
// binding.
Attributes Resource(std::string verb, std::string group, std::string resource, std::string subresource = "",
                    std::string name = "") {
  Attributes a;
  a.resource_request = true;
  a.verb = std::move(verb);
  a.group = std::move(group);
  a.resource = std::move(resource);
  a.subresource = std::move(subresource);
  a.name = std::move(name);
  return a;
}

// Builds a request for a plain path. It leaves resource_request at its default, and the table
// relies on that default meaning "not a resource": the all-stars rule must refuse Path("get",
// "/metrics").
Attributes Path(std::string verb, std::string path) {
  Attributes a;
  a.verb = std::move(verb);
  a.path = std::move(path);
  return a;
}

TEST(RuleAllowsTest, Table) {
  // The braces of a PolicyRule hold, in order, verbs, API groups, resources, resource names and
  // non-resource URLs. An empty names list means no restriction by name, and the core API group is
  // written as an empty string.
  const PolicyRule deployments{{"get", "update"}, {"apps"}, {"deployments"}, {}, {}};
  const PolicyRule status{{"update"}, {"apps"}, {"deployments/status"}, {}, {}};
  const PolicyRule any_status{{"update"}, {"*"}, {"*/status"}, {}, {}};
  const PolicyRule everything{{"*"}, {"*"}, {"*"}, {}, {}};
  const PolicyRule named{{"get"}, {""}, {"configmaps"}, {"a", "b"}, {}};
  const PolicyRule metrics{{"get"}, {}, {}, {}, {"/metrics", "/logs/*"}};
  struct Case {
    const char* name;
    PolicyRule rule;
    Attributes a;
    bool allowed;
  };
  const Case cases[] = {
      {"verb and resource", deployments, Resource("get", "apps", "deployments"), true},
      {"other verb", deployments, Resource("delete", "apps", "deployments"), false},
      {"other group", deployments, Resource("get", "extensions", "deployments"), false},
      {"resource rule leaves subresource out", deployments, Resource("update", "apps", "deployments", "status"),
       false},
      {"subresource rule", status, Resource("update", "apps", "deployments", "status"), true},
      {"subresource rule leaves resource out", status, Resource("update", "apps", "deployments"), false},
      {"star slash subresource", any_status, Resource("update", "example.com", "widgets", "status"), true},
      {"star slash subresource needs a subresource", any_status, Resource("update", "example.com", "widgets"), false},
      {"stars cover subresources", everything, Resource("patch", "apps", "deployments", "scale", "x"), true},
      {"stars do not cover paths", everything, Path("get", "/metrics"), false},
      {"named object", named, Resource("get", "", "configmaps", "", "b"), true},
      {"other named object", named, Resource("get", "", "configmaps", "", "c"), false},
      {"names never match unnamed requests", named, Resource("get", "", "configmaps"), false},
      {"exact path", metrics, Path("get", "/metrics"), true},
      {"path prefix", metrics, Path("get", "/logs/kubelet"), true},
      {"path prefix is not a parent", metrics, Path("get", "/logs"), false},
      {"path verb", metrics, Path("post", "/metrics"), false},
      {"path rule is no resource rule", metrics, Resource("get", "", "metrics"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuleAllows(c.a, c.rule), c.allowed);
  }
}

// Comparing printed rules keeps failures readable and also pins the exact text of CompactString,
// which the refusal messages checked further down contain.
std::vector<std::string> Compact(const std::vector<PolicyRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.CompactString());
  return out;
}

TEST(UncoveredTest, Table) {
  const PolicyRule read_all{{"get", "list", "watch"}, {"*"}, {"*"}, {}, {}};
  const PolicyRule secrets{{"*"}, {""}, {"secrets"}, {}, {}};
  const PolicyRule named_secret{{"get", "update"}, {""}, {"secrets"}, {"s1"}, {}};
  const PolicyRule status_anywhere{{"update"}, {"apps"}, {"*/status"}, {}, {}};
  const PolicyRule urls{{"get"}, {}, {}, {}, {"/healthz/*"}};
  // The owner is the set of rules already held and the servant is the one being granted. The
  // missing list holds the printed form of what the owner does not cover; it is compared as a
  // vector, so its order counts, and an empty list means the grant is fully covered.
  struct Case {
    const char* name;
    std::vector<PolicyRule> owner;
    PolicyRule servant;
    std::vector<std::string> missing;
  };
  // The servant is broken down to single combinations before it is compared. In the last case two
  // groups, one resource and two verbs give 2 x 1 x 2 = 4 missing rules, with the group changing
  // slowest and the verb fastest. Where names are given they are split as well: an owner of "s1"
  // asked for "s1" and "s2" is missing just "s2".
  const Case cases[] = {
      {"star covers groups and resources", {read_all}, {{"list"}, {"apps"}, {"deployments"}, {}, {}}, {}},
      {"a verb beyond", {read_all}, {{"list", "create"}, {"apps"}, {"deployments"}, {}, {}},
       {R"({APIGroups:["apps"], Resources:["deployments"], Verbs:["create"]})"}},
      {"star verbs", {secrets}, {{"delete", "get"}, {""}, {"secrets"}, {"x"}, {}}, {}},
      {"named owner covers the same name", {named_secret}, {{"get"}, {""}, {"secrets"}, {"s1"}, {}}, {}},
      {"named owner does not cover other names", {named_secret}, {{"get"}, {""}, {"secrets"}, {"s1", "s2"}, {}},
       {R"({APIGroups:[""], Resources:["secrets"], ResourceNames:["s2"], Verbs:["get"]})"}},
      {"named owner does not cover all", {named_secret}, {{"get"}, {""}, {"secrets"}, {}, {}},
       {R"({APIGroups:[""], Resources:["secrets"], Verbs:["get"]})"}},
      {"star slash subresource", {status_anywhere}, {{"update"}, {"apps"}, {"deployments/status"}, {}, {}}, {}},
      {"star slash subresource is not the resource", {status_anywhere}, {{"update"}, {"apps"}, {"deployments"}, {}, {}},
       {R"({APIGroups:["apps"], Resources:["deployments"], Verbs:["update"]})"}},
      {"path prefix", {urls}, {{"get"}, {}, {}, {}, {"/healthz/ping"}}, {}},
      {"paths need path rules", {read_all}, {{"get"}, {}, {}, {}, {"/healthz"}},
       {R"({NonResourceURLs:["/healthz"], Verbs:["get"]})"}},
      {"nothing held", {}, {{"get", "list"}, {"", "apps"}, {"pods"}, {}, {}},
       {R"({APIGroups:[""], Resources:["pods"], Verbs:["get"]})", R"({APIGroups:[""], Resources:["pods"], Verbs:["list"]})",
        R"({APIGroups:["apps"], Resources:["pods"], Verbs:["get"]})",
        R"({APIGroups:["apps"], Resources:["pods"], Verbs:["list"]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uncovered takes a list of rules on both sides, so the single servant is wrapped in one.
    EXPECT_EQ(Compact(Uncovered(c.owner, {c.servant})), c.missing);
  }
}

// A simulator whose admin is anyone without credentials (plain HTTP) and
// where the token "app-token" is the service account team/app.
class RbacServerTest : public ::testing::Test {
 protected:
  // The order matters: the token goes into the options before the simulator takes them, the
  // clients need the port of a started server, and the two namespaces must exist before tests put
  // objects in them. A failed start is a fatal failure, which makes the test framework skip the
  // test body.
  void SetUp() override {
    Options o;
    o.service_account_tokens["app-token"] = "team/app";
    sim_ = std::make_unique<Simulator>(std::move(o));
    ASSERT_TRUE(sim_->Start().ok());
    admin_ = std::make_unique<TestClient>(*sim_);
    app_ = std::make_unique<TestClient>(sim_->port(), false, testing::TestCredentials{"app-token", "", "", ""});
    for (const char* ns : {"team", "other"}) Admin({"", "v1", "namespaces"}, {{"metadata", {{"name", ns}}}});
  }

  // Sets up state by calling the simulator directly instead of going through HTTP, so no client's
  // rights are involved. The assertion returns from this helper alone; the calling test carries on
  // after a failure.
  void Admin(const kube::GroupVersionResource& gvr, const Json& obj) {
    auto r = sim_->Create(gvr, obj);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // An empty namespace creates a ClusterRole, any other a Role in that namespace. The rules are
  // passed on as given, so callers write them in the JSON form of the API.
  void Role(const std::string& ns, const std::string& name, const Json& rules) {
    if (ns.empty()) {
      Admin({"rbac.authorization.k8s.io", "v1", "clusterroles"}, {{"metadata", {{"name", name}}}, {"rules", rules}});
    } else {
      Admin({"rbac.authorization.k8s.io", "v1", "roles"},
            {{"metadata", {{"name", name}, {"namespace", ns}}}, {"rules", rules}});
    }
  }

  // Binds `role` ("Role/x" or "ClusterRole/x") in `ns` ("" for a
  // ClusterRoleBinding) to `subjects`.
  void Bind(const std::string& ns, const std::string& name, const std::string& role, const Json& subjects) {
    // "ClusterRole/deploy-status" has its slash at index 11, so the kind is the first 11
    // characters and the name starts at 12. The slash is required: without it, slash + 1 wraps
    // round to 0 and both kind and name would be the whole string.
    size_t slash = role.find('/');
    Json ref = {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", role.substr(0, slash)},
                {"name", role.substr(slash + 1)}};
    Json b = {{"metadata", {{"name", name}}}, {"roleRef", ref}, {"subjects", subjects}};
    if (ns.empty()) {
      Admin({"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}, b);
    } else {
      b["metadata"]["namespace"] = ns;
      Admin({"rbac.authorization.k8s.io", "v1", "rolebindings"}, b);
    }
  }

  // The namespace is spelled out so that the same subject works in a ClusterRoleBinding, which has
  // no namespace of its own to fall back on.
  static Json App() { return Json::array({{{"kind", "ServiceAccount"}, {"name", "app"}, {"namespace", "team"}}}); }

  // Declared before the clients so that it is destroyed after them, since members are destroyed in
  // reverse order and the clients talk to this server.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> admin_;
  std::unique_ptr<TestClient> app_;
};

// One HTTP exchange and its expected answer. An empty body is sent without a content type, and the
// message, where given, has to match in full and not just in part.
struct RequestCase {
  std::string name;
  std::string method, path, body;
  int status;
  std::string message;  // checked when not empty
};

// Sends the requests in order against one live server, so a case sees what earlier ones changed. A
// 403 has its reason and code checked only when a message is given too; with an empty message, the
// status is the whole check.
void RunCases(TestClient& client, const std::vector<RequestCase>& cases) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = client.Do(c.method, c.path, c.body, c.body.empty() ? "" : "application/json");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.json.value("message", ""), c.message);
      if (c.status == 403) {
        EXPECT_EQ(r.json.value("reason", ""), "Forbidden");
        EXPECT_EQ(r.json.value("code", 0), 403);
      }
    }
  }
}

TEST_F(RbacServerTest, AuthorisesServiceAccountRequests) {
  // Updating is limited to the object "mine". The rule on namespaces has an effect even in a
  // namespaced Role, because a request for the object "team" carries "team" as its namespace as
  // well; the object "other" stays out of reach.
  Role("team", "cm-reader", Json::parse(R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["get","list","watch"]},
      {"apiGroups":[""],"resources":["configmaps"],"resourceNames":["mine"],"verbs":["update"]},
      {"apiGroups":[""],"resources":["namespaces"],"verbs":["get"]}])"));
  // A subject without a namespace means the binding's own.
  Bind("team", "cm-reader", "Role/cm-reader", Json::parse(R"([{"kind":"ServiceAccount","name":"app"}])"));
  // This role reaches the account through its group and applies in every namespace. It grants the
  // status of deployments without the deployments themselves, and lists of secrets just when the
  // request is narrowed to "s1".
  Role("", "deploy-status", Json::parse(R"([{"apiGroups":["apps"],"resources":["deployments/status"],"verbs":["update","get"]},
      {"apiGroups":["*"],"resources":["secrets"],"resourceNames":["s1"],"verbs":["list","get"]},
      {"nonResourceURLs":["/metrics"],"verbs":["get"]}])"));
  Bind("", "deploy-status", "ClusterRole/deploy-status",
       Json::parse(R"([{"kind":"Group","name":"system:serviceaccounts:team"}])"));
  Admin({"", "v1", "configmaps"}, {{"metadata", {{"name", "mine"}, {"namespace", "team"}}}});
  Admin({"", "v1", "configmaps"}, {{"metadata", {{"name", "theirs"}, {"namespace", "team"}}}});
  Admin({"apps", "v1", "deployments"},
        Json::parse(R"({"metadata":{"name":"d","namespace":"other"},"spec":{"selector":{"matchLabels":{"a":"b"}},
          "template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"i"}]}}}})"));
  // The PUT bodies are the stored objects as they stand, so an accepted update carries the current
  // resourceVersion and a refusal cannot be put down to a malformed body.
  std::string mine = sim_->Get({"", "v1", "configmaps"}, "team", "mine")->dump();
  std::string theirs = sim_->Get({"", "v1", "configmaps"}, "team", "theirs")->dump();
  std::string deployment = sim_->Get({"apps", "v1", "deployments"}, "other", "d")->dump();
  const std::string who = std::string("User \"") + kSA + "\"";
  // A message quotes the object name just when the request has one, and adds the API group to the
  // resource unless it is the core group: "deployments.apps" but "configmaps". Rights are checked
  // before anything is looked up, so the granted path /metrics ends in 404 while the unknown
  // resource "widgets" ends in 403. In the narrowed list, %3D decodes to an equals sign, which
  // supplies the name "s1". The watch sets timeoutSeconds=1 so that the response ends.
  RunCases(*app_, {
      {"list in the bound namespace", "GET", "/api/v1/namespaces/team/configmaps", "", 200, ""},
      {"watch in the bound namespace", "GET", "/api/v1/namespaces/team/configmaps?watch=true&timeoutSeconds=1", "",
       200, ""},
      {"list elsewhere", "GET", "/api/v1/namespaces/other/configmaps", "", 403,
       "configmaps is forbidden: " + who +
           " cannot list resource \"configmaps\" in API group \"\" in the namespace \"other\""},
      {"list across namespaces", "GET", "/api/v1/configmaps", "", 403,
       "configmaps is forbidden: " + who + " cannot list resource \"configmaps\" in API group \"\" at the cluster scope"},
      {"update a named object", "PUT", "/api/v1/namespaces/team/configmaps/mine", mine, 200, ""},
      {"update another object", "PUT", "/api/v1/namespaces/team/configmaps/theirs", theirs, 403,
       "configmaps \"theirs\" is forbidden: " + who +
           " cannot update resource \"configmaps\" in API group \"\" in the namespace \"team\""},
      {"the namespace object inside itself", "GET", "/api/v1/namespaces/team", "", 200, ""},
      {"another namespace object", "GET", "/api/v1/namespaces/other", "", 403,
       "namespaces \"other\" is forbidden: " + who +
           " cannot get resource \"namespaces\" in API group \"\" in the namespace \"other\""},
      {"status subresource through a group", "PUT", "/apis/apps/v1/namespaces/other/deployments/d/status",
       deployment, 200, ""},
      {"the object beside its status", "PUT", "/apis/apps/v1/namespaces/other/deployments/d", deployment, 403,
       "deployments.apps \"d\" is forbidden: " + who +
           " cannot update resource \"deployments\" in API group \"apps\" in the namespace \"other\""},
      {"a list narrowed to a named object", "GET", "/api/v1/namespaces/other/secrets?fieldSelector=metadata.name%3Ds1",
       "", 200, ""},
      {"the same list without the name", "GET", "/api/v1/namespaces/other/secrets", "", 403,
       "secrets is forbidden: " + who + " cannot list resource \"secrets\" in API group \"\" in the namespace \"other\""},
      {"discovery is everybody's", "GET", "/apis", "", 200, ""},
      {"so is the version", "GET", "/version", "", 200, ""},
      {"a granted path the server lacks", "GET", "/metrics", "", 404, ""},
      {"a path not granted", "GET", "/logs", "", 403, "forbidden: " + who + " cannot get path \"/logs\""},
      {"test controls are paths too", "POST", "/kubesim/control/close-watches", "{}", 403,
       "forbidden: " + who + " cannot post path \"/kubesim/control/close-watches\""},
      {"refusal comes before the resource is looked up", "GET", "/apis/example.com/v1/widgets", "", 403,
       "widgets.example.com is forbidden: " + who +
           " cannot list resource \"widgets\" in API group \"example.com\" at the cluster scope"},
  });
  // The administrator is not checked; an unknown token is not anybody.
  RunCases(*admin_, {{"admin", "GET", "/api/v1/namespaces/other/configmaps", "", 200, ""}});
  // /version is open to the registered account above, so the 401 here comes from the token being
  // unknown and not from a lack of rights.
  TestClient stranger(sim_->port(), false, testing::TestCredentials{"not-registered", "", "", ""});
  RunCases(stranger, {{"unknown token", "GET", "/version", "", 401, "Unauthorized"}});
}

TEST_F(RbacServerTest, TokensOfUsersAndGroupsAndTheControlEndpoint) {
  Role("", "ns-reader", Json::parse(R"([{"apiGroups":[""],"resources":["namespaces"],"verbs":["list"]}])"));
  // Two roles, each bound through a different kind of subject, so that alice's two successful
  // lists show user and group matching separately.
  Bind("", "by-user", "ClusterRole/ns-reader", Json::parse(R"([{"kind":"User","name":"alice"}])"));
  Role("", "cm-lister", Json::parse(R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["list"]}])"));
  Bind("", "by-group", "ClusterRole/cm-lister", Json::parse(R"([{"kind":"Group","name":"devs"}])"));
  // A service-account subject of a cluster binding must name its namespace.
  Bind("", "sa-without-namespace", "ClusterRole/ns-reader", Json::parse(R"([{"kind":"ServiceAccount","name":"app"}])"));
  // Tokens can be added while the server runs. This one names a user and its groups directly, and
  // the groups are taken as they are: "system:authenticated" is not added, which is why alice is
  // refused discovery at /apis.
  HttpResult reg = admin_->Post("/kubesim/control/tokens", R"({"token":"alice-token","user":"alice","groups":["devs"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  reg = admin_->Post("/kubesim/control/tokens", R"({"token":"bob-token","serviceAccount":"team/bob"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // A service account without a namespace is refused, in line with ServiceAccountUserFrom, which
  // needs the "ns/sa" form.
  EXPECT_EQ(admin_->Post("/kubesim/control/tokens", R"({"token":"t","serviceAccount":"bob"})").status, 400);
  TestClient alice(sim_->port(), false, testing::TestCredentials{"alice-token", "", "", ""});
  TestClient bob(sim_->port(), false, testing::TestCredentials{"bob-token", "", "", ""});
  RunCases(alice, {{"user subject", "GET", "/api/v1/namespaces", "", 200, ""},
                   {"group subject", "GET", "/api/v1/configmaps", "", 200, ""},
                   {"not in system:authenticated: no discovery", "GET", "/apis", "", 403,
                    "forbidden: User \"alice\" cannot get path \"/apis\""}});
  // A 403 and not a 401 shows that the token is known; bob has no binding that would let him list
  // namespaces.
  RunCases(bob, {{"registered over the control endpoint", "GET", "/api/v1/namespaces", "", 403, ""}});
  // The account has the right name but gets nothing from "sa-without-namespace". If that subject
  // matched in any namespace, this list would answer 200.
  RunCases(*app_, {{"cluster binding without a namespace", "GET", "/api/v1/namespaces", "", 403, ""}});

  // Members of system:masters may do anything.
  sim_->AddToken("root-token", UserInfo{"root", {"system:masters", "system:authenticated"}});
  TestClient root(sim_->port(), false, testing::TestCredentials{"root-token", "", "", ""});
  RunCases(root, {{"privileged group", "DELETE", "/api/v1/namespaces/other", "", 200, ""}});
}

TEST_F(RbacServerTest, SelfSubjectAccessReviews) {
  Role("team", "cm-reader", Json::parse(R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["get"]}])"));
  Bind("team", "cm-reader", "Role/cm-reader", App());
  // Wraps a spec in the review object. No user is named in it: the answer is about whoever sends
  // the request, which is why each case below picks its client.
  auto review = [](const Json& spec) { return Json{{"apiVersion", "authorization.k8s.io/v1"}, {"kind", "SelfSubjectAccessReview"}, {"spec", spec}}.dump(); };
  struct Case {
    const char* name;
    TestClient* client;
    Json spec;
    bool allowed;
  };
  // "team" and "other" differ just in the namespace, so the Role binding decides between them. The
  // path /version is allowed without any role from this test, and the administrator is allowed
  // everything, here without a namespace.
  const Case cases[] = {
      {"granted", app_.get(), {{"resourceAttributes", {{"namespace", "team"}, {"verb", "get"}, {"resource", "configmaps"}}}}, true},
      {"elsewhere", app_.get(), {{"resourceAttributes", {{"namespace", "other"}, {"verb", "get"}, {"resource", "configmaps"}}}}, false},
      {"path", app_.get(), {{"nonResourceAttributes", {{"path", "/version"}, {"verb", "get"}}}}, true},
      {"administrator", admin_.get(), {{"resourceAttributes", {{"verb", "delete"}, {"resource", "nodes"}}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = c.client->Post("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", review(c.spec));
    // A review is answered with 201 even when access is denied; the verdict is in status.allowed.
    // The account has not been given a right to create reviews here, so asking needs no grant from
    // the test.
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json["status"]["allowed"], c.allowed);
    EXPECT_EQ(r.json["spec"], c.spec);
  }
  // An empty spec has neither resourceAttributes nor nonResourceAttributes, so there is nothing to
  // decide and the request is rejected as invalid.
  HttpResult bad = app_->Post("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", review(Json::object()));
  EXPECT_EQ(bad.status, 422) << bad.body;
}

TEST_F(RbacServerTest, EscalationPrevention) {
  // The service account may write roles and bindings in "team" and holds
  // configmap reads there.
  Role("", "rbac-writer", Json::parse(R"([{"apiGroups":["rbac.authorization.k8s.io"],
      "resources":["roles","rolebindings","clusterroles","clusterrolebindings"],"verbs":["create","update","patch"]}])"));
  // The steps of this test build on one another: each later block adds a grant and then repeats or
  // varies a request that failed before it. Moving a Bind up would turn an expected 403 into a
  // success.
  Bind("", "rbac-writer", "ClusterRole/rbac-writer", App());
  Role("team", "cm-reader", Json::parse(R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["get","list"]}])"));
  Bind("team", "cm-reader", "Role/cm-reader", App());
  // Created but bound to nobody yet, so the account holds no right on secrets when it tries to
  // hand this role out.
  Role("", "secret-admin", Json::parse(R"([{"apiGroups":[""],"resources":["secrets"],"verbs":["*"]}])"));

  const std::string roles = "/apis/rbac.authorization.k8s.io/v1/namespaces/team/roles";
  const std::string bindings = "/apis/rbac.authorization.k8s.io/v1/namespaces/team/rolebindings";
  const std::string clusterroles = "/apis/rbac.authorization.k8s.io/v1/clusterroles";
  auto role = [](const std::string& name, const std::string& rules) {
    return R"({"metadata":{"name":")" + name + R"("},"rules":)" + rules + "}";
  };
  // The subject is an account "x" and not the writer. The check concerns what the writer holds,
  // whoever receives the grant.
  auto binding = [](const std::string& name, const std::string& kind, const std::string& role) {
    return R"({"metadata":{"name":")" + name + R"("},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":")" +
           kind + R"(","name":")" + role + R"("},"subjects":[{"kind":"ServiceAccount","name":"x","namespace":"team"}]})";
  };
  // Start of the escalation message. The line break at the end is part of it, and the missing
  // rules follow on the next line.
  const std::string not_held = std::string("user \"") + kSA + "\" (groups=" + kSAGroups +
                               ") is attempting to grant RBAC permissions not currently held:\n";
  const std::string secrets_rule = R"([{"apiGroups":[""],"resources":["secrets"],"verbs":["get","list"]}])";
  // Missing rights are merged again for the message: Uncovered reports "get" and "list" as
  // separate rules, but here they appear as one with Verbs:["get" "list"]. The cluster role "c" is
  // refused although the account may get configmaps, because it holds that right in "team" alone.
  // A binding to a role that does not exist gives 403 and not 404.
  RunCases(*app_, {
      {"a role within what the writer holds", "POST", roles, role("sub", R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["get"]}])"), 201, ""},
      {"a role beyond it", "POST", roles, role("more", secrets_rule), 403,
       "roles.rbac.authorization.k8s.io \"more\" is forbidden: " + not_held +
           R"({APIGroups:[""], Resources:["secrets"], Verbs:["get" "list"]})"},
      {"a cluster role is checked against cluster-wide rights only", "POST", clusterroles,
       role("c", R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["get"]}])"), 403,
       "clusterroles.rbac.authorization.k8s.io \"c\" is forbidden: " + not_held +
           R"({APIGroups:[""], Resources:["configmaps"], Verbs:["get"]})"},
      {"a binding to a role within", "POST", bindings, binding("b1", "Role", "cm-reader"), 201, ""},
      {"a binding to a role beyond", "POST", bindings, binding("b2", "ClusterRole", "secret-admin"), 403,
       "rolebindings.rbac.authorization.k8s.io \"b2\" is forbidden: " + not_held +
           R"({APIGroups:[""], Resources:["secrets"], Verbs:["*"]})"},
      {"a binding to a missing role", "POST", bindings, binding("b3", "ClusterRole", "nope"), 403,
       "rolebindings.rbac.authorization.k8s.io \"b3\" is forbidden: clusterroles.rbac.authorization.k8s.io \"nope\" "
       "not found"},
  });

  // Escalate restricted to a name: creates carry no name, so they are still
  // checked; updates of that role are not.
  Role("", "escalate-named", Json::parse(R"([{"apiGroups":["rbac.authorization.k8s.io"],"resources":["roles"],
      "resourceNames":["more"],"verbs":["escalate"]}])"));
  Bind("", "escalate-named", "ClusterRole/escalate-named", App());
  RunCases(*app_, {{"named escalate does not cover a create", "POST", roles, role("more", secrets_rule), 403, ""}});
  // The create of "more" was refused twice, so the name is still free. The administrator makes it
  // with no rules, which leaves the account a role to widen by an update.
  Role("team", "more", Json::parse(R"([])"));
  std::string more = sim_->Get({"rbac.authorization.k8s.io", "v1", "roles"}, "team", "more")->dump();
  // Both bodies ask for the same secrets rule and differ in the role they address. The second
  // takes over the name and resourceVersion of "sub", the role created in the first block, so a
  // stale version is not what gets it refused.
  Json widened = Json::parse(more);
  widened["rules"] = Json::parse(secrets_rule);
  Json other = widened;
  other["metadata"]["name"] = "sub";
  other["metadata"]["resourceVersion"] =
      sim_->Get({"rbac.authorization.k8s.io", "v1", "roles"}, "team", "sub")->at("metadata").at("resourceVersion");
  RunCases(*app_, {
      {"named escalate covers updates of that role", "PUT", roles + "/more", widened.dump(), 200, ""},
      {"but of no other", "PUT", roles + "/sub", other.dump(), 403, ""},
  });

  // Bind on a named role lets bindings to it through.
  Role("", "bind-secret-admin", Json::parse(R"([{"apiGroups":["rbac.authorization.k8s.io"],"resources":["clusterroles"],
      "resourceNames":["secret-admin"],"verbs":["bind"]}])"));
  Bind("", "bind-secret-admin", "ClusterRole/bind-secret-admin", App());
  // The same request for "b2" was refused above and stored nothing, so it can be created now. The
  // account still holds no right on secrets; the bind verb on "secret-admin" stands in for them.
  RunCases(*app_, {{"bind on the role", "POST", bindings, binding("b2", "ClusterRole", "secret-admin"), 201, ""}});

  // Unnamed escalate lets any role through, aggregation excepted.
  Role("", "escalate-all", Json::parse(R"([{"apiGroups":["rbac.authorization.k8s.io"],"resources":["roles","clusterroles"],
      "verbs":["escalate"]}])"));
  // At this point the role "escalate-all" exists but is not yet bound, so the aggregated role is
  // judged on the account's other rights. It lists no rules of its own, as its selectors could
  // pull in the rules of other roles.
  RunCases(*app_, {{"aggregation takes every permission", "POST", clusterroles,
                    R"({"metadata":{"name":"agg"},"aggregationRule":{"clusterRoleSelectors":[{"matchLabels":{"a":"b"}}]}})",
                    403, "clusterroles.rbac.authorization.k8s.io \"agg\" is forbidden: must have cluster-admin privileges to use the aggregationRule"}});
  Bind("", "escalate-all", "ClusterRole/escalate-all", App());
  // The name "c" is free because its first create was refused. This time the rules cover secrets,
  // which the account does not hold, and the unnamed escalate lets them through.
  RunCases(*app_, {{"unnamed escalate", "POST", clusterroles, role("c", secrets_rule), 201, ""}});
}

TEST_F(RbacServerTest, OwnerReferenceOnlyUpdatesNeedNoEscalation) {
  // Update on cluster roles is the account's sole grant from this test. The role "wide" grants
  // everything, so an update that is checked for escalation has to fail.
  Role("", "role-updater", Json::parse(R"([{"apiGroups":["rbac.authorization.k8s.io"],"resources":["clusterroles"],"verbs":["update"]}])"));
  Bind("", "role-updater", "ClusterRole/role-updater", App());
  Admin({"", "v1", "configmaps"}, {{"metadata", {{"name", "owner"}, {"namespace", "team"}}}});
  // The owner is a real object and its uid is read back, so the reference points to something that
  // exists.
  std::string uid = sim_->Get({"", "v1", "configmaps"}, "team", "owner")->at("metadata").at("uid");
  Json owned = Json::parse(R"({"metadata":{"name":"wide"},"rules":[{"apiGroups":["*"],"resources":["*"],"verbs":["*"]}]})");
  owned["metadata"]["ownerReferences"] = {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"}, {"uid", uid}}};
  Admin({"rbac.authorization.k8s.io", "v1", "clusterroles"}, owned);
  // Both variants start from the stored role and so share its resourceVersion. One drops the owner
  // references, the other adds a label, and the rules stay the same in both.
  Json wide = *sim_->Get({"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "wide");
  Json stripped = wide;
  stripped["metadata"].erase("ownerReferences");
  Json relabelled = wide;
  relabelled["metadata"]["labels"] = {{"x", "y"}};
  const std::string path = "/apis/rbac.authorization.k8s.io/v1/clusterroles/wide";
  // The refused update goes first and leaves the stored role as it was read, so the
  // resourceVersion in the second body is still current. The label change is refused even though
  // it leaves the rules alone; the exception is for owner references.
  RunCases(*app_, {
      {"other changes are checked", "PUT", path, relabelled.dump(), 403, ""},
      {"owner references only", "PUT", path, stripped.dump(), 200, ""},
  });
}

TEST(SimulatorLoadTest, CreatesObjectsOfFilesAndDirectories) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "kubesim-load-test";
  // Clears what an earlier run may have left behind if it stopped before the cleanup at the end.
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // The stream is a temporary that closes at the end of the statement, so each file is complete on
  // disk before anything loads it.
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // The custom resource comes before its definition and the namespace in
  // file order; loading puts them first.
  write(dir / "a.yaml", R"(apiVersion: example.com/v1
kind: Widget
metadata:
  name: w
  namespace: made
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: no-namespace
)");
  // A List is unpacked into its items, here the namespace "made" that the widget in a.yaml needs.
  write(dir / "b.json", R"({"apiVersion":"v1","kind":"List","items":[{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"made"}}]})");
  write(dir / "c.yml", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.com
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)");
  write(dir / "ignored.txt", "not: loaded");
  write(dir / "sub" / "ignored.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: deeper}\n");
  write(dir / "bad.yaml", "apiVersion: nowhere/v1\nkind: Thing\nmetadata: {name: t}\n");

  Options o;
  // Names the three good files one by one. Loading the whole directory would meet bad.yaml, which
  // has a kind that no resource serves.
  o.load = {(dir / "a.yaml").string(), (dir / "b.json").string(), (dir / "c.yml").string()};
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  EXPECT_TRUE(sim.Get({"example.com", "v1", "widgets"}, "made", "w").ok());
  // The second document of a.yaml gives no namespace, so its object lands in "default".
  EXPECT_TRUE(sim.Get({"", "v1", "configmaps"}, "default", "no-namespace").ok());
  EXPECT_FALSE(sim.Get({"", "v1", "configmaps"}, "default", "deeper").ok());

  // This simulator is never started: Load and Get work on it without a running server.
  Simulator from_dir(Options{});
  kube::Error err = from_dir.Load(dir.string());
  ASSERT_TRUE(err);
  // The error names the file, then the object by kind and name, then the reason, so a mistake can
  // be found among many files.
  EXPECT_EQ(err.message(), "loading " + (dir / "bad.yaml").string() + ": Thing t: no resource serves nowhere/v1 Thing");
  // What came before the failure stays.
  EXPECT_TRUE(from_dir.Get({"", "v1", "namespaces"}, "", "made").ok());
  // A path that does not exist is reported in the same "loading <path>:" form, with no object
  // named.
  EXPECT_EQ(from_dir.Load((dir / "missing.yaml").string()).message(),
            "loading " + (dir / "missing.yaml").string() + ": no such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kubesim
