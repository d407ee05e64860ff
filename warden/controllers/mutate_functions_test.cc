/*
 * Checks the mutators by value: a live and a desired object are written as JSON text, run through
 * a mutator, and the reported change, the error text and the whole resulting live object are
 * compared with what the case expects. Most tests build their texts with small lambdas, so that
 * two objects differ only in the part under test, and pass them as a table to one shared runner.
 * Tests that need more than the runner looks at, such as error identity or the state of the
 * desired copy, call the mutator themselves. The last test goes through the look-up by kind
 * instead of naming the mutators. No cluster is involved and no state is shared between cases, so
 * their order does not matter.
 */
#include "warden/controllers/mutate_functions.h"

#include <gtest/gtest.h>

#include "warden/platform.h"

namespace warden::controllers {
namespace {

using kube::Json;
using kube::Object;

// Shorthands for the metadata of test objects.
const char* const kMarker = R"("zarn.halden.io/managed":"true")";

// Any JSON object, malformed metadata included.
Object Parse(const std::string& text) {
  // With the last argument false, a syntax error yields a discarded value instead of an exception.
  // That value is not an object, so a mistyped literal shows up as a failed expectation printing
  // the text.
  Json j = Json::parse(text, nullptr, false);
  EXPECT_TRUE(j.is_object()) << text;
  return Object(std::move(j));
}

// One row of a mutator table. The objects are kept as text, not as parsed values, because the
// runner needs the live text twice: once as input and once, when nothing should change, as the
// expected result.
struct Case {
  const char* name;
  MutateFn fn;
  std::string live;
  std::string desired;
  bool want_changed;
  std::string want_live;  // empty: the live object as read
  std::string want_err;   // "" for none
};

// Runs the rows independently: both objects are parsed anew for each row, so what a mutator does
// to its arguments cannot reach the next one. The expectations are non-fatal, so a failing row
// does not stop those after it, and the trace names the row.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object live = Parse(c.live);
    Object desired = Parse(c.desired);
    kube::Result<bool> r = c.fn(live, desired);
    // A failed result counts as "not changed" here, so an error row must set want_changed to
    // false. The error text on the next line is what tells a refusal from a plain "no update due".
    EXPECT_EQ(r.value_or(false), c.want_changed);
    EXPECT_EQ(r.error().message(), c.want_err);
    // Compares the whole object, not just the part the case is about, so a mutator that also
    // touches a status, an annotation or a resource version it should leave alone fails too.
    Object want = Parse(c.want_live.empty() ? c.live : c.want_live);
    EXPECT_EQ(live.json(), want.json()) << live.json().dump();
  }
}

// Builds a "metadata" member that carries the managed marker, without enclosing braces. A comma is
// written before `extra`, so `extra` must be a non-empty member list with no comma at either end:
// passing "name":"r" gives "metadata":{"annotations":{...},"name":"r"}.
std::string Meta(const std::string& extra) {
  return std::string(R"("metadata":{"annotations":{)") + kMarker + "}," + extra + "}";
}

// Pairs two unmanaged live objects with the thirteen mutators, 26 cases in all, and expects the
// same refusal from each pair.
TEST(MutatorTest, UnmanagedLiveObjectsAreDetectedAndLeftAsRead) {
  // Has annotations, but not the marker among them. Its labels and spec both differ from the
  // desired ones, so a mutator that compared before testing the marker would leave traces in the
  // result.
  const std::string foreign = R"({"apiVersion":"v1","kind":"X","metadata":{"name":"a","labels":{"x":"1"},)"
                              R"("annotations":{"other":"true"}},"spec":{"a":1}})";
  // The other way to be unmanaged: there is no annotations map at all, which must be treated like
  // a map without the marker.
  const std::string no_meta_annotations = R"({"apiVersion":"v1","kind":"X","metadata":{"name":"a"}})";
  // Carries the marker but no hash annotation. For deploymentFn this also fixes the order of its
  // checks: the unmanaged live object must be reported, not the missing hash.
  const std::string desired = R"({"apiVersion":"v1","kind":"X",)" + Meta(R"("name":"a","labels":{"y":"2"})") +
                              R"(,"spec":{"a":2}})";
  const MutateFn fns[] = {namespaceFn, serviceFn, secretFn, serviceAccountFn, crbFn, rbFn, clusterRoleFn, roleFn,
                          crdFn, deploymentFn, validatingWebhookConfigFn, mutatingWebhookConfigFn, genericFn};
  std::vector<Case> cases;
  for (MutateFn fn : fns) {
    cases.push_back({"foreign", fn, foreign, desired, false, "", "unmanaged object is detected"});
    cases.push_back({"no annotations", fn, no_meta_annotations, desired, false, "", "unmanaged object is detected"});
  }
  RunCases(cases);
  // The table compares only message texts. This call checks in addition that the returned error is
  // recognised as the sentinel itself, which is how callers are meant to detect it.
  Object live = Parse(foreign);
  Object want = Parse(desired);
  EXPECT_TRUE(namespaceFn(live, want).error().Is(detectErr));
}

