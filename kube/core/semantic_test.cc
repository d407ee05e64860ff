/*
 * Checks, with tables of JSON texts, the verdicts of SemanticEqual and SemanticDerivative and the
 * field kinds that ClassifyField returns. The loops parse a row's two texts afresh when they reach
 * it, so rows share no parsed state. The equality table feeds two tests: one runs its rows in both
 * argument orders, the other takes the rows marked equal and expects them to pass the derivative
 * check in both directions, so a new equality row has to satisfy both. The service and webhook
 * texts likewise serve twice, as rows of the derivative table and as starting points for edits
 * that must break the agreement.
 */
#include "kube/core/semantic.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// The members point to string literals, so a row owns nothing. Both texts must be valid JSON:
// Json::parse throws on malformed text, which would end the test at that row and leave the later
// ones unchecked.
struct Case {
  // Printed through SCOPED_TRACE when a check fails. The loops share one EXPECT line for the whole
  // table, so this name is what identifies the failing row.
  const char* name;
  const char* a;  // equality: one side; derivative: the desired value
  const char* b;  // equality: the other side; derivative: the live value
  // In the equality table this verdict holds for both argument orders; in the derivative table it
  // holds only with a as the desired side.
  bool want;
};

// For most rows the key alone would settle the kind, but the two rows for time show that the
// container counts too: under managedFields it is a timestamp, under spec it is plain. The key
// selector gives kSelector although a Service keeps a plain string map there; the service selector
// rows of the equality table cover values of that shape.
TEST(SemanticTest, ClassifiesFieldsByName) {
  struct Kind {
    const char* key;
    // Name of the enclosing field, and empty for keys at the top of a document, such as data. For
    // an object inside a list it is the name of the list field, as with conditions and
    // managedFields.
    const char* container;
    FieldKind want;
  };
  const Kind cases[] = {
      {"labels", "metadata", FieldKind::kStringMap},
      {"annotations", "metadata", FieldKind::kStringMap},
      {"matchLabels", "selector", FieldKind::kStringMap},
      {"nodeSelector", "spec", FieldKind::kStringMap},
      {"data", "", FieldKind::kStringMap},
      {"binaryData", "", FieldKind::kStringMap},
      {"stringData", "", FieldKind::kStringMap},
      {"limits", "resources", FieldKind::kQuantityMap},
      {"requests", "resources", FieldKind::kQuantityMap},
      {"hard", "spec", FieldKind::kQuantityMap},
      {"used", "status", FieldKind::kQuantityMap},
      {"capacity", "status", FieldKind::kQuantityMap},
      {"allocatable", "status", FieldKind::kQuantityMap},
      {"overhead", "spec", FieldKind::kQuantityMap},
      {"sizeLimit", "emptyDir", FieldKind::kQuantity},
      {"creationTimestamp", "metadata", FieldKind::kTimestamp},
      {"lastTransitionTime", "conditions", FieldKind::kTimestamp},
      {"renewTime", "spec", FieldKind::kTimestamp},
      {"time", "managedFields", FieldKind::kTimestamp},
      {"time", "spec", FieldKind::kPlain},
      {"selector", "spec", FieldKind::kSelector},
      {"namespaceSelector", "webhooks", FieldKind::kSelector},
      {"objectSelector", "webhooks", FieldKind::kSelector},
      {"labelSelector", "podAffinityTerm", FieldKind::kSelector},
      {"name", "metadata", FieldKind::kPlain},
  };
  for (const auto& c : cases) {
    // The key alone would be ambiguous in a failure message, because time and its like can appear
    // under more than one container.
    SCOPED_TRACE(std::string(c.container) + "." + c.key);
    EXPECT_EQ(ClassifyField(c.key, c.container), c.want);
  }
}

