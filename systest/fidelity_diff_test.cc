// The comparison of the fidelity test: what normalisation takes out, how
// differences are named, and how known ones are found.
#include "systest/fidelity_diff.h"

#include <gtest/gtest.h>

namespace systest {
namespace {

using kube::Json;

// Each case gives an object and what must be left of it. In the first, the controller's
// managedFields entry goes entirely while that of "m" loses only its time. The Deployment loses
// its whole annotations map, since the revision was the only entry, but keeps generation 2; the
// webhook configuration loses its generation because its name starts with "gatekeeper-".
TEST(FidelityDiffTest, NormalizeTakesOutWhatEitherServerAssignsOnItsOwn) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"identity and times",
       R"({"kind":"ConfigMap","metadata":{"name":"a","uid":"u","resourceVersion":"7","creationTimestamp":"t",
           "managedFields":[{"manager":"m","operation":"Update","time":"t","fieldsV1":{"f:data":{}}},
                            {"manager":"kube-controller-manager","operation":"Update","time":"t"}]}})",
       R"({"kind":"ConfigMap","metadata":{"name":"a",
           "managedFields":[{"manager":"m","operation":"Update","fieldsV1":{"f:data":{}}}]}})"},
      {"allocated addresses", R"({"kind":"Service","metadata":{},"spec":{"clusterIP":"192.0.2.3","clusterIPs":["192.0.2.3"]}})",
       R"({"kind":"Service","metadata":{},"spec":{"clusterIP":"<allocated>","clusterIPs":["<allocated>"]}})"},
      {"a headless service keeps None", R"({"kind":"Service","metadata":{},"spec":{"clusterIP":"None"}})",
       R"({"kind":"Service","metadata":{},"spec":{"clusterIP":"None"}})"},
      {"a deployment's controller-written parts",
       R"({"kind":"Deployment","metadata":{"generation":2,"annotations":{"deployment.kubernetes.io/revision":"1"}},
           "status":{"replicas":1}})",
       R"({"kind":"Deployment","metadata":{"generation":2}})"},
      {"a Status's uid", R"({"kind":"Status","details":{"name":"a","uid":"u"}})",
       R"({"kind":"Status","details":{"name":"a"}})"},
      {"the stand-in's webhook writes",
       R"({"kind":"ValidatingWebhookConfiguration","metadata":{"name":"gatekeeper-v","generation":2},
           "webhooks":[{"name":"w","clientConfig":{"caBundle":"Y2E="}}]})",
       R"({"kind":"ValidatingWebhookConfiguration","metadata":{"name":"gatekeeper-v"},
           "webhooks":[{"name":"w","clientConfig":{}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = NormalizeObject(Json::parse(c.in));
    // Compares parsed values, so key order and the line breaks in the literals do not matter.
    EXPECT_EQ(got, Json::parse(c.want)) << got.dump();
  }
}

// The expected order follows from Walk visiting keys sorted at each level: "list", "only" and "x"
// under "a", then "extra". The equal "same" yields nothing.
TEST(FidelityDiffTest, CompareNamesEachDifferenceByItsPath) {
  const Json kubesim = Json::parse(R"({"a":{"x":1,"list":[1,2],"only":{"big":true}},"same":"s"})");
  const Json real = Json::parse(R"({"a":{"x":2,"list":[1]},"same":"s","extra":"e"})");
  const std::vector<Difference> diffs = Compare(kubesim, real);
  // Fatal, because the checks below index up to diffs[3].
  ASSERT_EQ(diffs.size(), 4u);
  EXPECT_EQ(diffs[0].path, "a.list[1]");
  EXPECT_EQ(diffs[0].real, "<absent>");
  EXPECT_EQ(diffs[1].path, "a.only");
  // The object missing from the real side is reported whole, at "a.only", with no separate entry
  // for "a.only.big".
  EXPECT_EQ(diffs[1].kubesim, R"({"big":true})");
  EXPECT_EQ(diffs[2].path, "a.x");
  EXPECT_EQ(diffs[3].path, "extra");
  EXPECT_EQ(diffs[3].kubesim, "<absent>");
  EXPECT_TRUE(Compare(real, real).empty());
}

// The pattern needs "x/" at the very start of the path and ".status." somewhere after it. The path
// beginning "y/x/" contains a matching part but must still be refused, since only a match of the
// whole path counts.
TEST(FidelityDiffTest, KnownDifferencesMatchWholePaths) {
  const std::vector<KnownDifference> known = {{R"(x/.*\.status\..*)", "why"}};
  ASSERT_NE(FindKnown(known, "x/CRD a.body.status.kind"), nullptr);
  EXPECT_EQ(FindKnown(known, "x/CRD a.body.status.kind")->reason, "why");
  EXPECT_EQ(FindKnown(known, "y/x/CRD a.body.status.kind"), nullptr);
  // "x/a.status.k" matches the pattern and takes its reason; "z" matches nothing, yet still gets a
  // row, so unexplained differences stay visible.
  const std::string table = DifferenceTable({{"x/a.status.k", "1", "2"}, {"z", "1", "2"}}, known);
  EXPECT_NE(table.find("| x/a.status.k | 1 | 2 | why |"), std::string::npos) << table;
  EXPECT_NE(table.find("| z | 1 | 2 | UNEXPLAINED |"), std::string::npos) << table;
}

}  // namespace
}  // namespace systest