// Covers the one-sided label rule and the owner list rule. Labels only have to contain the desired
// ones, but once one is missing or differs the map is replaced, not merged: {"a":"1","z":"9"}
// becomes {"a":"1","b":"2"} and z is gone.
TEST(MutatorTest, Namespace) {
  const std::string desired = R"({"apiVersion":"v1","kind":"Namespace",)" +
                              Meta(R"("name":"gatekeeper-system","labels":{"a":"1","b":"2"})") + "}";
  // Adds a resource version and a status that the desired object lacks, so the rows also show that
  // these survive a label or owner update. `owners` is appended right after the labels and must
  // therefore start with a comma when given.
  auto live = [](const std::string& labels, const std::string& owners = "") {
    return R"({"apiVersion":"v1","kind":"Namespace",)" +
           Meta(R"("name":"gatekeeper-system","resourceVersion":"7","labels":)" + labels + owners) +
           R"(,"status":{"phase":"Active"}})";
  };
  const std::string owner_a = R"({"apiVersion":"o/v1","kind":"Extension","name":"a","uid":"1"})";
  const std::string owner_b = R"({"apiVersion":"o/v1","kind":"Extension","name":"b","uid":"2"})";
  // Same labels as `desired`, plus owner a. Rows using it can differ only in their owner
  // references.
  const std::string desired_owned = R"({"apiVersion":"v1","kind":"Namespace",)" +
                                    Meta(R"("name":"gatekeeper-system","labels":{"a":"1","b":"2"},)"
                                         R"("ownerReferences":[)" + owner_a + "]") + "}";
  // The owner rows show that lists are compared by position with extra live entries allowed at the
  // end. Desired [a] against live [a,b] matches at the first place and nothing changes; against
  // live [b,a] the first place holds b, so the list becomes [a] and b is lost. An empty desired
  // list matches any live list, which is why owner b stays when the desired object names no owner.
  RunCases({
      {"same labels", namespaceFn, live(R"({"a":"1","b":"2"})"), desired, false, "", ""},
      {"one more live label", namespaceFn, live(R"({"a":"1","b":"2","kubernetes.io/metadata.name":"x"})"), desired,
       false, "", ""},
      {"a desired label missing: labels become exactly the desired ones", namespaceFn,
       live(R"({"a":"1","z":"9"})"), desired, true, live(R"({"a":"1","b":"2"})"), ""},
      {"a label with another value", namespaceFn, live(R"({"a":"1","b":"3"})"), desired, true,
       live(R"({"a":"1","b":"2"})"), ""},
      {"owner references of the live object only", namespaceFn,
       live(R"({"a":"1","b":"2"})", R"(,"ownerReferences":[)" + owner_b + "]"), desired, false, "", ""},
      {"the desired owner in second place: replaced by the desired list", namespaceFn,
       live(R"({"a":"1","b":"2"})", R"(,"ownerReferences":[)" + owner_b + "," + owner_a + "]"), desired_owned,
       true, live(R"({"a":"1","b":"2"})", R"(,"ownerReferences":[)" + owner_a + "]"), ""},
      {"the desired owner in first place", namespaceFn,
       live(R"({"a":"1","b":"2"})", R"(,"ownerReferences":[)" + owner_a + "," + owner_b + "]"), desired_owned,
       false, "", ""},
  });
}