// Quantities are equal by value: 1Gi and 1024Mi are both 1073741824, while 1G is 1000000000.
// Timestamps are equal by instant: 12:00 at +02:00 is 10:00Z, and 09:30 at -00:30 is 10:00Z as
// well. Fractions of a second count, so .5 differs from no fraction; a comparison built on
// Time::Parse alone would fail that row, since Parse drops the fraction. Null, empty lists and
// empty maps are equal to an absent field, but an empty string, 0 and false are not.
const Case kEqualityCases[] = {
    // Quantities compare by numeric value.
    {"1Gi equals 1024Mi", R"({"resources":{"limits":{"memory":"1Gi"}}})",
     R"({"resources":{"limits":{"memory":"1024Mi"}}})", true},
    {"1000m equals 1", R"({"requests":{"cpu":"1000m"}})", R"({"requests":{"cpu":"1"}})", true},
    {"quantity text equals number", R"({"requests":{"cpu":"1000m"}})", R"({"requests":{"cpu":1}})", true},
    {"0.5 equals 500m", R"({"hard":{"cpu":0.5}})", R"({"hard":{"cpu":"500m"}})", true},
    {"1Gi differs from 1G", R"({"limits":{"memory":"1Gi"}})", R"({"limits":{"memory":"1G"}})", false},
    {"quantity maps need equal key sets", R"({"limits":{"cpu":"1"}})", R"({"limits":{"cpu":"1","memory":"1Gi"}})",
     false},
    {"zero quantity differs from absent entry", R"({"limits":{"cpu":"0"}})", R"({"limits":{}})", false},
    {"sizeLimit is a quantity", R"({"emptyDir":{"sizeLimit":"1Gi"}})", R"({"emptyDir":{"sizeLimit":"1024Mi"}})",
     true},
    {"unparsable quantities compare exactly", R"({"limits":{"cpu":"lots"}})", R"({"limits":{"cpu":"lots"}})", true},
    {"unparsable quantities that differ", R"({"limits":{"cpu":"lots"}})", R"({"limits":{"cpu":"more"}})", false},
    {"quantity rule only inside resource maps", R"({"spec":{"cpu":"1000m"}})", R"({"spec":{"cpu":"1"}})", false},
    // Timestamps compare as instants.
    {"timestamp with offset", R"({"metadata":{"creationTimestamp":"2024-05-01T12:00:00+02:00"}})",
     R"({"metadata":{"creationTimestamp":"2024-05-01T10:00:00Z"}})", true},
    {"negative offset", R"({"conditions":[{"lastTransitionTime":"2024-05-01T09:30:00-00:30"}]})",
     R"({"conditions":[{"lastTransitionTime":"2024-05-01T10:00:00Z"}]})", true},
    {"different instants", R"({"lastUpdateTime":"2024-05-01T10:00:01Z"})", R"({"lastUpdateTime":"2024-05-01T10:00:00Z"})",
     false},
    {"equal fractions", R"({"renewTime":"2024-05-01T10:00:00.5Z"})", R"({"renewTime":"2024-05-01T10:00:00.500000Z"})",
     true},
    {"fraction differs", R"({"renewTime":"2024-05-01T10:00:00.5Z"})", R"({"renewTime":"2024-05-01T10:00:00Z"})",
     false},
    {"managedFields time", R"({"metadata":{"managedFields":[{"manager":"m","time":"2024-05-01T12:00:00+02:00"}]}})",
     R"({"metadata":{"managedFields":[{"manager":"m","time":"2024-05-01T10:00:00Z"}]}})", true},
    {"time outside managedFields is a string", R"({"spec":{"time":"2024-05-01T12:00:00+02:00"}})",
     R"({"spec":{"time":"2024-05-01T10:00:00Z"}})", false},
    {"unparsable timestamps compare exactly", R"({"startTime":"yesterday"})", R"({"startTime":"yesterday"})", true},
    {"null timestamp equals absent", R"({"metadata":{"creationTimestamp":null}})", R"({"metadata":{}})", true},
    // Selectors compare by canonical text.
    {"reordered expressions",
     R"({"spec":{"selector":{"matchExpressions":[{"key":"b","operator":"Exists"},
                                                 {"key":"a","operator":"In","values":["y","x"]}]}}})",
     R"({"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"In","values":["x","y"]},
                                                 {"key":"b","operator":"Exists"}]}}})",
     true},
    {"different selectors", R"({"namespaceSelector":{"matchLabels":{"a":"1"}}})",
     R"({"namespaceSelector":{"matchLabels":{"a":"2"}}})", false},
    {"matchLabels and an In expression are different texts", R"({"objectSelector":{"matchLabels":{"a":"1"}}})",
     R"({"objectSelector":{"matchExpressions":[{"key":"a","operator":"In","values":["1"]}]}})", false},
    {"empty selector equals absent", R"({"spec":{"selector":{"matchLabels":{}}}})", R"({"spec":{}})", true},
    {"service selector is a string map", R"({"spec":{"selector":{"app":"gk"}}})", R"({"spec":{"selector":{"app":"gk"}}})",
     true},
    {"service selectors that differ", R"({"spec":{"selector":{"app":"gk"}}})",
     R"({"spec":{"selector":{"app":"gk","x":"y"}}})", false},
    {"invalid selectors compare as records", R"({"selector":{"matchLabels":{"-a":"1"}}})",
     R"({"selector":{"matchLabels":{"-a":"1"}}})", true},
    // Absent, null and empty containers.
    {"absent list equals empty list", R"({"a":[]})", R"({})", true},
    {"absent map equals empty map", R"({"a":{}})", R"({})", true},
    {"null equals empty list", R"({"a":null})", R"({"a":[]})", true},
    {"empty labels equal absent labels", R"({"metadata":{"labels":{}}})", R"({"metadata":{}})", true},
    {"absent differs from empty string", R"({"a":""})", R"({})", false},
    {"absent differs from zero", R"({"a":0})", R"({})", false},
    {"absent differs from false", R"({"a":false})", R"({})", false},
    {"record of nulls equals absent record", R"({"spec":{"x":null,"y":[]}})", R"({})", true},
    // Maps, lists, records and scalars.
    {"string maps need equal key sets", R"({"metadata":{"labels":{"a":""}}})", R"({"metadata":{"labels":{}}})",
     false},
    {"string map values compare exactly", R"({"data":{"k":"1Gi"}})", R"({"data":{"k":"1024Mi"}})", false},
    {"lists compare in order", R"({"a":[1,2]})", R"({"a":[2,1]})", false},
    {"lists of different length", R"({"a":[1]})", R"({"a":[1,1]})", false},
    {"integer equals float", R"({"a":1})", R"({"a":1.0})", true},
    {"text differs from number", R"({"a":"1"})", R"({"a":1})", false},
    {"nested record differs", R"({"a":{"b":{"c":"x"}}})", R"({"a":{"b":{"c":"y"}}})", false},
    {"extra field differs", R"({"a":{"b":"x"}})", R"({"a":{"b":"x","c":"y"}})", false},
    {"identical documents", R"({"a":{"b":[{"c":true}]}})", R"({"a":{"b":[{"c":true}]}})", true},
    {"object differs from list", R"({"a":{"b":1}})", R"({"a":[1]})", false},
};

