// The policy view, the rules derived from policies and the patching of the
// webhook configuration: pure pieces, over a fixed REST mapping.
#include "warden/controllers/webhook.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/client/testing/fake_client.h"
#include "kube/discovery/testing/static_rest_mapper.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using dynamicconfig::RuleWithOperations;
using kube::Json;
using testsupport::CapturedLog;

TEST(UnmarshalPolicyTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Kind> want;
    const char* error;  // "" when it reads
  } cases[] = {
      {"plain", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod","Service"]}]}}})",
       {{{""}, {"Pod", "Service"}}}, ""},
      {"capitalised Spec", R"({"Spec":{"match":{"kinds":[{"apiGroups":["apps"],"kinds":["Deployment"]}]}}})",
       {{{"apps"}, {"Deployment"}}}, ""},
      {"keys in any case", R"({"SPEC":{"Match":{"KINDS":[{"APIGroups":["apps"],"Kinds":["Deployment"]}]}}})",
       {{{"apps"}, {"Deployment"}}}, ""},
      {"exact key preferred", R"({"Spec":{"match":{"kinds":[{"kinds":["Wrong"]}]}},"spec":{"match":{"kinds":[{"kinds":["Right"]}]}}})",
       {{{}, {"Right"}}}, ""},
      {"other content ignored",
       R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K8sRequiredLabels","metadata":{"name":"x"},)"
       R"("spec":{"parameters":{"labels":["owner"]},"match":{"namespaces":["a"],"kinds":[{"apiGroups":["*"],"kinds":["Namespace"]}]}}})",
       {{{"*"}, {"Namespace"}}}, ""},
      {"absent keys", R"({"spec":{"match":{"kinds":[{},{"kinds":["Pod"]}]}}})", {{{}, {}}, {{}, {"Pod"}}}, ""},
      {"nulls read as absent", R"({"spec":{"match":{"kinds":[null,{"apiGroups":null,"kinds":["Pod"]}]}}})",
       {{{}, {}}, {{}, {"Pod"}}}, ""},
      {"no spec", R"({"kind":"K8sRequiredLabels"})", {}, ""},
      {"JSON null", "null", {}, ""},
      {"YAML text", "spec:\n  match:\n    kinds:\n    - kinds: [Pod]\n", {},
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 's'"},
      {"kinds a string", R"({"spec":{"match":{"kinds":"Pod"}}})", {},
       "spec.match.kinds: cannot read string as a list of kinds"},
      {"inner kinds a string", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":"Pod"}]}}})", {},
       "spec.match.kinds[0].kinds: cannot read string as a list of strings"},
      {"group a number", R"({"spec":{"match":{"kinds":[{"apiGroups":[1],"kinds":["Pod"]}]}}})", {},
       "spec.match.kinds[0].apiGroups[0]: cannot read number 1 as a string"},
      {"spec a list", R"({"spec":[]})", {}, "spec: cannot read array as an object"},
      {"match a string", R"({"spec":{"match":"all"}})", {}, "spec.match: cannot read string as an object"},
      {"entry a string", R"({"spec":{"match":{"kinds":["Pod"]}}})", {},
       "spec.match.kinds[0]: cannot read string as a kind object"},
      {"document a list", R"([{"spec":{}}])", {}, "policy: cannot read array as an object"},
      {"empty text", "", {},
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kube::Result<Policy> got = unmarshalPolicy(tc.text);
    if (*tc.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.error);
      EXPECT_EQ(got.error().kind(), kube::Error::Kind::kDecode);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Spec.Match.Kinds, tc.want);
  }
}

TEST(UnmarshalPolicyTest, DeepNestingIsRefused) {
  std::string text = R"({"spec":{"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}}";
  kube::Result<Policy> got = unmarshalPolicy(text);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "JSON nested deeper than 1000 levels");
}

TEST(RestrictedGroupTest, Table) {
  struct Case {
    const char* group;
    bool restricted;
  } cases[] = {
      {"", false},
      {"apps", false},
      {"constraints.gatekeeper.sh", true},
      {"gatekeeper.sh", true},
      {"mutations.gatekeeper.sh", true},
      {"intents.zarn.halden.io", true},
      {"halden.io", true},
      {"notahalden.io", true},  // plain suffix, no dot boundary
      {"halden.io.example.com", false},
      {"gatekeeper.shop", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.group);
    EXPECT_EQ(isRestrictedGroup(tc.group), tc.restricted);
  }
}