// Separates the two halves of a Service update: labels and spec are judged on their own, and a
// difference in one must not rewrite the other.
TEST(MutatorTest, Service) {
  const std::string desired =
      R"({"apiVersion":"v1","kind":"Service",)" +
      Meta(R"("name":"s","namespace":"n","labels":{"gatekeeper.sh/system":"yes"})") +
      R"(,"spec":{"ports":[{"name":"https","port":443,"targetPort":"webhook-server"}],"selector":{"a":"b"}}})";
  // Includes fields the API server fills in, such as the allocated cluster address. They must
  // survive even when the ports are rewritten, since an update that dropped the address would
  // conflict with what the server has allocated.
  auto live = [](const std::string& labels, const std::string& ports, const std::string& selector) {
    return R"({"apiVersion":"v1","kind":"Service",)" +
           Meta(R"("name":"s","namespace":"n","uid":"u","labels":)" + labels) +
           R"(,"spec":{"clusterIP":"10.0.0.1","clusterIPs":["10.0.0.1"],"type":"ClusterIP","ports":)" + ports +
           R"(,"selector":)" + selector + R"(,"sessionAffinity":"None"}})";
  };
  const std::string labels = R"({"gatekeeper.sh/system":"yes"})";
  // The same port as in the desired object plus the defaulted protocol. Because the spec is tested
  // as a derivative, the extra "protocol":"TCP" is no difference.
  const std::string server_ports = R"([{"name":"https","port":443,"protocol":"TCP","targetPort":"webhook-server"}])";
  const std::string desired_ports = R"([{"name":"https","port":443,"targetPort":"webhook-server"}])";
  // In the second row the ports come out without "protocol", because the desired list is copied as
  // it stands and not merged into the live entries. In the third row the protocol stays: only the
  // labels were due. That row also shows the contrast with namespaces, where one more live label
  // is tolerated.
  RunCases({
      {"server-filled fields", serviceFn, live(labels, server_ports, R"({"a":"b"})"), desired, false, "", ""},
      {"another port: ports and selector copied, the rest of the Service's .spec field stays", serviceFn,
       live(labels, R"([{"name":"https","port":8443,"protocol":"TCP","targetPort":"webhook-server"}])",
            R"({"a":"c"})"),
       desired, true, live(labels, desired_ports, R"({"a":"b"})"), ""},
      {"one more live label: labels replaced, spec kept", serviceFn,
       live(R"({"gatekeeper.sh/system":"yes","x":"y"})", server_ports, R"({"a":"b"})"), desired, true,
       live(labels, server_ports, R"({"a":"b"})"), ""},
  });
}

// Guards content that others may fill in. Overwriting a Secret's data from the desired object
// would wipe certificates, and here the desired Secret has no data at all, so a mutator that
// copied too much would be noticed at once.
TEST(MutatorTest, SecretAndServiceAccount) {
  const std::string desired_secret = R"({"apiVersion":"v1","kind":"Secret",)" +
                                     Meta(R"("name":"c","namespace":"n","labels":{"gatekeeper.sh/system":"yes"})") +
                                     "}";
  // Data and type exist only on the live side; both must come through a label update unchanged.
  auto secret = [](const std::string& labels) {
    return R"({"apiVersion":"v1","kind":"Secret",)" + Meta(R"("name":"c","namespace":"n","labels":)" + labels) +
           R"(,"data":{"ca.crt":"Q0E=","tls.key":"S0VZ"},"type":"Opaque"})";
  };
  // Names a pull secret that the live account does not have. The difference must neither trigger
  // an update nor be carried along when the labels are updated.
  const std::string desired_sa = R"({"apiVersion":"v1","kind":"ServiceAccount",)" +
                                 Meta(R"("name":"a","namespace":"n","labels":{"gatekeeper.sh/system":"yes"})") +
                                 R"(,"imagePullSecrets":[{"name":"pull"}]})";
  auto sa = [](const std::string& labels, const std::string& pulls) {
    return R"({"apiVersion":"v1","kind":"ServiceAccount",)" +
           Meta(R"("name":"a","namespace":"n","labels":)" + labels) + R"(,"imagePullSecrets":)" + pulls + "}";
  };
  const std::string labels = R"({"gatekeeper.sh/system":"yes"})";
  RunCases({
      {"certificate data and the right labels", secretFn, secret(labels), desired_secret, false, "", ""},
      {"other labels: only the labels are copied", secretFn, secret(R"({"x":"y"})"), desired_secret, true,
       secret(labels), ""},
      {"image-pull secrets differ", serviceAccountFn, sa(labels, R"([{"name":"other"}])"), desired_sa, false, "", ""},
      {"labels differ", serviceAccountFn, sa("{}", R"([{"name":"other"}])"), desired_sa, true,
       sa(labels, R"([{"name":"other"}])"), ""},
  });
}