TEST(SemanticTest, Equality) {
  for (const auto& c : kEqualityCases) {
    SCOPED_TRACE(c.name);
    Json a = Json::parse(c.a);
    Json b = Json::parse(c.b);
    EXPECT_EQ(SemanticEqual(a, b), c.want);
    // The swapped call catches a rule that looks at one side only. {"a":""} against {} must differ
    // in both orders; a walk over the keys of the first argument alone would find the field in the
    // first call and miss it here.
    EXPECT_EQ(SemanticEqual(b, a), c.want) << "not symmetric";
  }
}

// Names only the port entry and the selector. Each value set here also occurs in kLiveService, so
// the pair agrees as it stands, and the edits in DerivativeNoticesRealDifferences depend on that.
const char* kDesiredService = R"({
  "ports": [{"name": "https-webhook-server", "port": 443, "targetPort": "webhook-server"}],
  "selector": {"control-plane": "controller-manager", "gatekeeper.sh/operation": "webhook",
               "gatekeeper.sh/system": "yes"}})";
// Holds the desired values plus fields the desired text does not name, both at the top, such as
// clusterIP, and inside the list element, where protocol is added. The pair therefore shows that
// extra live fields are ignored at more than one depth. The type ClusterIP is also what the
// service type edit conflicts with when it asks for NodePort.
const char* kLiveService = R"({
  "clusterIP": "10.96.12.7", "clusterIPs": ["10.96.12.7"], "internalTrafficPolicy": "Cluster",
  "ipFamilies": ["IPv4"], "ipFamilyPolicy": "SingleStack", "sessionAffinity": "None", "type": "ClusterIP",
  "ports": [{"name": "https-webhook-server", "port": 443, "protocol": "TCP", "targetPort": "webhook-server"}],
  "selector": {"control-plane": "controller-manager", "gatekeeper.sh/operation": "webhook",
               "gatekeeper.sh/system": "yes"}})";