kube::StaticRESTMapper Mapper() {
  kube::StaticRESTMapper m;
  m.Add({"", "v1", "Pod"}, "pods", true)
      .Add({"", "v1", "Service"}, "services", true)
      .Add({"", "v1", "Namespace"}, "namespaces", false)
      .Add({"apps", "v1", "Deployment"}, "deployments", true)
      .Add({"apps", "v1", "StatefulSet"}, "statefulsets", true)
      .Add({"networking.k8s.io", "v1", "Ingress"}, "ingresses", true)
      .Add({"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"}, "k8srequiredlabels", false)
      .Add({"intents.zarn.halden.io", "v1alpha1", "OpaPolicy"}, "opapolicies", false);
  return m;
}

intents::OpaPolicy NamedPolicy(const std::string& name, const std::string& text) {
  intents::OpaPolicy p;
  p.SetGroupVersionKind({"intents.zarn.halden.io", "v1alpha1", "OpaPolicy"});
  p.ObjectMeta["name"] = name;
  p.Spec.Policy = text;
  return p;
}

std::string Targets(const std::string& groups, const std::string& kinds) {
  return R"({"spec":{"match":{"kinds":[{"apiGroups":)" + groups + R"(,"kinds":)" + kinds + "}]}}}";
}

RuleWithOperations Rule(const std::string& group, const std::string& resource) {
  return {{"CREATE", "UPDATE"}, {group}, {"*"}, {resource}, std::nullopt};
}

// The records of a run, each as its "msg" followed by its keys and values.
std::vector<std::string> Logged(const CapturedLog& log) {
  std::vector<std::string> out;
  for (Json r : log.Records()) {
    std::string line = r["msg"].get<std::string>();
    r.erase("msg");
    r.erase("level");
    if (!r.empty()) line += " " + r.dump();
    out.push_back(line);
  }
  return out;
}

TEST(GetRequiredWebhookRulesTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> policies;
    std::vector<RuleWithOperations> want;
    std::vector<std::string> logged;
  } cases[] = {
      {"one rule per distinct pair",
       {Targets(R"([""])", R"(["Pod"])"), Targets(R"([""])", R"(["Pod","Service"])")},
       {Rule("", "pods"), Rule("", "services")},
       {}},
      {"a group without the kind",
       {Targets(R"(["apps",""])", R"(["Deployment"])")},
       {Rule("apps", "deployments")},
       {R"(failed to find REST mapping, ignoring the resource {"error":"no matches for kind \"Deployment\" in group \"\"","group:":"","kind":"Deployment"})"}},
      {"restricted groups",
       {Targets(R"(["constraints.gatekeeper.sh"])", R"(["K8sRequiredLabels"])"),
        Targets(R"(["intents.zarn.halden.io",""])", R"(["OpaPolicy","Pod"])")},
       {Rule("", "pods")},
       {R"(failed to find REST mapping, ignoring the resource {"error":"no matches for kind \"Pod\" in group \"intents.zarn.halden.io\"","group:":"intents.zarn.halden.io","kind":"Pod"})",
        R"(failed to find REST mapping, ignoring the resource {"error":"no matches for kind \"OpaPolicy\" in group \"\"","group:":"","kind":"OpaPolicy"})",
        R"(restricted apiGroup, ignoring the policy {"apiGroup":"constraints.gatekeeper.sh","resource":"k8srequiredlabels"})",
        R"(restricted apiGroup, ignoring the policy {"apiGroup":"intents.zarn.halden.io","resource":"opapolicies"})"}},
      {"wildcards name no kind",
       {Targets(R"(["*"])", R"(["Pod"])"), Targets(R"([""])", R"(["*"])")},
       {},
       {R"(failed to find REST mapping, ignoring the resource {"error":"no matches for kind \"Pod\" in group \"*\"","group:":"*","kind":"Pod"})",
        R"(failed to find REST mapping, ignoring the resource {"error":"no matches for kind \"*\" in group \"\"","group:":"","kind":"*"})"}},
      {"empty lists add nothing",
       {Targets("[]", R"(["Pod"])"), Targets(R"([""])", "[]"), R"({"spec":{"match":{}}})", "{}"},
       {},
       {}},
      {"empty and unreadable policies",
       {"", "spec: {}", R"({"spec":{"match":{"kinds":"Pod"}}})", Targets(R"([""])", R"(["Service"])")},
       {Rule("", "services")},
       {R"(failed to unmarshal policy, ignoring the policy {"error":"parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 's'","policy name":"p1"})",
        R"(failed to unmarshal policy, ignoring the policy {"error":"spec.match.kinds: cannot read string as a list of kinds","policy name":"p2"})"}},
      {"sorted by group then resource",
       {Targets(R"(["networking.k8s.io"])", R"(["Ingress"])"), Targets(R"(["apps"])", R"(["StatefulSet","Deployment"])"),
        Targets(R"([""])", R"(["Service","Pod","Namespace"])")},
       {Rule("", "namespaces"), Rule("", "pods"), Rule("", "services"), Rule("apps", "deployments"),
        Rule("apps", "statefulsets"), Rule("networking.k8s.io", "ingresses")},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    intents::OpaPolicyList list;
    for (size_t i = 0; i < tc.policies.size(); ++i) {
      list.Items.push_back(NamedPolicy("p" + std::to_string(i), tc.policies[i]));
    }
    kube::StaticRESTMapper mapper = Mapper();
    CapturedLog log;
    EXPECT_EQ(getRequiredWebhookRules(list, mapper, log.log), tc.want);
    EXPECT_EQ(Logged(log), tc.logged);
  }
}

