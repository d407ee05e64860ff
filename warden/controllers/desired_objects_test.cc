// Desired objects: the typed manifest set, cut to the cluster's version,
// tuned, hashed and owned.
#include "warden/controllers/desired_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/core/hash.h"
#include "warden/controllers/test_support.h"
#include "warden/platform.h"

namespace warden::controllers {
namespace {

using kube::Json;
using kube::Object;
using kube::OwnerReference;
using testsupport::TestScheme;

// The controller flag is set and blockOwnerDeletion is left unset, so the tests can see that an
// unset flag is omitted from the JSON.
const OwnerReference kOwner{"clusters.zarn.halden.io/v1alpha1", "Cluster", "c1", "uid-1", true, std::nullopt};

// Returns the first match by kind and name, ignoring the namespace. The pointer refers into `objs`
// and is valid only while that vector lives unchanged.
const Object* Find(const std::vector<Object>& objs, std::string_view kind, std::string_view name) {
  for (const Object& o : objs) {
    if (o.GetKind() == kind && o.GetName() == name) return &o;
  }
  return nullptr;
}

// Takes the config by reference, so the null-config case has to call buildResources directly.
kube::Result<std::vector<Object>> Build(std::string_view version, const dynamicconfig::Config& config,
                                        OwnerReference owner = kOwner) {
  return buildResources(TestScheme(), &config, version, owner);
}

TEST(VersionBandTest, ByteWiseComparisonWithV125) {
  struct Case {
    const char* version;
    bool older;
  };
  // "v1.2" is older because it is a proper prefix of "v1.25", while "v1.25" itself is not, the
  // comparison being strict. "v2.0.0" is already decided at its second byte.
  const Case cases[] = {
      {"v1.24.17", true}, {"v1.24.9", true}, {"v1.100.0", true}, {"v1.2", true},     {"", true},
      {"v1.25", false},   {"v1.25.0", false}, {"v1.31.1", false}, {"v1.9.0", false}, {"v2.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(isOlderThanK8s125(c.version), c.older);
  }
}

// Checks the whole list for both version bands: size, ownership, pod annotations and order.
TEST(BuildResourcesTest, VersionBands) {
  struct Case {
    const char* version;
    size_t want_objects;
    bool psp;
    size_t owned;  // objects carrying the owner reference
  };
  // The pod security policy is cluster-scoped, so leaving it out lowers both counts by one: 30
  // objects with 20 owned become 29 with 19, and the ten namespaced ones stay.
  const Case cases[] = {
      {"v1.24.17", 30, true, 20},
      {"v1.100.0", 30, true, 20},
      {"v1.25.0", 29, false, 19},
      {"v1.9.0", 29, false, 19},
      {"v1.31.1", 29, false, 19},
  };
  const auto config = dynamicconfig::DefaultConfig("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto objs = Build(c.version, config);
    ASSERT_TRUE(objs.ok()) << objs.error().message();
    EXPECT_EQ(objs->size(), c.want_objects);
    EXPECT_EQ(Find(*objs, "PodSecurityPolicy", "gatekeeper-admin") != nullptr, c.psp);
    // Uses the function under test to pick the band; VersionBandTest pins its answers separately,
    // and the literal counts above guard against a wrong one here.
    const bool older = isOlderThanK8s125(c.version);
    size_t owned = 0;
    for (const Object& o : *objs) {
      SCOPED_TRACE(o.GetKind() + "/" + o.GetName());
      auto refs = o.GetOwnerReferences();
      // The same condition that patchOwnerReferences uses to tell cluster-scoped objects from
      // namespaced ones.
      if (o.GetNamespace().empty()) {
        // Fatal on a mismatch, because the next lines index the first entry.
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0], kOwner);
        // controller set, blockOwnerDeletion absent
        EXPECT_EQ(o.json()["metadata"]["ownerReferences"][0].dump(),
                  R"({"apiVersion":"clusters.zarn.halden.io/v1alpha1","controller":true,"kind":"Cluster",)"
                  R"("name":"c1","uid":"uid-1"})");
        ++owned;
      } else {
        EXPECT_TRUE(refs.empty());
      }
      if (o.GetKind() == "Deployment") {
        const Json& pod_annotations = o.json()["spec"]["template"]["metadata"]["annotations"];
        if (older) {
          // The comparison is with the full map, which proves that the managed marker seen in the
          // other branch was replaced and not merely joined by the seccomp entry.
          EXPECT_EQ(pod_annotations, Json::parse(R"({"container.seccomp.security.alpha.kubernetes.io/manager":)"
                                                 R"("runtime/default"})"));
        } else {
          // From v1.25 on the pod template keeps the annotations of the manifest untouched.
          EXPECT_EQ(pod_annotations, Json::parse(R"({"zarn.halden.io/managed":"true"})"));
        }
      }
    }
    // The checks inside the loop pass for whatever mix of scopes appears; this total fixes how
    // many objects took the owned branch.
    EXPECT_EQ(owned, c.owned);
    // Manifest order, less the pod security policy from v1.25 on.
    auto manifest = getManifests(TestScheme());
    // Comparing "Kind/name" texts checks order and membership at once and gives a readable
    // failure, without comparing the tuned content.
    std::vector<std::string> want, got;
    for (const Object& o : manifest) {
      if (older || o.GetKind() != "PodSecurityPolicy") want.push_back(o.GetKind() + "/" + o.GetName());
    }
    for (const Object& o : *objs) got.push_back(o.GetKind() + "/" + o.GetName());
    EXPECT_EQ(got, want);
  }
}

TEST(BuildResourcesTest, NoOwnerAndNoConfig) {
  auto config = dynamicconfig::DefaultConfig("");
  // Only the apiVersion is empty; the other owner fields are filled in, to show that this one
  // field switches the owner off. The older version keeps the pod security policy in the check.
  auto objs = Build("v1.24.0", config, OwnerReference{"", "Cluster", "c1", "uid-1", true, true});
  ASSERT_TRUE(objs.ok());
  // The key itself must be absent; an empty list would fail too.
  for (const Object& o : *objs) EXPECT_FALSE(o.json()["metadata"].contains("ownerReferences")) << o.GetName();

  auto none = buildResources(TestScheme(), nullptr, "v1.27.3", kOwner);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "nil config");
}