// The empty caBundle counts as unset, so whatever bundle the live side holds is accepted. In
// namespaceSelector the NotIn expression stands at index 1, and a later test extends the values at
// that index, so the order of the two expressions must be kept.
const char* kDesiredWebhook = R"({
  "admissionReviewVersions": ["v1", "v1beta1"],
  "clientConfig": {"caBundle": "", "service": {"name": "gatekeeper-webhook-service",
                   "namespace": "gatekeeper-system", "path": "/v1/admit"}},
  "failurePolicy": "Ignore", "matchPolicy": "Exact", "name": "validation.gatekeeper.sh",
  "namespaceSelector": {"matchExpressions": [
      {"key": "admission.gatekeeper.sh/ignore", "operator": "DoesNotExist"},
      {"key": "kubernetes.io/metadata.name", "operator": "NotIn", "values": ["gatekeeper-system"]}]},
  "rules": [{"apiGroups": ["*"], "apiVersions": ["*"], "operations": ["CREATE", "UPDATE"], "resources": ["*"]}],
  "sideEffects": "None", "timeoutSeconds": 3})";
// Departs from the desired text only in ways that must not count: a filled caBundle, an added
// port, scope and empty objectSelector, and the two namespaceSelector expressions in reverse
// order. The reversal is accepted because selectors compare by canonical text; an ordinary list in
// another order would fail, as its elements are compared by position.
const char* kLiveWebhook = R"({
  "admissionReviewVersions": ["v1", "v1beta1"],
  "clientConfig": {"caBundle": "LS0tLS1CRUdJTi==", "service": {"name": "gatekeeper-webhook-service",
                   "namespace": "gatekeeper-system", "path": "/v1/admit", "port": 443}},
  "failurePolicy": "Ignore", "matchPolicy": "Exact", "name": "validation.gatekeeper.sh",
  "namespaceSelector": {"matchExpressions": [
      {"key": "kubernetes.io/metadata.name", "operator": "NotIn", "values": ["gatekeeper-system"]},
      {"key": "admission.gatekeeper.sh/ignore", "operator": "DoesNotExist"}]},
  "objectSelector": {},
  "rules": [{"apiGroups": ["*"], "apiVersions": ["*"], "operations": ["CREATE", "UPDATE"], "resources": ["*"],
             "scope": "*"}],
  "sideEffects": "None", "timeoutSeconds": 3})";