TEST(GetRequiredWebhookRulesTest, OrderDoesNotDependOnThePolicies) {
  std::vector<std::string> texts = {Targets(R"(["networking.k8s.io"])", R"(["Ingress"])"),
                                    Targets(R"(["apps",""])", R"(["Deployment","Pod"])"),
                                    Targets(R"([""])", R"(["Service"])")};
  std::sort(texts.begin(), texts.end());
  std::vector<RuleWithOperations> first;
  do {
    intents::OpaPolicyList list;
    for (const std::string& t : texts) list.Items.push_back(NamedPolicy("p", t));
    kube::StaticRESTMapper mapper = Mapper();
    std::vector<RuleWithOperations> rules = getRequiredWebhookRules(list, mapper, kube::log::Logger());
    if (first.empty()) {
      first = rules;
      ASSERT_EQ(first.size(), 4u);
    }
    EXPECT_EQ(rules, first);
  } while (std::next_permutation(texts.begin(), texts.end()));
}

// The embedded validating webhook configuration, as buildResources gives it.
kube::Object ManifestVWC() {
  kube::Scheme scheme = testsupport::TestScheme();
  std::vector<kube::Object> objs = getManifests(scheme);
  const kube::Object* vwc =
      assets::ByGVK(objs, "admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration");
  EXPECT_NE(vwc, nullptr);
  return vwc ? *vwc : kube::Object();
}

const Json* Webhook(const kube::Object& vwc, const std::string& name) {
  for (const Json& w : vwc.json()["webhooks"]) {
    if (w["name"] == name) return &w;
  }
  return nullptr;
}

