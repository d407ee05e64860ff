/*
 * Runs one-port Services through ApplyCreateDefaults and checks that an absent, null, 0 or empty
 * targetPort takes the value of port, while a given number or name is kept.
 */
#include "tools/kubesim/defaults.h"

#include <string>

#include <gtest/gtest.h>

#include "tools/kubesim/resources.h"

namespace kubesim {
namespace {

// The group stays empty because that is the core group; the service defaults apply only when both
// group and resource match.
ResourceInfo Services() {
  ResourceInfo r;
  r.version = "v1";
  r.resource = "services";
  r.kind = "Service";
  return r;
}

TEST(ServiceDefaultsTest, TargetPortFollowsThePortWhenUnsetOrZero) {
  struct Case {
    const char* name;
    const char* port;  // the ports[0] entry as sent
    kube::Json want;   // its targetPort once defaulted
  };
  const Case cases[] = {
      {"absent", R"({"port":80})", 80},
      {"null", R"({"port":80,"targetPort":null})", 80},
      {"zero", R"({"port":80,"targetPort":0})", 80},
      {"empty name", R"({"port":80,"targetPort":""})", 80},
      {"a number", R"({"port":80,"targetPort":8080})", 8080},
      {"a name", R"({"port":80,"targetPort":"http"})", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the defaults are written into the object itself.
    kube::Json svc = {{"apiVersion", "v1"},
                      {"kind", "Service"},
                      {"metadata", {{"name", "svc"}, {"namespace", "ns"}}},
                      {"spec", {{"ports", kube::Json::array({kube::Json::parse(c.port)})}}}};
    ApplyCreateDefaults(Services(), svc, "192.0.2.10");
    EXPECT_EQ(svc["spec"]["ports"][0]["targetPort"], c.want);
    EXPECT_EQ(svc["spec"]["ports"][0]["protocol"], "TCP");
  }
}

}  // namespace
}  // namespace kubesim
