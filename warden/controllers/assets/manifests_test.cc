/*
 * Pins down the embedded Gatekeeper installation and the helpers that read it, from the raw bytes
 * of the text up to single values inside the decoded objects. The text is checked first on its
 * own; most later tests decode it afresh through Decoded() and compare the list with tables
 * written out by hand. Those tables rely on document order: kObjects lists the objects by
 * position, and other tests reach them by fixed index, so adding, removing or moving a document in
 * the YAML means updating positions and counts in several tests. No mutable state passes from one
 * test to the next. One test reads the YAML source by relative path and so depends on the working
 * directory.
 */
#include "warden/controllers/assets/manifests.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "warden/controllers/assets/fatal.h"
#include "warden/platform.h"

namespace warden::assets {
namespace {

using kube::GroupVersionKind;
using kube::Json;
using kube::Object;

// Returns an empty list when decoding fails, so the failure is reported here and the caller then
// fails on its own size or content check instead of reading an error result. EXPECT is used
// because ASSERT returns without a value and cannot stand in a function that returns one.
std::vector<Object> Decoded() {
  auto objs = DecodeManifests();
  EXPECT_TRUE(objs.ok()) << objs.error().message();
  return objs.ok() ? *objs : std::vector<Object>{};
}

// The kind is part of each entry because names repeat across kinds in the manifest:
// "gatekeeper-admin" is both a ServiceAccount and a PodSecurityPolicy. An object without a name
// gives an entry that ends in the slash, such as "Secret/".
std::vector<std::string> Names(const std::vector<Object>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(o.GetKind() + "/" + o.GetName());
  return out;
}

// Tests run from the repository root.
TEST(ManifestTextTest, EmbedsTheSourceFileByteForByte) {
  // Binary mode keeps the platform from translating line endings, which would make an exact
  // comparison fail on text that is in fact equal.
  std::ifstream in("warden/controllers/assets/gatekeeper.yaml", std::ios::binary);
  ASSERT_TRUE(in) << "run from the repository root";
  std::stringstream buf;
  buf << in.rdbuf();
  // The sizes are compared separately so that a mismatch prints two short numbers. The content
  // check below uses EXPECT_TRUE on purpose: EXPECT_EQ would print both complete texts on failure.
  EXPECT_EQ(manifests.size(), buf.str().size());
  EXPECT_TRUE(manifests == buf.str());
}

// Fixes the form of the text that the decoder receives: separators stand only between documents,
// never before the first, and the text ends in exactly one newline.
TEST(ManifestTextTest, Layout) {
  // The loop variable is unsigned because a plain char may be signed, in which case a byte of 0x80
  // or above would be negative and pass the comparison. ASSERT stops at the first bad byte rather
  // than reporting each one.
  for (unsigned char c : manifests) ASSERT_LT(c, 0x80) << "the text is ASCII";
  size_t separators = 0;
  // The newline in front is part of the pattern, so dashes at the end of a longer line do not
  // count. The search resumes one byte after the last match, not behind it, so two separators that
  // share a newline are both found.
  for (size_t pos = manifests.find("\n---\n"); pos != std::string_view::npos;
       pos = manifests.find("\n---\n", pos + 1)) {
    ++separators;
    // The separator is five bytes long, so pos + 5 is the start of the next document. If another
    // "---" line begins right there, the document between the two is empty.
    EXPECT_NE(manifests.substr(pos + 5, 4), "---\n") << "no empty document";
  }
  // Separators stand between documents, so 30 documents need 29 of them.
  EXPECT_EQ(separators, 29u);
  EXPECT_FALSE(manifests.starts_with("---"));
  EXPECT_TRUE(manifests.ends_with("\n"));
  EXPECT_FALSE(manifests.ends_with("\n\n"));
}

// The lines of a YAML text (in block style, as the manifest is written)
// whose mapping key sorts before the key preceding it in the same mapping.
std::vector<size_t> UnsortedKeyLines(std::string_view text) {
  // Walks the text line by line and keeps a stack of the mappings that enclose the current line,
  // innermost last. Each key is compared only with the previous key of its own mapping. This is
  // not a YAML parser: it judges structure by indentation alone, which is enough for block style.
  std::vector<size_t> bad;
  std::vector<std::pair<size_t, std::string>> open;  // (indentation, last key) of the enclosing mappings
  size_t line_no = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text. The next start is then one past
    // the size, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before any line is skipped, so blank lines and separators are included and the
    // reported numbers are 1-based positions in the whole text.
    ++line_no;
    if (line == "---") {
      // A new document starts a new top-level mapping, so its first key must not be compared with
      // the last key of the document before it.
      open.clear();
      continue;
    }
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    std::string_view rest = line.substr(indent);
    bool item = rest.starts_with("- ");
    // In "- name: x" the key sits two columns right of the dash, where the item's further keys
    // also stand. Counting it at that column puts "name" and a following "  image: y" in one
    // mapping. It also keeps the parent key open when the dash is at the parent's own column, as
    // in "a:" followed by "- b: 1".
    if (item) {
      // A list item starts a new mapping two columns further in.
      indent += 2;
      rest.remove_prefix(2);
    }
    // A key either ends the line, with its value nested below, or is followed by a colon and a
    // space. A colon without a space after it, as in an image reference "repo/name:tag", does not
    // make a key.
    size_t colon = rest.ends_with(":") ? rest.size() - 1 : rest.find(": ");
    // Quoted text is passed over, and so is a line with a space before its colon, which is prose
    // rather than a key. For "image: y" the first space is at 6 and the colon at 5, so it counts
    // as a key. Skipped lines leave the stack as it is, so scalar list items do not close the
    // mapping around them.
    if (colon == std::string_view::npos || rest.starts_with("'") || rest.starts_with("\"") ||
        rest.find(' ') < colon) {
      continue;  // a scalar, not a key
    }
    // The loop after this closes the mappings the line has left. Deeper ones go on any line; one
    // at the same column goes only when the line starts a list item, because each item is a
    // mapping of its own. In "- b: 1" then "- a: 2" the entry (2, "b") is dropped before "a" is
    // looked at, so the pair is not reported.
    std::string key(rest.substr(0, colon));
    while (!open.empty() && (open.back().first > indent || (item && open.back().first == indent))) open.pop_back();
    // An entry at the same column means the mapping continues. Otherwise the top of the stack is
    // an enclosing mapping further left, or the stack is empty, and this key is the first of a new
    // mapping with nothing to compare against.
    if (!open.empty() && open.back().first == indent) {
      // The comparison is by byte value, so capital letters sort before small ones. Equal keys are
      // not reported, since only a strictly smaller key counts as out of order.
      if (key < open.back().second) bad.push_back(line_no);
      // The key is stored even when it was out of order, so the next one is measured against its
      // direct neighbour. For c, a, b only the line of "a" is reported.
      open.back().second = key;
    } else {
      open.emplace_back(indent, key);
    }
  }
  return bad;
}

TEST(ManifestTextTest, KeysAreSortedAtEveryLevel) {
  // The expected result is empty, which a checker that finds nothing would also give. The texts
  // that follow show that it does report lines, and the last one that it stays quiet across list
  // items and document boundaries.
  EXPECT_THAT(UnsortedKeyLines(manifests), testing::IsEmpty());
  // The check itself finds keys out of order, at the top, nested and in list items.
  EXPECT_THAT(UnsortedKeyLines("kind: A\napiVersion: v1\n"), testing::ElementsAre(2));
  EXPECT_THAT(UnsortedKeyLines("a:\n  z: 1\n  b: 2\nc: 3\n"), testing::ElementsAre(3));
  EXPECT_THAT(UnsortedKeyLines("a:\n- name: x\n  image: y\n- b: 1\n  c: 2\n"), testing::ElementsAre(3));
  EXPECT_THAT(UnsortedKeyLines("a:\n- b: 1\n- a: 2\n---\nz: 1\n"), testing::IsEmpty());
}

// What identifies one decoded object. An object that declares no namespace has an empty ns here.
struct Row {
  const char* api_version;
  const char* kind;
  const char* name;
  const char* ns;
};

// The position of a row is the position of its object in the decoded list, so rows must stay in
// document order. The 14 definitions take up indexes 2 to 15, and CustomResourceDefinitions relies
// on that offset.
const Row kObjects[] = {
    {"v1", "Namespace", "gatekeeper-system", ""},
    {"v1", "ResourceQuota", "gatekeeper-critical-pods", "gatekeeper-system"},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "assign.mutations.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "assignimage.mutations.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "assignmetadata.mutations.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "configpodstatuses.status.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "configs.config.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "constraintpodstatuses.status.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "constrainttemplatepodstatuses.status.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "constrainttemplates.templates.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "expansiontemplate.expansion.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "expansiontemplatepodstatuses.status.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "modifyset.mutations.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "mutatorpodstatuses.status.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "providers.externaldata.gatekeeper.sh", ""},
    {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "syncsets.syncset.gatekeeper.sh", ""},
    {"v1", "ServiceAccount", "gatekeeper-admin", "gatekeeper-system"},
    {"policy/v1beta1", "PodSecurityPolicy", "gatekeeper-admin", ""},
    {"rbac.authorization.k8s.io/v1", "Role", "gatekeeper-manager-role", "gatekeeper-system"},
    {"rbac.authorization.k8s.io/v1", "ClusterRole", "gatekeeper-manager-role", ""},
    {"rbac.authorization.k8s.io/v1", "RoleBinding", "gatekeeper-manager-rolebinding", "gatekeeper-system"},
    {"rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "gatekeeper-manager-rolebinding", ""},
    {"v1", "Secret", "gatekeeper-webhook-server-cert", "gatekeeper-system"},
    {"v1", "Secret", "kvt-imagepull-secret", "gatekeeper-system"},
    {"v1", "Service", "gatekeeper-webhook-service", "gatekeeper-system"},
    {"apps/v1", "Deployment", "gatekeeper-audit", "gatekeeper-system"},
    {"apps/v1", "Deployment", "gatekeeper-controller-manager", "gatekeeper-system"},
    {"policy/v1", "PodDisruptionBudget", "gatekeeper-controller-manager", "gatekeeper-system"},
    {"admissionregistration.k8s.io/v1", "MutatingWebhookConfiguration", "gatekeeper-mutating-webhook-configuration", ""},
    {"admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration",
     "gatekeeper-validating-webhook-configuration", ""},
};

TEST(DecodeManifestsTest, ThirtyObjectsInDocumentOrderWithTheirMarkers) {
  auto objs = Decoded();
  // Must stop the test on a mismatch, because the loop indexes kObjects by the position in the
  // decoded list and would run past its end if more objects were decoded.
  ASSERT_EQ(objs.size(), std::size(kObjects));
  for (size_t i = 0; i < objs.size(); ++i) {
    const Row& want = kObjects[i];
    const Object& o = objs[i];
    // Adds the object's 1-based number and name to each failure inside the loop, since the checks
    // themselves do not say which row they belong to.
    SCOPED_TRACE(testing::Message() << "object " << i + 1 << " " << want.kind << "/" << want.name);
    EXPECT_EQ(o.GetAPIVersion(), want.api_version);
    EXPECT_EQ(o.GetKind(), want.kind);
    EXPECT_EQ(o.GetName(), want.name);
    EXPECT_EQ(o.GetNamespace(), want.ns);
    EXPECT_EQ(o.GetAnnotation(kManagedAnnotation), "true");
    // The fields of Row are plain character pointers, so one side is made a std::string to compare
    // the characters; comparing two pointers would compare addresses.
    if (want.name == std::string("kvt-imagepull-secret")) {
      // This secret is the one object without the system label, and the check is stricter than
      // that: it may carry no label map at all.
      EXPECT_FALSE(o.json()["metadata"].contains("labels"));
    } else {
      EXPECT_EQ(o.GetLabel(kGatekeeperSystemLabel), "yes");
    }
    auto annotations = o.GetAnnotations();
    // The annotation common to all objects was checked above, so it is taken out of this local
    // copy. What remains is compared as a whole map, which means an extra annotation fails the
    // test just as a missing one does.
    annotations.erase(kManagedAnnotation);
    if (want.kind == std::string("CustomResourceDefinition")) {
      EXPECT_EQ(annotations, (kube::StringMap{{"controller-gen.kubebuilder.io/version", "v0.14.0"}}));
    } else if (want.kind == std::string("PodSecurityPolicy")) {
      EXPECT_EQ(annotations, (kube::StringMap{{"seccomp.security.alpha.kubernetes.io/allowedProfileNames", "*"}}));
    } else if (want.name == std::string("kvt-imagepull-secret")) {
      EXPECT_EQ(annotations, (kube::StringMap{{"secretgen.halden.io/image-pull-secret", ""}}));
    } else {
      EXPECT_TRUE(annotations.empty());
    }
  }
}

TEST(DecodeManifestsTest, CustomResourceDefinitions) {
  // The expected shape of one definition. `storage` names the single version that is stored, and
  // `status` says whether the versions have a status subresource; it applies to all versions of a
  // definition alike.
  struct Crd {
    const char* name;
    const char* group;
    const char* kind;
    const char* scope;
    const char* storage;
    std::vector<std::string> versions;  // in document order
    bool status;
  };
  const Crd cases[] = {
      {"assign.mutations.gatekeeper.sh", "mutations.gatekeeper.sh", "Assign", "Cluster", "v1",
       {"v1", "v1alpha1", "v1beta1"}, true},
      {"assignimage.mutations.gatekeeper.sh", "mutations.gatekeeper.sh", "AssignImage", "Cluster", "v1alpha1",
       {"v1alpha1"}, true},
      {"assignmetadata.mutations.gatekeeper.sh", "mutations.gatekeeper.sh", "AssignMetadata", "Cluster", "v1",
       {"v1", "v1alpha1", "v1beta1"}, true},
      {"configpodstatuses.status.gatekeeper.sh", "status.gatekeeper.sh", "ConfigPodStatus", "Namespaced", "v1beta1",
       {"v1beta1"}, false},
      {"configs.config.gatekeeper.sh", "config.gatekeeper.sh", "Config", "Namespaced", "v1alpha1", {"v1alpha1"}, true},
      {"constraintpodstatuses.status.gatekeeper.sh", "status.gatekeeper.sh", "ConstraintPodStatus", "Namespaced",
       "v1beta1", {"v1beta1"}, false},
      {"constrainttemplatepodstatuses.status.gatekeeper.sh", "status.gatekeeper.sh", "ConstraintTemplatePodStatus",
       "Namespaced", "v1beta1", {"v1beta1"}, false},
      {"constrainttemplates.templates.gatekeeper.sh", "templates.gatekeeper.sh", "ConstraintTemplate", "Cluster",
       "v1", {"v1", "v1alpha1", "v1beta1"}, true},
      {"expansiontemplate.expansion.gatekeeper.sh", "expansion.gatekeeper.sh", "ExpansionTemplate", "Cluster",
       "v1alpha1", {"v1alpha1", "v1beta1"}, true},
      {"expansiontemplatepodstatuses.status.gatekeeper.sh", "status.gatekeeper.sh", "ExpansionTemplatePodStatus",
       "Namespaced", "v1beta1", {"v1beta1"}, false},
      {"modifyset.mutations.gatekeeper.sh", "mutations.gatekeeper.sh", "ModifySet", "Cluster", "v1",
       {"v1", "v1alpha1", "v1beta1"}, true},
      {"mutatorpodstatuses.status.gatekeeper.sh", "status.gatekeeper.sh", "MutatorPodStatus", "Namespaced",
       "v1beta1", {"v1beta1"}, false},
      {"providers.externaldata.gatekeeper.sh", "externaldata.gatekeeper.sh", "Provider", "Cluster", "v1beta1",
       {"v1alpha1", "v1beta1"}, false},
      {"syncsets.syncset.gatekeeper.sh", "syncset.gatekeeper.sh", "SyncSet", "Cluster", "v1alpha1", {"v1alpha1"},
       false},
  };
  auto objs = Decoded();
  ASSERT_EQ(objs.size(), 30u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Crd& c = cases[i];
    // Skips the Namespace and the ResourceQuota that come first: case 0 is objs[2] and case 13 is
    // objs[15]. The name check that follows catches a shift in this alignment.
    const Json& crd = objs[2 + i].json();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crd["metadata"]["name"], c.name);
    const Json& spec = crd["spec"];
    EXPECT_EQ(spec["group"], c.group);
    EXPECT_EQ(spec["names"]["kind"], c.kind);
    EXPECT_EQ(spec["scope"], c.scope);
    EXPECT_EQ(spec["preserveUnknownFields"], false);
    std::vector<std::string> versions;
    for (const Json& v : spec["versions"]) {
      versions.push_back(v["name"]);
      EXPECT_EQ(v["served"], true) << v["name"];
      // Compares the flag with whether this is the expected storage version, so it must be true
      // for that one and false for the others. For the expansion template, v1alpha1 must have true
      // and v1beta1 false. Kubernetes accepts exactly one storage version in a definition.
      EXPECT_EQ(v["storage"], v["name"] == c.storage) << v["name"];
      // The outer key is tested first so that the inner lookup runs only when "subresources"
      // exists; the element is const, so a lookup cannot create it. Where `status` is false,
      // either key may be the absent one.
      EXPECT_EQ(v.contains("subresources") && v["subresources"].contains("status"), c.status) << v["name"];
      EXPECT_TRUE(v["schema"]["openAPIV3Schema"].is_object()) << v["name"];
    }
    // Compared after the loop and in order, so a missing, added or moved version is caught even
    // though the checks on each version passed.
    EXPECT_EQ(versions, c.versions);
  }
}