// An empty desired string is unset here, unlike in the equality table, while 0, false and the
// quantity "0" are set and must match. Lists go by position and may be longer on the live side:
// [1] agrees with [1,2], but [2] does not, because 2 meets 1. String maps may be a subset, yet
// their keys must exist even when the desired value is empty, so {"a":""} fails against {"b":"x"}.
// Selectors get no subset rule: a=1 alone does not agree with a=1 plus b=2.
const Case kDerivativeCases[] = {
    // Unset desired values agree with anything.
    {"empty desired string", R"({"a":""})", R"({"a":"x"})", true},
    {"null desired value", R"({"a":null})", R"({"a":"x"})", true},
    {"empty desired list", R"({"a":[]})", R"({"a":[1]})", true},
    {"empty desired map", R"({"a":{}})", R"({"a":"x"})", true},
    {"null desired document", "null", R"({"a":1})", true},
    {"nested records with unset fields",
     R"({"spec":{"template":{"spec":{"containers":[{"name":"manager","image":"","args":[],"env":null}]}}}})",
     R"({"spec":{"template":{"spec":{"containers":[{"name":"manager","image":"gk:v3","args":["--port=8443"],
         "imagePullPolicy":"IfNotPresent"}],"dnsPolicy":"ClusterFirst"}}}})",
     true},
    {"unset fields of a record the live side lacks", R"({"spec":{"a":"","b":[]}})", R"({})", true},
    // Set values must agree.
    {"set string must equal", R"({"a":"x"})", R"({"a":"y"})", false},
    {"set string against absent", R"({"spec":{"a":"x"}})", R"({})", false},
    {"zero number is set", R"({"replicas":0})", R"({"replicas":1})", false},
    {"zero number equal", R"({"replicas":0})", R"({"replicas":0})", true},
    {"zero number against absent", R"({"replicas":0})", R"({})", false},
    {"false is set", R"({"a":false})", R"({"a":true})", false},
    {"integer against float", R"({"a":1})", R"({"a":1.0})", true},
    {"text against number", R"({"a":"1"})", R"({"a":1})", false},
    {"record against list", R"({"a":{"b":1}})", R"({"a":[1]})", false},
    // Lists.
    {"desired list longer", R"({"a":[1,2]})", R"({"a":[1]})", false},
    {"extra live elements", R"({"a":[1]})", R"({"a":[1,2]})", true},
    {"element by position", R"({"a":[2]})", R"({"a":[1,2]})", false},
    {"list against absent", R"({"a":[1]})", R"({})", false},
    // Maps.
    {"desired map bigger", R"({"metadata":{"labels":{"a":"1","b":"2"}}})", R"({"metadata":{"labels":{"a":"1"}}})",
     false},
    {"desired key missing", R"({"metadata":{"labels":{"a":"1"}}})", R"({"metadata":{"labels":{"b":"1"}}})", false},
    {"desired subset of live map", R"({"metadata":{"labels":{"a":"1"}}})",
     R"({"metadata":{"labels":{"a":"1","b":"2"}}})", true},
    {"map value differs", R"({"metadata":{"labels":{"a":"1"}}})", R"({"metadata":{"labels":{"a":"2"}}})", false},
    {"empty map value needs the key", R"({"data":{"a":""}})", R"({"data":{"b":"x"}})", false},
    {"empty map value with the key", R"({"data":{"a":""}})", R"({"data":{"a":"x"}})", true},
    {"map against absent", R"({"metadata":{"annotations":{"a":"1"}}})", R"({"metadata":{}})", false},
    // Quantities, timestamps, selectors.
    {"quantity 1000m against 1", R"({"limits":{"cpu":"1000m","memory":"1Gi"}})",
     R"({"limits":{"cpu":"1","memory":"1024Mi"}})", true},
    {"zero quantity is set", R"({"limits":{"cpu":"0"}})", R"({"limits":{"cpu":"1"}})", false},
    {"empty quantity is unset", R"({"limits":{"cpu":""}})", R"({"limits":{"cpu":"1"}})", true},
    {"resource map subset", R"({"requests":{"cpu":"100m"}})", R"({"requests":{"cpu":"0.1","memory":"256Mi"}})",
     true},
    {"timestamp with offset", R"({"lastTransitionTime":"2024-05-01T12:00:00+02:00"})",
     R"({"lastTransitionTime":"2024-05-01T10:00:00Z"})", true},
    {"empty desired selector", R"({"selector":{"matchLabels":{}}})",
     R"({"selector":{"matchLabels":{"a":"1"}}})", true},
    {"selector with reordered expressions",
     R"({"selector":{"matchExpressions":[{"key":"b","operator":"Exists"},{"key":"a","operator":"DoesNotExist"}]}})",
     R"({"selector":{"matchExpressions":[{"key":"a","operator":"DoesNotExist"},{"key":"b","operator":"Exists"}]}})",
     true},
    {"set selector must match the whole live selector", R"({"selector":{"matchLabels":{"a":"1"}}})",
     R"({"selector":{"matchLabels":{"a":"1","b":"2"}}})", false},
    {"set selector against absent", R"({"selector":{"matchLabels":{"a":"1"}}})", R"({})", false},
    // Owner references: position matters.
    {"owner reference in second place",
     R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"Extension","name":"policy-warden","uid":"u1"}]}})",
     R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"Other","name":"x","uid":"u0"},
                                        {"apiVersion":"v1","kind":"Extension","name":"policy-warden","uid":"u1"}]}})",
     false},
    {"owner reference in first place",
     R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"Extension","name":"policy-warden","uid":"u1"}]}})",
     R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","blockOwnerDeletion":true,"kind":"Extension",
                                         "name":"policy-warden","uid":"u1"}]}})",
     true},
    // Whole values the mutators compare.
    {"service spec with server-filled fields", kDesiredService, kLiveService, true},
    {"webhook with live caBundle filled", kDesiredWebhook, kLiveWebhook, true},
};

// Runs one direction only, because the relation is not symmetric: the labels a=1 agree with live
// labels a=1, b=2, whereas the same two maps the other way round form the row for a bigger desired
// map, which must fail.
TEST(SemanticTest, Derivative) {
  for (const auto& c : kDerivativeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SemanticDerivative(Json::parse(c.a), Json::parse(c.b)), c.want);
  }
}