// Checks role references, subjects, rules and owners. The lambdas write cluster-wide kinds only,
// yet some rows hand them to rbFn and roleFn: the mutator under test is set by the row, not by the
// kind in the object.
TEST(MutatorTest, BindingsAndRoles) {
  const std::string owner = R"({"apiVersion":"o/v1","kind":"Extension","name":"a","uid":"1","controller":true})";
  // Its three parameters each vary one compared part: the referenced role, the subject's
  // namespace, and whether the owner is present. Expected results can thus be written as another
  // call with the desired arguments.
  auto crb = [&](const std::string& role, const std::string& subject_ns, bool owned) {
    return R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding",)" +
           Meta(R"("name":"b","labels":{"l":"1"})" +
                (owned ? R"(,"ownerReferences":[)" + owner + "]" : std::string())) +
           R"(,"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":")" + role +
           R"("},"subjects":[{"kind":"ServiceAccount","name":"sa","namespace":")" + subject_ns + R"("}]})";
  };
  // `extra` follows the rules at the top level of the object and must start with a comma when not
  // empty.
  auto role = [&](const std::string& verbs, const std::string& extra) {
    return R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",)" + Meta(R"("name":"r")") +
           R"(,"rules":[{"apiGroups":[""],"resources":["events"],"verbs":)" + verbs + "}]" + extra + "}";
  };
  // In the last row the live role has an aggregation rule the desired one lacks. That must not
  // count as a difference, and the rule must still be there afterwards. In the row before it,
  // ["get"] gives way to ["create","patch"] with no union of the two, so a permission dropped from
  // the desired role really disappears.
  RunCases({
      {"binding equal", crbFn, crb("r", "n", true), crb("r", "n", true), false, "", ""},
      {"binding subjects differ", crbFn, crb("r", "m", true), crb("r", "n", true), true, crb("r", "n", true), ""},
      {"binding role reference differs", rbFn, crb("x", "n", false), crb("r", "n", false), true,
       crb("r", "n", false), ""},
      {"binding without the desired owner", crbFn, crb("r", "n", false), crb("r", "n", true), true,
       crb("r", "n", true), ""},
      {"role rules differ", clusterRoleFn, role(R"(["get"])", ""), role(R"(["create","patch"])", ""), true,
       role(R"(["create","patch"])", ""), ""},
      {"role with an aggregation rule of its own", roleFn,
       role(R"(["get"])", R"(,"aggregationRule":{"clusterRoleSelectors":[{"matchLabels":{"a":"b"}}]})"),
       role(R"(["get"])", ""), false, "", ""},
  });
}

// Shows which way the spec comparison looks: fields only the live spec has are ignored, while a
// desired field the live spec lacks makes the update due.
TEST(MutatorTest, CustomResourceDefinition) {
  // `spec_extra` is placed inside the spec after the versions and starts with a comma when not
  // empty.
  auto crd = [](const std::string& spec_extra, const std::string& labels) {
    return R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)" +
           Meta(R"("name":"a.b","labels":)" + labels) +
           R"(,"spec":{"group":"b","names":{"kind":"A","plural":"a"},"scope":"Cluster",)"
           R"("versions":[{"name":"v1","served":true,"storage":true}])" +
           spec_extra + "}}";
  };
  const std::string labels = R"({"gatekeeper.sh/system":"yes"})";
  // The two preserveUnknownFields rows belong together. A desired false is taken out before the
  // comparison, since the server would not return it; otherwise the object would be found
  // different on every pass and updated without end. A desired true is kept, is missing from the
  // live spec, and so makes the update due.
  RunCases({
      {"server defaults in the live spec", crdFn,
       crd(R"(,"conversion":{"strategy":"None"},"preserveUnknownFields":false)", labels), crd("", labels), false,
       "", ""},
      {"a desired field the live spec lacks: the whole spec is copied", crdFn, crd("", labels),
       crd(R"(,"conversion":{"strategy":"None"})", labels), true, crd(R"(,"conversion":{"strategy":"None"})", labels),
       ""},
      {"a desired false the server does not store", crdFn, crd("", labels),
       crd(R"(,"preserveUnknownFields":false)", labels), false, "", ""},
      {"a desired true the live spec lacks", crdFn, crd("", labels), crd(R"(,"preserveUnknownFields":true)", labels),
       true, crd(R"(,"preserveUnknownFields":true)", labels), ""},
      {"labels differ", crdFn, crd("", "{}"), crd("", labels), true, crd("", labels), ""},
  });
}

// Only the hash decides for deployments. Replicas 7 against 3 with equal hashes is left alone,
// while equal replicas with a missing live hash are still replaced.
TEST(MutatorTest, Deployment) {
  // An empty `hash` leaves the annotation out altogether instead of writing an empty one, which is
  // what the "live without hash" row needs.
  auto dep = [](const std::string& hash, int replicas) {
    std::string annotations = std::string(kMarker) + (hash.empty() ? "" : R"(,"zarn.halden.io/hash":")" + hash + "\"");
    return R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"n",)"
           R"("resourceVersion":"5","annotations":{)" +
           annotations + R"(}},"spec":{"replicas":)" + std::to_string(replicas) + "}}";
  };
  // Has the marker but no hash. The matching row expects an error and an untouched live object,
  // because without a desired hash there is nothing to decide by.
  const std::string no_hash_desired =
      R"({"apiVersion":"apps/v1","kind":"Deployment",)" + Meta(R"("name":"d","namespace":"n")") + "}";
  RunCases({
      {"same hash, replicas edited by hand", deploymentFn, dep("1", 7), dep("1", 3), false, "", ""},
      {"another hash: replaced by the desired object", deploymentFn, dep("2", 7), dep("1", 3), true, dep("1", 3),
       ""},
      {"live without hash", deploymentFn, dep("", 3), dep("1", 3), true, dep("1", 3), ""},
      {"desired without hash", deploymentFn, dep("1", 3), no_hash_desired, false, "",
       "desired deployment annotation not set"},
  });
}