// Gives the two deployments different settings, so that a value taken from the wrong half of the
// config shows up.
TEST(BuildResourcesTest, TunedDeployments) {
  auto config = dynamicconfig::DefaultConfig("registry.example/gk");
  config.ManagerCPULimit = kube::Quantity::Parse("1500m").value();
  config.ManagerMemLimit = kube::Quantity::Parse("1Gi").value();
  // Written as a fraction, and the memory request below as 1024Mi, to check that the output is
  // canonical: 0.25 becomes 250m and 1024Mi becomes 1Gi.
  config.ManagerCPUReq = kube::Quantity::Parse("0.25").value();
  config.ManagerMemReq = kube::Quantity::Parse("1024Mi").value();
  config.ManagerReplica = 5;
  config.AuditCPULimit = kube::Quantity();  // a zero quantity is written too
  config.AuditReplica = 2;
  auto objs = Build("v1.27.3", config);
  ASSERT_TRUE(objs.ok());
  struct Case {
    const char* name;
    std::string resources;
    int replicas;
  };
  // Audit values not set above, such as the 512Mi limit, are the defaults of the config.
  const Case cases[] = {
      {"gatekeeper-controller-manager",
       R"({"limits":{"cpu":"1500m","memory":"1Gi"},"requests":{"cpu":"250m","memory":"1Gi"}})", 5},
      {"gatekeeper-audit", R"({"limits":{"cpu":"0","memory":"512Mi"},"requests":{"cpu":"100m","memory":"256Mi"}})",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Object* d = Find(*objs, "Deployment", c.name);
    ASSERT_NE(d, nullptr);
    // Relies on "manager" being the first container in both manifests.
    const Json& container = d->json()["spec"]["template"]["spec"]["containers"][0];
    EXPECT_EQ(container["image"], config.Image);
    // Equality of the whole object also shows that no further limits or requests are present.
    EXPECT_EQ(container["resources"], Json::parse(c.resources));
    EXPECT_EQ(d->json()["spec"]["replicas"], c.replicas);
    // The digest is that of the deployment without the hash annotation.
    Object unhashed = *d;
    auto annotations = unhashed.GetAnnotations();
    // Must precede the indexing below, which would insert an empty entry for a missing key.
    ASSERT_TRUE(annotations.count(kHashAnnotation));
    const std::string hash = annotations[kHashAnnotation];
    annotations.erase(kHashAnnotation);
    // The managed marker remains in the map, so the annotations member has the same form as when
    // the digest was taken.
    unhashed.SetAnnotations(annotations);
    EXPECT_EQ(kube::HashObject(unhashed), hash);
    EXPECT_EQ(d->GetAnnotations().size(), 2u);  // the managed marker and the hash
  }
}

// Gives an empty string both when the deployment is absent and when it has no hash annotation.
std::string Hash(const std::vector<Object>& objs, const char* name) {
  const Object* d = Find(objs, "Deployment", name);
  return d ? d->GetAnnotation(kHashAnnotation).value_or("") : "";
}

// Compares each rebuilt hash with one baseline build for v1.27.3, showing which inputs reach which
// deployment.
TEST(BuildResourcesTest, HashesFollowTheContent) {
  const auto base = dynamicconfig::DefaultConfig("");
  auto first = Build("v1.27.3", base);
  ASSERT_TRUE(first.ok());
  struct Case {
    const char* name;
    std::function<void(dynamicconfig::Config&)> change;
    const char* version;
    // Whether the hash of that deployment is expected to differ from the baseline.
    bool manager_changes;
    bool audit_changes;
  };
  // The version text is not written into the deployments, so v1.31.1 gives the baseline hashes,
  // while v1.24.2 changes both through the seccomp annotation. Parsing "1" changes nothing because
  // its canonical text equals that of the default manager CPU limit.
  const Case cases[] = {
      {"nothing", [](dynamicconfig::Config&) {}, "v1.27.3", false, false},
      {"another patch release in the same band", [](dynamicconfig::Config&) {}, "v1.31.1", false, false},
      {"audit replicas", [](dynamicconfig::Config& c) { c.AuditReplica = 4; }, "v1.27.3", false, true},
      {"manager memory request", [](dynamicconfig::Config& c) { c.ManagerMemReq = kube::Quantity::Parse("1Gi").value(); },
       "v1.27.3", true, false},
      {"the same quantity in other words",
       [](dynamicconfig::Config& c) { c.ManagerCPULimit = kube::Quantity::Parse("1").value(); }, "v1.27.3", false,
       false},
      {"image", [](dynamicconfig::Config& c) { c.Image = "other"; }, "v1.27.3", true, true},
      {"version band", [](dynamicconfig::Config&) {}, "v1.24.2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes do not add up across cases.
    auto config = base;
    c.change(config);
    auto again = Build(c.version, config);
    ASSERT_TRUE(again.ok());
    // Compares "did it change" with the expected flag, so an unexpected change fails as well as a
    // missing one.
    EXPECT_EQ(Hash(*again, "gatekeeper-controller-manager") != Hash(*first, "gatekeeper-controller-manager"),
              c.manager_changes);
    EXPECT_EQ(Hash(*again, "gatekeeper-audit") != Hash(*first, "gatekeeper-audit"), c.audit_changes);
  }
}

// Calls patchDeployment on small hand-written documents to cover shapes that the embedded
// manifests do not have to contain.
TEST(PatchDeploymentTest, OnlyTheManagerContainerOfGatekeepersDeployments) {
  auto config = dynamicconfig::DefaultConfig("img");
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the hash annotation
    bool hashed;
  };
  // In the case without a manager container the 9 replicas survive but the hash is still added. In
  // the malformed case the spec [1] is replaced by {} and gains an empty template; no pod spec is
  // created, so the container loop never runs.
  const Case cases[] = {
      {"another deployment is left alone",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"other"},"spec":{"replicas":9}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"other"},"spec":{"replicas":9}})", false},
      {"no manager container: image, resources and replicas stay",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"gatekeeper-audit"},)"
       R"("spec":{"replicas":9,"template":{"spec":{"containers":[{"name":"sidecar","image":"x"}]}}}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"gatekeeper-audit"},)"
       R"("spec":{"replicas":9,"template":{"spec":{"containers":[{"name":"sidecar","image":"x"}]}}}})",
       true},
      {"other entries of the resource maps stay",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"gatekeeper-audit"},)"
       R"("spec":{"template":{"spec":{"containers":[{"name":"sidecar"},{"name":"manager",)"
       R"("resources":{"limits":{"ephemeral-storage":"1Gi"}}}]}}}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"gatekeeper-audit"},)"
       R"("spec":{"replicas":1,"template":{"spec":{"containers":[{"name":"sidecar"},{"name":"manager","image":"img@sha256:)" +
           std::string(dynamicconfig::DefaultGatekeeperDigest) +
           R"(","resources":{"limits":{"cpu":"1","ephemeral-storage":"1Gi","memory":"512Mi"},)"
           R"("requests":{"cpu":"100m","memory":"256Mi"}}}]}}}})",
       true},
      {"a malformed spec does not crash",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"gatekeeper-audit"},"spec":[1]})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"gatekeeper-audit"},"spec":{"template":{}}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object d = Object::Parse(c.in).value();
    // A version from v1.25 on keeps the seccomp annotation out of the expected documents.
    patchDeployment(d, config, "v1.27.3");
    auto hash = d.GetAnnotation(kHashAnnotation);
    EXPECT_EQ(hash.has_value(), c.hashed);
    if (hash) {
      auto annotations = d.GetAnnotations();
      annotations.erase(kHashAnnotation);
      d.SetAnnotations(annotations);
      // These inputs have no annotations of their own, so the member exists only because of the
      // hash. It has to go entirely for the document to equal the one that was hashed.
      if (annotations.empty()) d.json()["metadata"].erase("annotations");
      EXPECT_EQ(kube::HashObject(d), *hash);
    }
    // Runs for the unhashed case too, where it proves that the deployment was not touched at all.
    EXPECT_EQ(d.json(), Json::parse(c.want)) << d.json().dump();
  }
}

