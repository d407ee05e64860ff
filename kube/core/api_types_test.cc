/*
 * Checks how Kubernetes objects are reshaped by their kind's typed shape, from plain JSON text to
 * expected JSON text. Two of the tests walk tables of cases: each input is parsed, passed to the
 * function under test with its kind, and compared as a JSON value, so key order and white space in
 * the literals don't matter. The round trip returns a new object or an error, while the two
 * dropping functions edit their argument in place and report whether the kind had a shape. The
 * tests share only constant kinds, so they can run in any order.
 */
#include "kube/core/api_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kube {
namespace {

// Deployment puts a pointer field, spec.replicas, beside a non-pointer omitempty one, spec.paused,
// so one input can show a zero that stays and a zero that goes.
const GroupVersionKind kDeployment{"apps", "v1", "Deployment"};
// The CRD kind brings the recursive part of the table: a schema holds further schemas under
// properties, items and additionalProperties, and the last may also be a plain bool.
const GroupVersionKind kCRD{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
// An empty group is the core API group, whose objects carry a bare "v1" as their apiVersion.
const GroupVersionKind kService{"", "v1", "Service"};
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

// Every kind the operator writes or the simulator serves has a shape.
TEST(APITypesTest, KnowsTheBuiltinKinds) {
  for (const GroupVersionKind& gvk : std::vector<GroupVersionKind>{
           kDeployment, kCRD, kService, kConfigMap, {"", "v1", "Namespace"}, {"", "v1", "Secret"},
           {"", "v1", "ServiceAccount"}, {"", "v1", "ResourceQuota"}, {"policy", "v1", "PodDisruptionBudget"},
           {"policy", "v1beta1", "PodSecurityPolicy"}, {"rbac.authorization.k8s.io", "v1", "ClusterRole"},
           {"rbac.authorization.k8s.io", "v1", "RoleBinding"},
           {"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"},
           {"admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration"}}) {
    EXPECT_TRUE(HasTypedShape(gvk)) << gvk.kind;
  }
  // A custom resource's kind is not in the table, and the tests below rely on this same kind to
  // reach the untyped path.
  EXPECT_FALSE(HasTypedShape({"intents.zarn.halden.io", "v1", "OpaPolicy"}));
  // Group and kind match a known entry here and only the version differs, so a lookup that ignored
  // the version would fail this line.
  EXPECT_FALSE(HasTypedShape({"apps", "v2", "Deployment"}));
}

// One row is either a success or a refusal, and `error` decides which: an empty string means
// success. It must not be null, since the loop reads its first character.
struct RoundTripCase {
  const char* name;
  GroupVersionKind gvk;
  const char* in;
  // Not parsed for a refused row, which is why it can be empty there; an empty text is not valid
  // JSON and parsing it would throw.
  const char* want;                         // the stored object; empty when refused
  std::vector<std::string> unknown_fields;  // dropped because the type lacks them
  const char* error;                        // when refused
};

// Some expected values need working out. For quantities, 1000m is 1000/1000 = 1 and 0.5Gi is 0.5 *
// 1024 = 512Mi. The integer 3000000000 is refused because int32 ends at 2147483647. In the schema
// case nullable:false goes but x-kubernetes-preserve-unknown-fields:false stays, as the zero of a
// pointer field does. A port given without targetPort gets 0 back, since that field is not
// omitempty.
TEST(APITypesTest, TypedRoundTrip) {
  const std::vector<RoundTripCase> cases = {
      {"a false non-pointer omitempty field is not stored",
       kCRD,
       R"({"spec":{"group":"g","preserveUnknownFields":false,"scope":"Cluster",
           "names":{"kind":"A","plural":"as"},"versions":[]}})",
       R"({"metadata":{},"spec":{"group":"g","scope":"Cluster",
           "names":{"kind":"A","plural":"as"},"versions":[]},"status":{"acceptedNames":{"kind":"","plural":""},"conditions":null,
           "storedVersions":null}})",
       {},
       ""},
      {"a true one is",
       kCRD,
       R"({"spec":{"preserveUnknownFields":true}})",
       R"({"metadata":{},"spec":{"group":"","preserveUnknownFields":true,"scope":"",
           "names":{"kind":"","plural":""},"versions":null},"status":{"acceptedNames":{"kind":"","plural":""},
           "conditions":null,"storedVersions":null}})",
       {},
       ""},
      {"a pointer keeps its zero; absent structs come back as their zero values",
       kDeployment,
       R"({"spec":{"replicas":0,"paused":false}})",
       R"({"metadata":{},"spec":{"replicas":0,"selector":null,
           "template":{"metadata":{},"spec":{"containers":null}},"strategy":{}},
           "status":{}})",
       {},
       ""},
      {"unknown fields go, named with their path",
       kService,
       R"({"bogus":1,"spec":{"ports":[{"port":80,"color":"red"}],"selector":{"a":"b"}}})",
       R"({"metadata":{},"spec":{"ports":[{"port":80,"targetPort":0}],
           "selector":{"a":"b"}},"status":{"loadBalancer":{}}})",
       {"bogus", "spec.ports[0].color"},
       ""},
      {"quantities are stored in canonical form",
       kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"c","resources":{"limits":{"cpu":"1000m","memory":"0.5Gi"}}}]}}}})",
       R"({"metadata":{},"spec":{"selector":null,"strategy":{},
           "template":{"metadata":{},"spec":{"containers":[{"name":"c",
           "resources":{"limits":{"cpu":"1","memory":"512Mi"}}}]}}},"status":{}})",
       {},
       ""},
      {"a string where an integer belongs",
       kDeployment,
       R"({"spec":{"replicas":"three"}})",
       "",
       {},
       "json: cannot unmarshal string into Go struct field DeploymentSpec.spec.replicas of type int32"},
      {"a number where a string belongs",
       kConfigMap,
       R"({"metadata":{"labels":{"a":1}}})",
       "",
       {},
       "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.labels of type string"},
      {"a fraction where an integer belongs",
       kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"c","ports":[{"containerPort":1.5}]}]}}}})",
       "",
       {},
       "json: cannot unmarshal number 1.5 into Go struct field ContainerPort.spec.template.spec.containers.ports."
       "containerPort of type int32"},
      {"an integer beyond int32",
       kDeployment,
       R"({"spec":{"replicas":3000000000}})",
       "",
       {},
       "json: cannot unmarshal number into Go struct field DeploymentSpec.spec.replicas of type int32"},
      {"a bad quantity", kDeployment,
       R"({"spec":{"template":{"spec":{"containers":[{"name":"c","resources":{"limits":{"cpu":"lots"}}}]}}}})", "",
       {}, "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {"schemas nest, and their unions keep both forms",
       kCRD,
       R"({"spec":{"versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{
           "type":"object","nullable":false,"x-kubernetes-preserve-unknown-fields":false,"properties":{
           "a":{"type":"array","items":{"type":"string","uniqueItems":false}},
           "b":{"type":"object","additionalProperties":false},
           "c":{"type":"object","additionalProperties":{"type":"integer","bogus":1}}}}}}]}})",
       R"({"metadata":{},"spec":{"group":"","scope":"","names":{"kind":"","plural":""},
           "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{
           "type":"object","x-kubernetes-preserve-unknown-fields":false,"properties":{
           "a":{"type":"array","items":{"type":"string"}},
           "b":{"type":"object","additionalProperties":false},
           "c":{"type":"object","additionalProperties":{"type":"integer"}}}}}}]},
           "status":{"acceptedNames":{"kind":"","plural":""},"conditions":null,"storedVersions":null}})",
       {"spec.versions[0].schema.openAPIV3Schema.properties.c.additionalProperties.bogus"},
       ""},
      {"raw values are kept as they are",
       kCRD,
       R"({"spec":{"versions":[{"name":"v1","schema":{"openAPIV3Schema":{"default":{"x":[1,false]}}}}]}})",
       R"({"metadata":{},"spec":{"group":"","scope":"","names":{"kind":"","plural":""},
           "versions":[{"name":"v1","served":false,"storage":false,"schema":{"openAPIV3Schema":{
           "default":{"x":[1,false]}}}}]},"status":{"acceptedNames":{"kind":"","plural":""},"conditions":null,"storedVersions":null}})",
       {},
       ""},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RoundTripped> got = TypedRoundTrip(Json::parse(c.in), c.gvk);
    // Tests the first character, so any non-empty message selects the refusal branch.
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared. Its path follows Go and leaves out list indexes and map
      // keys, as in "containers.ports.containerPort", unlike the paths in unknown_fields.
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    // A fatal check, because the lines below read the result's value; it ends the whole test, so
    // later rows don't run after such a failure.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // A member holding null differs from an absent one, so the expected text must spell out
    // entries such as "conditions":null.
    EXPECT_EQ(got->object, Json::parse(c.want)) << got->object.dump();
    // Compared in order as well as content: the Service row expects "bogus" at the root before
    // "spec.ports[0].color".
    EXPECT_EQ(got->unknown_fields, c.unknown_fields);
  }
}