// Covers matching webhooks by name, keeping certificate bundles and replacing the list. Both
// configuration kinds appear, spread over the rows.
TEST(MutatorTest, WebhookConfigurations) {
  // An empty `bundle` leaves "caBundle" out, as a desired webhook would; a non-empty one stands
  // for a live webhook whose bundle has been filled in. `resources` is a JSON list as text.
  auto webhook = [](const std::string& name, const std::string& bundle, const std::string& resources) {
    return R"({"admissionReviewVersions":["v1"],"clientConfig":{)" +
           (bundle.empty() ? std::string() : R"("caBundle":")" + bundle + R"(",)") +
           R"("service":{"name":"s","namespace":"n"}},"name":")" + name +
           R"(","rules":[{"apiGroups":["*"],"apiVersions":["*"],"operations":["CREATE"],"resources":)" + resources +
           R"(}],"sideEffects":"None"})";
  };
  // Together with one_rule this isolates the test on the number of rules. The single rule equals
  // the first of the two, so the desired webhook is a derivative of the live one and only the
  // differing lengths, 1 against 2, make the update due.
  auto two_rules = [](const std::string& name) {
    return R"({"clientConfig":{"service":{"name":"s","namespace":"n"}},"name":")" + name +
           R"(","rules":[{"resources":["pods"]},{"resources":["services"]}]})";
  };
  auto one_rule = [](const std::string& name) {
    return R"({"clientConfig":{"service":{"name":"s","namespace":"n"}},"name":")" + name +
           R"(","rules":[{"resources":["pods"]}]})";
  };
  // Joins the webhooks in the order given. That order matters in the expected results, because a
  // rewritten list takes the desired order. `owners` starts with a comma when given.
  auto config = [](const char* kind, const std::vector<std::string>& hooks, const std::string& owners = "") {
    std::string list;
    for (const auto& h : hooks) list += (list.empty() ? "" : ",") + h;
    return R"({"apiVersion":"admissionregistration.k8s.io/v1","kind":")" + std::string(kind) + "\"," +
           Meta(R"("name":"w")" + owners) + R"(,"webhooks":[)" + list + "]}";
  };
  const char* v = "ValidatingWebhookConfiguration";
  const char* m = "MutatingWebhookConfiguration";
  const std::string owner = R"(,"ownerReferences":[{"apiVersion":"o/v1","kind":"E","name":"e","uid":"1"}])";
  // In the "third live webhook" row every desired webhook matches, and only the count of names, 2
  // against 1, makes the change due. The same holds for "desired order wins", with 3 against 2;
  // matching goes by name, so the differing order is not what triggers it. The owner row reports a
  // change although the webhooks agree, and the live bundle must survive that too.
  RunCases({
      {"bundles filled in, same webhooks", validatingWebhookConfigFn,
       config(v, {webhook("a", "QUJD", R"(["*"])"), webhook("b", "REVG", R"(["*"])")}),
       config(v, {webhook("a", "", R"(["*"])"), webhook("b", "", R"(["*"])")}), false, "", ""},
      {"one more desired resource: updated, live bundles kept", validatingWebhookConfigFn,
       config(v, {webhook("a", "QUJD", R"(["*"])"), webhook("b", "REVG", R"(["*"])")}),
       config(v, {webhook("a", "", R"(["*","pods"])"), webhook("b", "", R"(["*"])")}), true,
       config(v, {webhook("a", "QUJD", R"(["*","pods"])"), webhook("b", "REVG", R"(["*"])")}), ""},
      {"a third live webhook: updated and gone", mutatingWebhookConfigFn,
       config(m, {webhook("a", "QUJD", R"(["*"])"), webhook("c", "", R"(["*"])")}),
       config(m, {webhook("a", "", R"(["*"])")}), true, config(m, {webhook("a", "QUJD", R"(["*"])")}), ""},
      {"a desired webhook the live set lacks", mutatingWebhookConfigFn, config(m, {webhook("a", "", R"(["*"])")}),
       config(m, {webhook("b", "", R"(["*"])")}), true, config(m, {webhook("b", "", R"(["*"])")}), ""},
      {"a live rule more: a derivative, but the rule lists differ in length", validatingWebhookConfigFn,
       config(v, {two_rules("a")}), config(v, {one_rule("a")}), true, config(v, {one_rule("a")}), ""},
      {"desired order wins", validatingWebhookConfigFn,
       config(v, {webhook("b", "", R"(["*"])"), webhook("a", "", R"(["*"])"), webhook("x", "", R"(["*"])")}),
       config(v, {webhook("a", "", R"(["*"])"), webhook("b", "", R"(["*"])")}), true,
       config(v, {webhook("a", "", R"(["*"])"), webhook("b", "", R"(["*"])")}), ""},
      {"owner references only", validatingWebhookConfigFn, config(v, {webhook("a", "QUJD", R"(["*"])")}),
       config(v, {webhook("a", "", R"(["*"])")}, owner), true, config(v, {webhook("a", "QUJD", R"(["*"])")}, owner),
       ""},
  });
}