// Values at JSON pointers of the decoded objects, object numbers counted from 1.
TEST(DecodeManifestsTest, ObjectContent) {
  // This list of verbs and the fragments after it are JSON text that is spliced into the expected
  // values below. Both Deployments are compared with the same environment, security, probe and
  // resource fragments, so changing one of them in the YAML alone fails here until the table gives
  // it a value of its own.
  const std::string full = R"(["create","delete","get","list","patch","update","watch"])";
  // The last pieces use the delimiter j because the text contains a closing parenthesis followed
  // by a quote, in $(CONTAINER_NAME)", and that pair would end an ordinary raw string.
  const std::string pod_env =
      R"([{"name":"POD_NAMESPACE","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"metadata.namespace"}}},)"
      R"({"name":"POD_NAME","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}},)"
      R"({"name":"NAMESPACE","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"metadata.namespace"}}},)"
      R"({"name":"CONTAINER_NAME","value":"manager"},)"
      R"j({"name":"OTEL_RESOURCE_ATTRIBUTES","value":"k8s.pod.name=$(POD_NAME),k8s.namespace.name=$(NAMESPACE),)j"
      R"j(k8s.container.name=$(CONTAINER_NAME)"}])j";
  const std::string container_security =
      R"({"allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"]},"readOnlyRootFilesystem":true,)"
      R"("runAsGroup":999,"runAsNonRoot":true,"runAsUser":1000,"seccompProfile":{"type":"RuntimeDefault"}})";
  const std::string cert_volume =
      R"({"name":"cert","secret":{"defaultMode":420,"secretName":"gatekeeper-webhook-server-cert"}})";
  const std::string webhook_selector =
      R"({"matchExpressions":[{"key":"admission.gatekeeper.sh/ignore","operator":"DoesNotExist"},)"
      R"({"key":"kubernetes.io/metadata.name","operator":"NotIn","values":["gatekeeper-system"]}]})";
  const std::string service_ref =
      R"({"name":"gatekeeper-webhook-service","namespace":"gatekeeper-system","path":"%s"})";
  // Works on a copy, so the template keeps its placeholder for the next call. The two characters
  // "%s" give way to the path: svc("/v1/mutate") yields a reference whose "path" is "/v1/mutate".
  // The template must contain the placeholder, because replace throws when given the position of a
  // failed find.
  auto svc = [&](const char* path) {
    std::string s = service_ref;
    s.replace(s.find("%s"), 2, path);
    return s;
  };
  const std::string audit_labels =
      R"({"control-plane":"audit-controller","gatekeeper.sh/operation":"audit","gatekeeper.sh/system":"yes"})";
  // One string serves as the Service selector, the labels and selector of the controller
  // Deployment, the labels of its pods and the selector of the disruption budget. Kubernetes
  // connects these objects by label match alone, so they have to agree.
  const std::string manager_labels =
      R"({"control-plane":"controller-manager","gatekeeper.sh/operation":"webhook","gatekeeper.sh/system":"yes"})";
  const std::string managed_only = R"({"zarn.halden.io/managed":"true"})";
  const std::string probes_live = R"({"httpGet":{"path":"/healthz","port":9090}})";
  const std::string probes_ready = R"({"httpGet":{"path":"/readyz","port":9090}})";
  const std::string resources = R"({"limits":{"memory":"512Mi"},"requests":{"cpu":"100m","memory":"512Mi"}})";

  // `object` is a document number counted from 1, and `want` is parsed before the comparison, so
  // spacing and the order of keys in it do not matter, while the order of array elements does. A
  // std::string is needed because many values are put together from fragments at run time.
  struct Case {
    int object;
    const char* pointer;
    std::string want;  // JSON text
  };
  // Objects 3 to 16 are left out, being the definitions that the test before this one looks at. A
  // want of "null" states that nothing is there: for object 27, "null" at containers/1 shows that
  // the pod has no second container.
  const Case cases[] = {
      // 1 Namespace
      {1, "/metadata/labels",
       R"({"admission.gatekeeper.sh/ignore":"no-self-managing","control-plane":"controller-manager",)"
       R"("gatekeeper.sh/system":"yes","pod-security.kubernetes.io/audit":"restricted",)"
       R"("pod-security.kubernetes.io/audit-version":"latest","pod-security.kubernetes.io/enforce":"restricted",)"
       R"("pod-security.kubernetes.io/enforce-version":"v1.24","pod-security.kubernetes.io/warn":"restricted",)"
       R"("pod-security.kubernetes.io/warn-version":"latest"})"},
      // 2 ResourceQuota
      {2, "/spec",
       R"({"hard":{"pods":"100"},"scopeSelector":{"matchExpressions":[{"operator":"In","scopeName":"PriorityClass",)"
       R"("values":["system-cluster-critical"]}]}})"},
      // 17 ServiceAccount
      {17, "/imagePullSecrets", R"([{"name":"kvt-imagepull-secret"}])"},
      // 18 PodSecurityPolicy
      {18, "/spec",
       R"({"allowPrivilegeEscalation":false,"fsGroup":{"ranges":[{"max":65535,"min":1}],"rule":"MustRunAs"},)"
       R"("requiredDropCapabilities":["ALL"],"runAsUser":{"rule":"MustRunAsNonRoot"},"seLinux":{"rule":"RunAsAny"},)"
       R"("supplementalGroups":{"ranges":[{"max":65535,"min":1}],"rule":"MustRunAs"},)"
       R"("volumes":["configMap","projected","secret","downwardAPI","emptyDir"]})"},
      // 19 Role
      {19, "/rules",
       R"([{"apiGroups":[""],"resources":["events"],"verbs":["create","patch"]},)"
       R"({"apiGroups":[""],"resources":["secrets"],"verbs":)" + full + "}]"},
      // 20 ClusterRole: 17 rules
      {20, "/rules",
       R"([{"apiGroups":[""],"resources":["events"],"verbs":["create","patch"]},)"
       R"({"apiGroups":["*"],"resources":["*"],"verbs":["get","list","watch"]},)"
       R"({"apiGroups":["admissionregistration.k8s.io"],"resourceNames":["gatekeeper-mutating-webhook-configuration"],)"
       R"("resources":["mutatingwebhookconfigurations"],"verbs":["get","list","patch","update","watch"]},)"
       R"({"apiGroups":["admissionregistration.k8s.io"],)"
       R"("resources":["validatingadmissionpolicies","validatingadmissionpolicybindings"],"verbs":)" + full + "}," +
           R"({"apiGroups":["apiextensions.k8s.io"],"resources":["customresourcedefinitions"],"verbs":)" + full + "}," +
           R"({"apiGroups":["config.gatekeeper.sh"],"resources":["*"],"verbs":)" + full + "}," +
           R"({"apiGroups":["config.gatekeeper.sh"],"resources":["configs"],"verbs":)" + full + "}," +
           R"({"apiGroups":["config.gatekeeper.sh"],"resources":["configs/status"],"verbs":["get","patch","update"]},)" +
           R"({"apiGroups":["constraints.gatekeeper.sh"],"resources":["*"],"verbs":)" + full + "}," +
           R"({"apiGroups":["expansion.gatekeeper.sh"],"resources":["*"],"verbs":)" + full + "}," +
           R"({"apiGroups":["externaldata.gatekeeper.sh"],"resources":["providers"],"verbs":)" + full + "}," +
           R"({"apiGroups":["mutations.gatekeeper.sh"],"resources":["*"],"verbs":)" + full + "}," +
           R"({"apiGroups":["policy"],"resourceNames":["gatekeeper-admin"],"resources":["podsecuritypolicies"],)"
           R"("verbs":["use"]},)" +
           R"({"apiGroups":["status.gatekeeper.sh"],"resources":["*"],"verbs":)" + full + "}," +
           R"({"apiGroups":["templates.gatekeeper.sh"],"resources":["constrainttemplates"],"verbs":)" + full + "}," +
           R"({"apiGroups":["templates.gatekeeper.sh"],"resources":["constrainttemplates/status"],)"
           R"("verbs":["get","patch","update"]},)" +
           R"({"apiGroups":["admissionregistration.k8s.io"],)"
           R"("resourceNames":["gatekeeper-validating-webhook-configuration"],)"
           R"("resources":["validatingwebhookconfigurations"],"verbs":)" + full + "}]"},
      // 21, 22 bindings
      {21, "/roleRef", R"({"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"gatekeeper-manager-role"})"},
      {21, "/subjects", R"([{"kind":"ServiceAccount","name":"gatekeeper-admin","namespace":"gatekeeper-system"}])"},
      {22, "/roleRef",
       R"({"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"gatekeeper-manager-role"})"},
      {22, "/subjects", R"([{"kind":"ServiceAccount","name":"gatekeeper-admin","namespace":"gatekeeper-system"}])"},
      // 23, 24 secrets
      {23, "/type", "null"},
      {23, "/data", "null"},
      {24, "/type", R"("kubernetes.io/dockerconfigjson")"},
      {24, "/data", R"({".dockerconfigjson":"e30K"})"},  // base64 of "{}\n"
      // 25 Service
      {25, "/spec",
       R"({"ports":[{"name":"https-webhook-server","port":443,"targetPort":"webhook-server"}],"selector":)" +
           manager_labels + "}"},
      // 26 gatekeeper-audit
      {26, "/metadata/labels", audit_labels},
      {26, "/spec/selector", R"({"matchLabels":)" + audit_labels + "}"},
      {26, "/spec/replicas", "1"},
      {26, "/spec/template/metadata", R"({"annotations":)" + managed_only + R"(,"labels":)" + audit_labels + "}"},
      {26, "/spec/template/spec/affinity", "null"},
      {26, "/spec/template/spec/containers/0/name", R"("manager")"},
      {26, "/spec/template/spec/containers/0/command", R"(["/manager"])"},
      {26, "/spec/template/spec/containers/0/image", R"("openpolicyagent/gatekeeper:v3.19.1")"},
      {26, "/spec/template/spec/containers/0/imagePullPolicy", R"("Always")"},
      {26, "/spec/template/spec/containers/0/args",
       R"(["--operation=audit","--operation=status","--operation=mutation-status","--operation=generate",)"
       R"("--logtostderr","--disable-opa-builtin={http.send}","--disable-cert-rotation"])"},
      {26, "/spec/template/spec/containers/0/ports",
       R"([{"containerPort":8888,"name":"metrics","protocol":"TCP"},)"
       R"({"containerPort":9090,"name":"healthz","protocol":"TCP"}])"},
      {26, "/spec/template/spec/containers/0/env", pod_env},
      {26, "/spec/template/spec/containers/0/livenessProbe", probes_live},
      {26, "/spec/template/spec/containers/0/readinessProbe", probes_ready},
      {26, "/spec/template/spec/containers/0/resources", resources},
      {26, "/spec/template/spec/containers/0/securityContext", container_security},
      {26, "/spec/template/spec/containers/0/volumeMounts",
       R"([{"mountPath":"/certs","name":"cert","readOnly":true},{"mountPath":"/tmp/audit","name":"tmp-volume"}])"},
      {26, "/spec/template/spec/volumes", "[" + cert_volume + R"(,{"emptyDir":{},"name":"tmp-volume"}])"},
      {26, "/spec/template/spec/automountServiceAccountToken", "true"},
      {26, "/spec/template/spec/nodeSelector", R"({"kubernetes.io/os":"linux"})"},
      {26, "/spec/template/spec/priorityClassName", R"("system-cluster-critical")"},
      {26, "/spec/template/spec/serviceAccountName", R"("gatekeeper-admin")"},
      {26, "/spec/template/spec/terminationGracePeriodSeconds", "60"},
      // 27 gatekeeper-controller-manager
      {27, "/metadata/labels", manager_labels},
      {27, "/spec/selector", R"({"matchLabels":)" + manager_labels + "}"},
      {27, "/spec/replicas", "3"},
      {27, "/spec/template/metadata", R"({"annotations":)" + managed_only + R"(,"labels":)" + manager_labels + "}"},
      {27, "/spec/template/spec/affinity",
       R"({"podAntiAffinity":{"preferredDuringSchedulingIgnoredDuringExecution":[{"podAffinityTerm":)"
       R"({"labelSelector":{"matchExpressions":[{"key":"gatekeeper.sh/operation","operator":"In",)"
       R"("values":["webhook"]}]},"topologyKey":"kubernetes.io/hostname"},"weight":100}]}})"},
      {27, "/spec/template/spec/containers/0/name", R"("manager")"},
      {27, "/spec/template/spec/containers/0/command", R"(["/manager"])"},
      {27, "/spec/template/spec/containers/0/image", R"("openpolicyagent/gatekeeper:v3.19.1")"},
      {27, "/spec/template/spec/containers/0/imagePullPolicy", R"("Always")"},
      {27, "/spec/template/spec/containers/0/args",
       R"(["--port=8443","--logtostderr","--exempt-namespace=gatekeeper-system","--exempt-namespace=kube-system",)"
       R"("--exempt-namespace=halden-system-zarn","--operation=webhook","--operation=mutation-webhook",)"
       R"("--disable-opa-builtin={http.send}"])"},
      {27, "/spec/template/spec/containers/0/ports",
       R"([{"containerPort":8443,"name":"webhook-server","protocol":"TCP"},)"
       R"({"containerPort":8888,"name":"metrics","protocol":"TCP"},)"
       R"({"containerPort":9090,"name":"healthz","protocol":"TCP"}])"},
      {27, "/spec/template/spec/containers/0/env", pod_env},
      {27, "/spec/template/spec/containers/0/livenessProbe", probes_live},
      {27, "/spec/template/spec/containers/0/readinessProbe", probes_ready},
      {27, "/spec/template/spec/containers/0/resources", resources},
      {27, "/spec/template/spec/containers/0/securityContext", container_security},
      {27, "/spec/template/spec/containers/0/volumeMounts", R"([{"mountPath":"/certs","name":"cert","readOnly":true}])"},
      {27, "/spec/template/spec/volumes", "[" + cert_volume + "]"},
      {27, "/spec/template/spec/automountServiceAccountToken", "true"},
      {27, "/spec/template/spec/nodeSelector", R"({"kubernetes.io/os":"linux"})"},
      {27, "/spec/template/spec/priorityClassName", R"("system-cluster-critical")"},
      {27, "/spec/template/spec/serviceAccountName", R"("gatekeeper-admin")"},
      {27, "/spec/template/spec/terminationGracePeriodSeconds", "60"},
      {27, "/spec/template/spec/containers/1", "null"},
      // 28 PodDisruptionBudget
      {28, "/spec", R"({"minAvailable":1,"selector":{"matchLabels":)" + manager_labels + "}}"},
      // 29 mutating webhook configuration
      {29, "/webhooks",
       R"([{"admissionReviewVersions":["v1","v1beta1"],"clientConfig":{"service":)" + svc("/v1/mutate") +
           R"(},"failurePolicy":"Ignore","matchPolicy":"Exact","name":"mutation.gatekeeper.sh",)"
           R"("namespaceSelector":)" + webhook_selector +
           R"(,"rules":[{"apiGroups":["*"],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["*"]}],)"
           R"("sideEffects":"None","timeoutSeconds":1}])"},
      // 30 validating webhook configuration
      {30, "/webhooks",
       R"([{"admissionReviewVersions":["v1","v1beta1"],"clientConfig":{"service":)" + svc("/v1/admit") +
           R"(},"failurePolicy":"Ignore","matchPolicy":"Exact","name":"validation.gatekeeper.sh",)"
           R"("namespaceSelector":)" + webhook_selector +
           R"(,"rules":[{"apiGroups":["*"],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":)"
           R"(["*","pods/ephemeralcontainers","pods/exec","pods/log","pods/eviction","pods/portforward",)"
           R"("pods/proxy","pods/attach","pods/binding","deployments/scale","replicasets/scale",)"
           R"("statefulsets/scale","replicationcontrollers/scale","services/proxy","nodes/proxy",)"
           R"("services/status"]}],"sideEffects":"None","timeoutSeconds":10},)"
           R"({"admissionReviewVersions":["v1","v1beta1"],"clientConfig":{"service":)" + svc("/v1/admitlabel") +
           R"(},"failurePolicy":"Fail","matchPolicy":"Exact","name":"check-ignore-label.gatekeeper.sh",)"
           R"("namespaceSelector":{"matchExpressions":[{"key":"kubernetes.io/metadata.name","operator":"NotIn",)"
           R"("values":["gatekeeper-system","halden-system-vortane","halden-system-ostrava",)"
           R"("halden-system-kestrel"]}]},)"
           R"("rules":[{"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],)"
           R"("resources":["namespaces"]}],"sideEffects":"None","timeoutSeconds":3}])"},
  };
  auto objs = Decoded();
  // Guards the indexing in the loop, where object numbers go up to 30.
  ASSERT_EQ(objs.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "object " << c.object << " " << c.pointer);
    // Turns the document number into an index: object 26, gatekeeper-audit, is objs[25].
    const Json& doc = objs[c.object - 1].json();
    Json::json_pointer ptr(c.pointer);
    // A path that does not exist yields a null value instead of an error, which is what the "null"
    // rows compare with. An explicit null in the YAML would therefore satisfy such a row as well.
    Json got = doc.contains(ptr) ? doc.at(ptr) : Json();
    EXPECT_EQ(got, Json::parse(c.want)) << got.dump();
  }
}