// Covers conversion success, both error texts and the empty slot for an object without a kind.
TEST(UnstructuredToTypedTest, Conversions) {
  const auto scheme = TestScheme();
  struct Case {
    const char* name;
    std::vector<std::string> in;
    // Empty means that the conversion must succeed.
    std::string want_err;
  };
  // The second object of the first case has no metadata, which is accepted; metadata of the wrong
  // type is not. In the unregistered case a valid object comes first, yet the whole call fails.
  const Case cases[] = {
      {"registered kinds", {R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"a"}})",
                            R"({"apiVersion":"apps/v1","kind":"Deployment"})"}, ""},
      {"an unregistered kind",
       {R"({"apiVersion":"v1","kind":"Secret"})", R"({"apiVersion":"x.io/v1","kind":"Foo"})"},
       "instantiating typed object (schema.GroupVersionKind{Group:\"x.io\", Version:\"v1\", Kind:\"Foo\"}): "
       "no kind \"Foo\" is registered for version \"x.io/v1\" in scheme \"policy-warden\""},
      {"metadata that is not an object", {R"({"apiVersion":"v1","kind":"Secret","metadata":"x"})"},
       "converting object (schema.GroupVersionKind{Group:\"\", Version:\"v1\", Kind:\"Secret\"}): "
       "metadata: expected an object, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Object> in;
    for (const auto& text : c.in) in.emplace_back(Json::parse(text));
    auto out = unstructuredToTyped(scheme, in);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->size(), in.size());
    // For registered kinds the typed object equals its input, so conversion neither adds nor drops
    // fields.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ((*out)[i], in[i]);
  }
  // No group, version or kind: an empty slot, and the next object follows.
  auto out = unstructuredToTyped(scheme, {Object(Json::parse(R"({"metadata":{"name":"x"}})")),
                                          Object(Json::parse(R"({"apiVersion":"v1","kind":"Secret"})"))});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  // The slot is a bare {}: even the name "x" of the input is not carried over.
  EXPECT_EQ((*out)[0].json(), Json::object());
  EXPECT_EQ((*out)[1].GetKind(), "Secret");
}