// Shows where the rule comparison is stricter than a derivative test. A live list with one more
// element at its end would pass as a derivative, and the configuration would go on intercepting
// something no longer wanted.
TEST(MutatorTest, WebhookRuleListsMatchElementForElement) {
  auto config = [](const std::string& rules) {
    return R"({"apiVersion":"admissionregistration.k8s.io/v1","kind":"ValidatingWebhookConfiguration",)" +
           Meta(R"("name":"w")") + R"(,"webhooks":[{"name":"validation.gatekeeper.sh","clientConfig":{)" +
           R"("service":{"name":"s","namespace":"n"}},"rules":)" + rules + "}]}";
  };
  const std::string desired =
      R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"]}])";
  // Only the live rules vary; the desired rules are the same for all cases. In the last case the
  // lists hold the same elements, but "UPDATE" stands where "CREATE" is desired, and the
  // comparison goes position by position.
  struct RuleCase {
    const char* name;
    std::string live;
    bool want_changed;
  } cases[] = {
      {"scope filled in by the server: unchanged",
       R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"],"scope":"*"}])",
       false},
      {"a resource the desired rule dropped",
       R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods","services"],"scope":"*"}])",
       true},
      {"an operation the desired rule dropped",
       R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE","DELETE"],"resources":["pods"]}])",
       true},
      {"an API group more",
       R"([{"apiGroups":["","apps"],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"]}])",
       true},
      {"an API version more",
       R"([{"apiGroups":[""],"apiVersions":["*","v1"],"operations":["CREATE","UPDATE"],"resources":["pods"]}])",
       true},
      {"the same elements in another order",
       R"([{"apiGroups":[""],"apiVersions":["*"],"operations":["UPDATE","CREATE"],"resources":["pods"]}])", true},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Object live = Parse(config(c.live));
    Object want = Parse(config(desired));
    kube::Result<bool> r = validatingWebhookConfigFn(live, want);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value_or(false), c.want_changed);
    // Read after the call, so it holds what the mutator left behind. After a change the rules
    // equal the desired text exactly, which means a server-filled "scope" is gone as well; without
    // a change the live text, scope included, must still be there.
    const Json written = live.json()["webhooks"][0]["rules"];
    EXPECT_EQ(written, Json::parse(c.want_changed ? desired : c.live));
  }
}

// Looks at the desired object after the call, which the shared runner does not do. The caller's
// copy is expected to be modified.
TEST(MutatorTest, WebhookBundlesAreCarriedIntoTheDesiredCopy) {
  Object live = Parse(R"({"apiVersion":"admissionregistration.k8s.io/v1","kind":"ValidatingWebhookConfiguration",)" +
                      Meta(R"("name":"w")") + R"(,"webhooks":[{"name":"a","clientConfig":{"caBundle":"QUJD"}}]})");
  // Has no clientConfig, so carrying the bundle over means creating that object first. The
  // timeout, absent on the live side, is what makes the update due.
  Object desired = Parse(R"({"apiVersion":"admissionregistration.k8s.io/v1","kind":"ValidatingWebhookConfiguration",)" +
                         Meta(R"("name":"w")") + R"(,"webhooks":[{"name":"a","timeoutSeconds":10}]})");
  kube::Result<bool> r = validatingWebhookConfigFn(live, desired);
  EXPECT_TRUE(r.value_or(false));
  EXPECT_EQ(desired.json()["webhooks"][0]["clientConfig"]["caBundle"], "QUJD");
  EXPECT_EQ(live.json()["webhooks"], desired.json()["webhooks"]);
}