// Shows that an object is dropped only when group, version and kind all match. The first two rows
// remove one object each; the next three differ from an existing object in a single part and must
// leave all 30 in place.
TEST(DecodeManifestsTest, Predicates) {
  struct Case {
    const char* name;
    GroupVersionKind exclude;
    size_t want_size;
    const char* missing;  // the kind/name left out, or ""
  };
  const Case cases[] = {
      {"pod security policy", {"policy", "v1beta1", "PodSecurityPolicy"}, 29, "PodSecurityPolicy/gatekeeper-admin"},
      {"validating webhook configuration", {"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"},
       29, "ValidatingWebhookConfiguration/gatekeeper-validating-webhook-configuration"},
      {"another version of the kind", {"policy", "v1", "PodSecurityPolicy"}, 30, ""},
      {"another group of the kind", {"", "v1beta1", "PodSecurityPolicy"}, 30, ""},
      {"a kind name of the group and version", {"policy", "v1beta1", "PodDisruptionBudget"}, 30, ""},
      {"an absent kind", {"", "v1", "ConfigMap"}, 30, ""},
  };
  auto all = Names(Decoded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objs = DecodeManifests({ExcludeGVKPredicate(c.exclude)});
    ASSERT_TRUE(objs.ok()) << objs.error().message();
    EXPECT_EQ(objs->size(), c.want_size);
    auto want = all;
    // The entry in `missing` has to be present in the full list, because erase needs the position
    // of a real element. Taking it out of the full list, rather than only counting, also proves
    // that the other objects are kept in their order.
    if (*c.missing) want.erase(std::find(want.begin(), want.end(), c.missing));
    EXPECT_EQ(Names(*objs), want);
    // FilterByPredicate gives the same list from the decoded set.
    EXPECT_EQ(Names(FilterByPredicate(Decoded(), ExcludeGVKPredicate(c.exclude))), want);
  }
}