TEST(APITypesTest, RoundTripOfAKindWithoutShapeChangesNothing) {
  const Json in = Json::parse(R"({"spec":{"anything":false}})");
  Result<RoundTripped> got = TypedRoundTrip(in, {"intents.zarn.halden.io", "v1", "OpaPolicy"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->object, in);
}

// What a client drops before comparing: removals only, no zero values.
TEST(APITypesTest, DropUnstored) {
  // In the first row, property "a" loses its only member and stays as {}: the omitempty rule
  // removes struct fields, not entries of a map.
  struct Case {
    const char* name;
    GroupVersionKind gvk;
    const char* in;
    const char* want;
  } cases[] = {
      {"false and empty omitempty fields, at any depth", kCRD,
       R"({"spec":{"preserveUnknownFields":false,"group":"g","versions":[{"name":"v1","deprecated":false,
           "schema":{"openAPIV3Schema":{"nullable":false,"required":[],"properties":{"a":{"uniqueItems":false}}}}}]}})",
       R"({"spec":{"group":"g","versions":[{"name":"v1","schema":{"openAPIV3Schema":{"properties":{"a":{}}}}}]}})"},
      {"pointers keep their zeros; fields without omitempty stay", kDeployment,
       R"({"spec":{"replicas":0,"paused":false,"template":{"spec":{"containers":[{"name":"","ports":[{"containerPort":0}]}]}}}})",
       R"({"spec":{"replicas":0,"template":{"spec":{"containers":[{"name":"","ports":[{"containerPort":0}]}]}}}})"},
      {"fields the type lacks", kService, R"({"spec":{"ports":[{"port":1,"color":"red"}]},"extra":{}})",
       R"({"spec":{"ports":[{"port":1}]}})"},
      {"values of an unexpected type are left", kService, R"({"spec":{"ports":"none"}})",
       R"({"spec":{"ports":"none"}})"},
      {"a kind without a shape", {"intents.zarn.halden.io", "v1", "OpaPolicy"}, R"({"spec":{"x":false}})",
       R"({"spec":{"x":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each row because the call below changes the object in place.
    Json obj = Json::parse(c.in);
    // The returned bool differs between rows, being false for the last one, whose kind has no
    // shape; the object comparison covers both outcomes.
    DropUnstored(obj, c.gvk);
    EXPECT_EQ(obj, Json::parse(c.want)) << obj.dump();
  }
}

// What a server-side apply owns: fields the type lacks go, zero values stay.
TEST(APITypesTest, DropUnknown) {
  // Unknown fields sit at three depths, the root, spec and a list element, next to two false
  // values that DropUnstored would remove as well.
  Json obj = Json::parse(R"({"spec":{"preserveUnknownFields":false,"color":"red",
      "versions":[{"name":"v1","deprecated":false,"extra":1}]},"bogus":{}})");
  EXPECT_TRUE(DropUnknown(obj, kCRD));
  EXPECT_EQ(obj, Json::parse(R"({"spec":{"preserveUnknownFields":false,"versions":[{"name":"v1","deprecated":false}]}})"));
  Json untyped = Json::parse(R"({"spec":{"x":false}})");
  EXPECT_FALSE(DropUnknown(untyped, {"intents.zarn.halden.io", "v1", "OpaPolicy"}));
  // False must also mean untouched, so the false value under spec is still there.
  EXPECT_EQ(untyped, Json::parse(R"({"spec":{"x":false}})"));
}

}  // namespace
}  // namespace kube