// Whole objects are compared here, so a uid or a status filled in by the server already counts as
// a difference, unlike with the mutators that compare chosen parts.
TEST(MutatorTest, Generic) {
  const std::string desired =
      R"({"apiVersion":"v1","kind":"ResourceQuota",)" + Meta(R"("name":"q","namespace":"n","resourceVersion":"3")") +
      R"(,"spec":{"hard":{"pods":"100"}}})";
  const std::string served = R"({"apiVersion":"v1","kind":"ResourceQuota",)" +
                             Meta(R"("name":"q","namespace":"n","resourceVersion":"3","uid":"u",)"
                                  R"("creationTimestamp":"2024-05-01T10:00:00Z")") +
                             R"(,"spec":{"hard":{"pods":"100"}},"status":{"hard":{"pods":"100"}}})";
  // Writes the quantity 100 as "1e2". Semantic equality compares quantities by value, so no update
  // is due and the live object keeps its own spelling.
  const std::string same_in_other_words =
      R"({"apiVersion":"v1","kind":"ResourceQuota",)" + Meta(R"("name":"q","namespace":"n","resourceVersion":"3")") +
      R"(,"spec":{"hard":{"pods":"1e2"}}})";
  // In the last row the metadata is a string and could not hold the marker. The test is skipped
  // instead of failing, and the plain comparison then replaces the object.
  RunCases({
      {"server-filled fields: written back", genericFn, served, desired, true, desired, ""},
      {"semantically equal", genericFn, same_in_other_words, desired, false, "", ""},
      {"metadata that is not an object: no marker test", genericFn,
       R"({"apiVersion":"v1","kind":"ResourceQuota","metadata":"x"})", desired, true, desired, ""},
  });
}