// The predicates write to one shared log, which shows both the order of the questions and that all
// predicates are put to one object before the next object is reached.
TEST(DecodeManifestsTest, PredicatesAreAskedInOrderAndStopAtTheFirstRejection) {
  std::vector<std::string> asked;
  Predicate first = [&](const Object& o) {
    asked.push_back("first " + o.GetKind());
    return o.GetKind() != "Namespace";
  };
  Predicate second = [&](const Object& o) {
    asked.push_back("second " + o.GetKind());
    return true;
  };
  auto objs = DecodeManifests({first, second});
  ASSERT_TRUE(objs.ok());
  EXPECT_EQ(objs->size(), 29u);
  // Makes sure that the three entries read next exist.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "first Namespace");
  // There is no "second Namespace" before this entry: the first predicate rejected the Namespace,
  // so the second was not asked about it.
  EXPECT_EQ(asked[1], "first ResourceQuota");
  EXPECT_EQ(asked[2], "second ResourceQuota");
  // The first predicate sees all 30 objects and the second only the 29 that the first let through,
  // and 30 + 29 = 59.
  EXPECT_EQ(asked.size(), 59u);
}

TEST(DecodeManifestsTest, KeepsAnObjectWhoseKindCannotBeResolved) {
  Object no_kind(Json::parse(R"({"metadata":{"name":"x"}})"));
  EXPECT_TRUE(ExcludeGVKPredicate({"", "v1", "Secret"})(no_kind));
  // A missing kind is not the same as an empty triple. If the predicate treated a failed
  // resolution as three empty strings, this object would match and be dropped.
  EXPECT_TRUE(ExcludeGVKPredicate({"", "", ""})(no_kind));
}