TEST(PatchWebhookTest, Table) {
  const std::vector<RuleWithOperations> derived = {Rule("", "pods"), Rule("apps", "deployments")};
  RuleWithOperations configured = {{"*"}, {"batch"}, {"v1"}, {"jobs"}, std::string("Namespaced")};
  struct Case {
    const char* name;
    std::vector<RuleWithOperations> rules;
    std::vector<RuleWithOperations> configured;
    Json want_rules;
  } cases[] = {
      {"derived rules", derived, {},
       Json::parse(R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"]},
                       {"apiGroups":["apps"],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["deployments"]}])")},
      {"configured rules win", derived, {configured},
       Json::parse(R"([{"apiGroups":["batch"],"apiVersions":["v1"],"operations":["*"],"resources":["jobs"],"scope":"Namespaced"}])")},
      {"configured rules without derived ones", {}, {configured},
       Json::parse(R"([{"apiGroups":["batch"],"apiVersions":["v1"],"operations":["*"],"resources":["jobs"],"scope":"Namespaced"}])")},
      {"neither", {}, {}, Json::array()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kube::Object vwc = ManifestVWC();
    const Json before = vwc.json();
    dynamicconfig::Config config = dynamicconfig::DefaultConfig("");
    config.WebhookRules = tc.configured;
    config.WebhookFailurePolicy = "Fail";
    config.WebhookTimeout = 7;
    ASSERT_FALSE(patchWebhook(vwc, tc.rules, &config));

    const Json* validation = Webhook(vwc, "validation.gatekeeper.sh");
    ASSERT_NE(validation, nullptr);
    EXPECT_EQ((*validation)["rules"], tc.want_rules);
    EXPECT_EQ((*validation)["failurePolicy"], "Fail");
    EXPECT_EQ((*validation)["timeoutSeconds"], 7);
    // Everything else stays as the manifest has it.
    Json rest = vwc.json();
    Json want_rest = before;
    for (Json* doc : {&rest, &want_rest}) {
      for (Json& w : (*doc)["webhooks"]) {
        if (w["name"] == "validation.gatekeeper.sh") {
          w.erase("rules");
          w.erase("failurePolicy");
          w.erase("timeoutSeconds");
        }
      }
    }
    EXPECT_EQ(rest, want_rest);
    ASSERT_NE(Webhook(vwc, "check-ignore-label.gatekeeper.sh"), nullptr);
  }
}

TEST(PatchWebhookTest, EveryEntryOfThatName) {
  kube::Object vwc(Json::parse(R"({"apiVersion":"admissionregistration.k8s.io/v1","kind":"ValidatingWebhookConfiguration",
      "metadata":{"name":"v"},"webhooks":[{"name":"validation.gatekeeper.sh"},{"name":"other"},{"name":"validation.gatekeeper.sh"}]})"));
  dynamicconfig::Config config = dynamicconfig::DefaultConfig("");
  ASSERT_FALSE(patchWebhook(vwc, {Rule("", "pods")}, &config));
  const Json& hooks = vwc.json()["webhooks"];
  EXPECT_EQ(hooks[0]["rules"].size(), 1u);
  EXPECT_EQ(hooks[0]["failurePolicy"], "Ignore");
  EXPECT_EQ(hooks[0]["timeoutSeconds"], 10);
  EXPECT_EQ(hooks[1], Json::parse(R"({"name":"other"})"));
  EXPECT_EQ(hooks[2], hooks[0]);
}

TEST(PatchWebhookTest, Errors) {
  dynamicconfig::Config config = dynamicconfig::DefaultConfig("");
  struct Case {
    const char* name;
    const char* vwc;
    const dynamicconfig::Config* config;
    const char* error;
  } cases[] = {
      {"no config", R"({"webhooks":[{"name":"validation.gatekeeper.sh"}]})", nullptr, "nil config"},
      {"no such entry", R"({"webhooks":[{"name":"check-ignore-label.gatekeeper.sh"}]})", &config,
       R"(webhook "validation.gatekeeper.sh" not found)"},
      {"no webhooks", R"({"metadata":{"name":"v"}})", &config, R"(webhook "validation.gatekeeper.sh" not found)"},
      {"webhooks not a list", R"({"webhooks":{"name":"validation.gatekeeper.sh"}})", &config,
       R"(webhook "validation.gatekeeper.sh" not found)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kube::Object vwc(Json::parse(tc.vwc));
    const Json before = vwc.json();
    EXPECT_EQ(patchWebhook(vwc, {Rule("", "pods")}, tc.config).message(), tc.error);
    EXPECT_EQ(vwc.json(), before);
  }
}

TEST(InstallWebhookTest, FailuresBeforeTheCluster) {
  kube::testing::FakeClient client;
  dynamicconfig::Config config = dynamicconfig::DefaultConfig("");
  kube::Object missing(Json::parse(R"({"webhooks":[]})"));
  ApplyResult r = installWebhook(client, kube::log::Logger(), missing, {}, &config);
  EXPECT_FALSE(r.detected);
  EXPECT_EQ(r.err.message(), R"(patching webhook rules: webhook "validation.gatekeeper.sh" not found)");

  kube::Object vwc = ManifestVWC();
  r = installWebhook(client, kube::log::Logger(), vwc, {}, nullptr);
  EXPECT_EQ(r.err.message(), "nil config");
  EXPECT_EQ(client.Calls(), std::vector<std::string>{}) << "the client is never called";
}

}  // namespace
}  // namespace warden::controllers