TEST(GetManifestsTest, ThirtyTypedObjects) {
  auto objs = getManifests(TestScheme());
  // Fatal, since front() and back() below need a non-empty vector.
  ASSERT_EQ(objs.size(), 30u);
  EXPECT_EQ(objs.front().GetKind(), "Namespace");
  EXPECT_EQ(objs.back().GetKind(), "ValidatingWebhookConfiguration");
}

TEST(GetManifestsDeathTest, AKindMissingFromTheSchemeStopsTheProcess) {
  // The process exit happens in a child that the death test starts. The empty scheme knows no
  // kinds, so the first manifest, a Namespace, already fails; the pattern is matched against the
  // child's error output.
  EXPECT_EXIT(getManifests(kube::Scheme()), ::testing::ExitedWithCode(1),
              "converting manifests: instantiating typed object \\(schema.GroupVersionKind\\{Group:.*"
              "Kind:.*Namespace.*no kind .*Namespace.* is registered");
}

TEST(OwnerReferenceTest, PatchAndCopy) {
  struct Case {
    const char* name;
    std::string in;
    // Null stands for a call without an owner; the pointers refer to the locals below or to
    // kOwner.
    const OwnerReference* ref;
    std::string want;  // JSON of the result
    std::string want_err;
  };
  const OwnerReference empty_api{"", "Cluster", "c1", "uid", std::nullopt, std::nullopt};
  // Has controller set to false, as opposed to unset: the expected JSON holds "controller":false,
  // so a false flag is written and only an unset one is left out.
  const OwnerReference both{"a/v1", "K", "n", "u", false, true};
  // The cluster-scoped case starts with an owner "x" that must be gone afterwards, showing
  // replacement instead of appending. With an array as metadata the call fails and the document
  // stays as it was.
  const Case cases[] = {
      {"no owner", R"({"kind":"Namespace","metadata":{"name":"a"}})", nullptr,
       R"({"kind":"Namespace","metadata":{"name":"a"}})", ""},
      {"an owner without apiVersion", R"({"kind":"Namespace","metadata":{"name":"a"}})", &empty_api,
       R"({"kind":"Namespace","metadata":{"name":"a"}})", ""},
      {"namespaced", R"({"kind":"Secret","metadata":{"name":"a","namespace":"n"}})", &kOwner,
       R"({"kind":"Secret","metadata":{"name":"a","namespace":"n"}})", ""},
      {"cluster-scoped: the list becomes exactly the owner",
       R"({"kind":"Namespace","metadata":{"name":"a","ownerReferences":[{"apiVersion":"x/v1","kind":"X","name":"x","uid":"x"}]}})",
       &both,
       R"({"kind":"Namespace","metadata":{"name":"a","ownerReferences":[{"apiVersion":"a/v1","blockOwnerDeletion":true,"controller":false,"kind":"K","name":"n","uid":"u"}]}})",
       ""},
      {"metadata not accessible", R"({"kind":"Namespace","metadata":[]})", &kOwner,
       R"({"kind":"Namespace","metadata":[]})", "object does not implement the Object interfaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object o(Json::parse(c.in));
    kube::Error err = patchOwnerReferences(o, c.ref);
    // A successful call has an empty message, so one comparison covers success and failure.
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(o.json(), Json::parse(c.want)) << o.json().dump();
  }

  Object dst(Json::parse(R"({"metadata":{"name":"a","resourceVersion":"1"}})"));
  EXPECT_TRUE(copyResourceVersion(dst, Object(Json::parse(R"({"metadata":{"resourceVersion":"42"}})"))).ok());
  EXPECT_EQ(dst.GetResourceVersion(), "42");
  // Here the source is the bad side; `dst` is still valid, which shows that the check is not
  // limited to the destination.
  EXPECT_EQ(copyResourceVersion(dst, Object(Json::parse(R"({"metadata":"x"})"))).message(),
            "object does not implement the Object interfaces");
}

}  // namespace
}  // namespace warden::controllers