// Each text must fail as a whole, with the cause behind the common prefix. In the last case the
// first document is valid, yet no partial list comes back.
TEST(DecodeManifestTextTest, Errors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"bad yaml", "apiVersion: v1\nkind: [\n", "decoding manifests: yaml: line 3: did not find expected node content"},
      {"duplicate key", "apiVersion: v1\nkind: A\nkind: B\n",
       "decoding manifests: yaml: line 3: key \"kind\" already set in map"},
      {"no kind", "apiVersion: v1\nmetadata:\n  name: x\n",
       "decoding manifests: Object 'Kind' is missing in '{\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"x\"}}'"},
      {"no apiVersion", "kind: Secret\n",
       "decoding manifests: Object 'apiVersion' is missing in '{\"kind\":\"Secret\"}'"},
      {"error in the second document", "apiVersion: v1\nkind: Secret\n---\nkind: {\n",
       "decoding manifests: yaml: line 5: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objs = DecodeManifestText(c.text);
    ASSERT_FALSE(objs.ok());
    EXPECT_EQ(objs.error().message(), c.want);
  }
}

TEST(DecodeManifestTextTest, JSONDocuments) {
  // The two documents are separated by a space alone, so JSON values may follow one another
  // without a "---" line. Neither has metadata, which is why the expected entries end in a slash.
  auto objs = DecodeManifestText(R"({"apiVersion":"v1","kind":"Secret"} {"apiVersion":"v1","kind":"ConfigMap"})");
  ASSERT_TRUE(objs.ok()) << objs.error().message();
  EXPECT_EQ(Names(*objs), (std::vector<std::string>{"Secret/", "ConfigMap/"}));
}