// Each kind's look-up gives a mutator that follows that kind's rules: a
// live object differing from the desired one only where the kind's rules
// look away (a label more on a namespace, a Service's allocated address, a
// secret's data, a binding's annotations, ...) is left alone, while every
// kind without rules of its own has the whole object written back.
TEST(MutatorTest, EachKindIsMutatedByItsOwnRules) {
  // A live and a desired object for one kind. Where no change is wanted the two still differ as
  // whole objects, so a look-up that wrongly fell back to genericFn would report a change and fail
  // the row.
  struct Row {
    const char* kind;
    std::string live;
    std::string desired;
    bool want_changed;  // when true, the live object becomes the desired one
  };
  // Sets the marker and the name itself. The three extra pieces are appended to existing content,
  // so each must start with a comma when not empty.
  auto object = [](const std::string& api_version, const std::string& kind, const std::string& meta_extra,
                   const std::string& rest, const std::string& annotations_extra = "") {
    return R"({"apiVersion":")" + api_version + R"(","kind":")" + kind +
           R"(","metadata":{"annotations":{)" + kMarker + annotations_extra + R"(},"name":"x")" + meta_extra + "}" +
           rest + "}";
  };
  const std::string rbac = "rbac.authorization.k8s.io/v1";
  const std::string role_ref = R"(,"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"r"})"
                               R"(,"subjects":[{"kind":"ServiceAccount","name":"sa","namespace":"n"}])";
  const std::string rules = R"(,"rules":[{"apiGroups":[""],"resources":["pods"],"verbs":["get"]}])";
  const std::string crd_spec = R"(,"spec":{"group":"b","names":{"kind":"A","plural":"a"},"scope":"Cluster",)"
                               R"("versions":[{"name":"v1","served":true,"storage":true}]})";
  // The hash is fixed at "1", so two deployments built here differ in replicas only, which
  // deploymentFn does not look at.
  auto deployment = [&](int replicas) {
    return object("apps/v1", "Deployment", R"(,"namespace":"n")",
                  R"(,"spec":{"replicas":)" + std::to_string(replicas) + "}", R"(,"zarn.halden.io/hash":"1")");
  };
  // `bundle` goes before the "service" member and so, unlike the other extra pieces, must end with
  // a comma.
  auto webhooks = [&](const char* kind, const std::string& bundle) {
    return object("admissionregistration.k8s.io/v1", kind, "",
                  R"(,"webhooks":[{"admissionReviewVersions":["v1"],"clientConfig":{)" + bundle +
                      R"("service":{"name":"s","namespace":"n"}},"name":"a","sideEffects":"None"}])");
  };
  auto quota = [&](const std::string& extra) {
    return object("v1", "ResourceQuota", R"(,"namespace":"n")", R"(,"spec":{"hard":{"pods":"100"}})" + extra);
  };
  auto budget = [&](const std::string& extra) {
    return object("policy/v1", "PodDisruptionBudget", R"(,"namespace":"n")", R"(,"spec":{"minAvailable":1})" + extra);
  };
  auto psp = [&](const std::string& meta_extra) {
    return object("policy/v1beta1", "PodSecurityPolicy", meta_extra, R"(,"spec":{"privileged":true})");
  };
  auto config_map = [&](const std::string& meta_extra) {
    return object("v1", "ConfigMap", R"(,"namespace":"n")" + meta_extra, R"(,"data":{"a":"1"})");
  };
  const std::string uid = R"(,"uid":"u")";
  // The rows wanting no change each hide their difference in a part the kind's rules skip. The
  // rows wanting a change differ only by a uid or a status, which is enough for genericFn. The
  // last row uses an empty kind name, which the look-up must answer with genericFn and not with a
  // null pointer.
  const Row rows[] = {
      {"Namespace", object("v1", "Namespace", R"(,"labels":{"a":"1","kubernetes.io/metadata.name":"x"})", ""),
       object("v1", "Namespace", R"(,"labels":{"a":"1"})", ""), false},
      {"Service",
       object("v1", "Service", R"(,"namespace":"n")",
              R"(,"spec":{"clusterIP":"10.0.0.1","ports":[{"port":443,"protocol":"TCP"}],"type":"ClusterIP"})"),
       object("v1", "Service", R"(,"namespace":"n")", R"(,"spec":{"ports":[{"port":443}]})"), false},
      {"Secret", object("v1", "Secret", R"(,"namespace":"n")", R"(,"data":{"a":"Qg=="},"type":"Opaque")"),
       object("v1", "Secret", R"(,"namespace":"n")", R"(,"data":{"a":"QQ=="},"type":"Opaque")"), false},
      {"ServiceAccount", object("v1", "ServiceAccount", R"(,"namespace":"n")", R"(,"imagePullSecrets":[{"name":"p"}])"),
       object("v1", "ServiceAccount", R"(,"namespace":"n")", R"(,"imagePullSecrets":[{"name":"q"}])"), false},
      {"ClusterRoleBinding", object(rbac, "ClusterRoleBinding", "", role_ref, R"(,"note":"by hand")"),
       object(rbac, "ClusterRoleBinding", "", role_ref), false},
      {"RoleBinding", object(rbac, "RoleBinding", R"(,"namespace":"n")", role_ref, R"(,"note":"by hand")"),
       object(rbac, "RoleBinding", R"(,"namespace":"n")", role_ref), false},
      {"ClusterRole",
       object(rbac, "ClusterRole", "", rules + R"(,"aggregationRule":{"clusterRoleSelectors":[{"matchLabels":{"a":"b"}}]})"),
       object(rbac, "ClusterRole", "", rules), false},
      {"Role", object(rbac, "Role", R"(,"namespace":"n")", rules, R"(,"note":"by hand")"),
       object(rbac, "Role", R"(,"namespace":"n")", rules), false},
      {"CustomResourceDefinition",
       object("apiextensions.k8s.io/v1", "CustomResourceDefinition", "",
              crd_spec + R"(,"status":{"storedVersions":["v1"]})"),
       object("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", crd_spec), false},
      {"Deployment", deployment(7), deployment(3), false},
      {"ValidatingWebhookConfiguration", webhooks("ValidatingWebhookConfiguration", R"("caBundle":"QUJD",)"),
       webhooks("ValidatingWebhookConfiguration", ""), false},
      {"MutatingWebhookConfiguration", webhooks("MutatingWebhookConfiguration", R"("caBundle":"QUJD",)"),
       webhooks("MutatingWebhookConfiguration", ""), false},
      {"ResourceQuota", quota(R"(,"status":{"hard":{"pods":"100"}})"), quota(""), true},
      {"PodSecurityPolicy", psp(uid), psp(""), true},
      {"PodDisruptionBudget", budget(R"(,"status":{"expectedPods":1})"), budget(""), true},
      {"ConfigMap", config_map(uid), config_map(""), true},
      {"", config_map(uid), config_map(""), true},
  };
  std::vector<Case> cases;
  for (const Row& r : rows) {
    // Turns a row into a runner case. An empty expected text means "as read", so a row without a
    // change needs nothing more, while a changed one must end up equal to the desired object.
    cases.push_back({r.kind, mutateFnFor(r.kind), r.live, r.desired, r.want_changed, r.want_changed ? r.desired : "",
                     ""});
  }
  RunCases(cases);
}

}  // namespace
}  // namespace warden::controllers