// Guards against a derivative check that agrees too readily, which the many accepting rows above
// would not reveal. One edit is made to a pair that agrees, so the verdict that follows can be put
// down to that edit.
TEST(SemanticTest, DerivativeNoticesRealDifferences) {
  struct Change {
    const char* name;
    const char* base_desired;
    const char* base_live;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It edits the
    // parsed copy that belongs to the current round; the shared literals stay as they are for the
    // next one.
    void (*mutate)(Json& desired);
  };
  // The edits give the desired side a value that the live side contradicts or lacks: port 8443
  // meets 443, timeout 5 meets 3, and the selector key extra has no live counterpart. Appending
  // DELETE makes the desired operations three long against two live ones, and a desired list may
  // not be longer. The caBundle edit turns an unset value into a set one, which then has to match.
  const Change cases[] = {
      {"service port", kDesiredService, kLiveService, [](Json& d) { d["ports"][0]["port"] = 8443; }},
      {"service selector", kDesiredService, kLiveService, [](Json& d) { d["selector"]["extra"] = "x"; }},
      {"service type", kDesiredService, kLiveService, [](Json& d) { d["type"] = "NodePort"; }},
      {"webhook caBundle", kDesiredWebhook, kLiveWebhook, [](Json& d) { d["clientConfig"]["caBundle"] = "Zm9v"; }},
      {"webhook rule", kDesiredWebhook, kLiveWebhook,
       [](Json& d) { d["rules"][0]["operations"].push_back("DELETE"); }},
      {"webhook timeout", kDesiredWebhook, kLiveWebhook, [](Json& d) { d["timeoutSeconds"] = 5; }},
      {"webhook namespace selector", kDesiredWebhook, kLiveWebhook,
       [](Json& d) { d["namespaceSelector"]["matchExpressions"][1]["values"].push_back("kube-system"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json desired = Json::parse(c.base_desired);
    Json live = Json::parse(c.base_live);
    // Without this check the expectation after the edit could pass simply because the pair never
    // agreed. A failed ASSERT leaves the test function, so the remaining changes are not run.
    ASSERT_TRUE(SemanticDerivative(desired, live));
    c.mutate(desired);
    EXPECT_FALSE(SemanticDerivative(desired, live));
  }
}

// Ties the two functions together: what counts as equal must also pass as desired against live,
// whichever side is taken as desired. This covers uneven pairs such as {"a":[]} and {}, where one
// side has an unset field and the other has nothing to ask for.
TEST(SemanticTest, EqualValuesAreDerivativesOfEachOther) {
  for (const auto& c : kEqualityCases) {
    // A row that differs says nothing definite about derivatives. The limits cpu=1 against cpu=1,
    // memory=1Gi are unequal, yet the smaller map is a derivative of the larger one.
    if (!c.want) continue;
    SCOPED_TRACE(c.name);
    Json a = Json::parse(c.a);
    Json b = Json::parse(c.b);
    EXPECT_TRUE(SemanticDerivative(a, b));
    EXPECT_TRUE(SemanticDerivative(b, a));
  }
}

// A value nested this deeply is expected to be reported as different even from itself, the same
// object being passed twice. A false verdict can thus mean too deep to compare as well as
// different, and callers cannot count on a value always being equal to itself.
TEST(SemanticTest, DeepValuesAreReportedDifferentWithoutCrashing) {
  Json deep = Json::array();
  Json* cur = &deep;
  // Each round appends 1 and a new array, then steps into that array. Three rounds give
  // [1,[1,[1,[]]]], so 5000 rounds give 5001 nested arrays.
  for (int i = 0; i < 5000; ++i) {
    cur->push_back(1);
    cur->push_back(Json::array());
    // Taken after both appends, since an append may move the elements of the array. The pointer
    // then stays valid, because later rounds add only to deeper arrays and leave this parent
    // alone.
    cur = &cur->back();
  }
  EXPECT_FALSE(SemanticEqual(deep, deep));
  EXPECT_FALSE(SemanticDerivative(deep, deep));
  // The counterpart to the deep value: four nested arrays compare equal to themselves, so the
  // false verdicts above come from the depth and not from nesting as such.
  Json shallow = Json::parse("[[[[1]]]]");
  EXPECT_TRUE(SemanticEqual(shallow, shallow));
}

}  // namespace
}  // namespace kube