TEST(IndexByGVKTest, GroupsTheDecodedSet) {
  // The list has to be a named variable that outlives the index, because the index holds pointers
  // into it.
  auto objs = Decoded();
  auto index = IndexByGVK(objs);
  // The 30 objects fall into 15 triples: 14 definitions, 2 Deployments, 2 Secrets and 12 kinds
  // with one object each. This is checked before the lookups below, because operator[] on a map
  // adds an empty group for a key it does not find and would change the count.
  EXPECT_EQ(index.size(), 15u);
  struct Case {
    GroupVersionKind gvk;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"apps", "v1", "Deployment"}, {"gatekeeper-audit", "gatekeeper-controller-manager"}},
      {{"", "v1", "Secret"}, {"gatekeeper-webhook-server-cert", "kvt-imagepull-secret"}},
      {{"", "v1", "Namespace"}, {"gatekeeper-system"}},
      {{"policy", "v1beta1", "PodSecurityPolicy"}, {"gatekeeper-admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gvk.String());
    std::vector<std::string> names;
    for (const Object* o : index[c.gvk]) names.push_back(o->GetName());
    EXPECT_EQ(names, c.names);
  }
  const GroupVersionKind crd{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
  EXPECT_EQ(index[crd].size(), 14u);
  for (const auto& [gvk, list] : index) {
    // The three kinds with several objects were counted above. An empty group added by one of the
    // lookups would also fail here, since its size is 0.
    if (gvk.kind != "CustomResourceDefinition" && gvk.kind != "Deployment" && gvk.kind != "Secret") {
      EXPECT_EQ(list.size(), 1u) << gvk.String();
    }
  }
  // The index shares the objects with the list.
  const GroupVersionKind deployment{"apps", "v1", "Deployment"};
  // Entry 1 of the group is the second Deployment, which is objs[26] in the list. Reading the new
  // annotation back through the list shows that the index holds no copy.
  index[deployment][1]->SetAnnotation("x", "y");
  EXPECT_EQ(objs[26].GetAnnotation("x"), "y");
}

// The name ends in DeathTest so that GoogleTest runs it ahead of the ordinary tests, which keeps
// the child process apart from threads that those might start.
TEST(IndexByGVKDeathTest, AnObjectWithoutKindStopsTheProcess) {
  std::vector<Object> objs = {Object(Json::parse(R"({"apiVersion":"v1","metadata":{"name":"x"}})"))};
  // The call runs in a child process, so its exit does not end the test program. The pattern is
  // matched against what the child wrote to standard error, and the asterisk of the type name is
  // escaped because it is a regular expression. The object has an apiVersion but no kind, hence
  // the generic type name in the message.
  EXPECT_EXIT(IndexByGVK(objs), testing::ExitedWithCode(1),
              "unrecoverable error resolving gvk for type \\*unstructured.Unstructured: Object 'Kind' is missing in");
}

TEST(FatalDeathTest, LogsAndExitsWithStatusOne) {
  // The pattern ties three things together: the error's text replaces %v, the line is written as
  // JSON, and the logger name comes directly before the message.
  EXPECT_EXIT(Fatalf("loading manifests: %v", kube::Error::New("boom")), testing::ExitedWithCode(1),
              "\"logger\":\"fatal\",\"msg\":\"loading manifests: boom\"");
}

TEST(ByGVKTest, FirstMatchOrNothing) {
  auto objs = Decoded();
  // An object without a kind is put in front, so every lookup meets it first and must go past it
  // instead of stopping. The insertion comes before any lookup, because it moves the elements and
  // would invalidate pointers into the list.
  objs.insert(objs.begin(), Object(Json::parse(R"({"metadata":{"name":"no kind"}})")));
  struct Case {
    GroupVersionKind gvk;
    const char* want;  // name, or nullptr
  };
  // Two Deployments share the first triple, and the earlier one must be returned. The row of empty
  // strings finds nothing even though the object in front has no triple: being unresolvable does
  // not match an empty request.
  const Case cases[] = {
      {{"apps", "v1", "Deployment"}, "gatekeeper-audit"},
      {{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"},
       "gatekeeper-validating-webhook-configuration"},
      {{"", "v1", "ConfigMap"}, nullptr},
      {{"apps", "v1beta1", "Deployment"}, nullptr},
      {{"", "", ""}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gvk.String());
    const Object* got = ByGVK(objs, c.gvk.group, c.gvk.version, c.gvk.kind);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Stops the test before a null pointer is followed on the next line.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->GetName(), c.want);
    }
  }
}

TEST(TypeNameTest, Names) {
  // Only the version part of "apps/v1" enters the name; the group is left out.
  EXPECT_EQ(TypeName(Object(Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment"})"))), "*v1.Deployment");
  EXPECT_EQ(TypeName(Object()), "*unstructured.Unstructured");
}

}  // namespace
}  // namespace warden::assets
