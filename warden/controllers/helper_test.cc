// The log records of create-or-update.
#include "warden/controllers/helper.h"

#include <string>

#include <gtest/gtest.h>

#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using kube::Json;
using kube::Object;
using testsupport::CapturedLog;

// Pins the records printLog writes for create-or-update outcomes and the kind names kindNameForLog
// gives for them. Both tests walk a table of cases; the first gives each row its own captured log,
// the second an object with nothing set but its group, version and kind.
TEST(PrintLogTest, OneRecordPerOutcome) {
  struct Case {
    const char* name;
    OperationResult result;
    bool detected;
    kube::Error err;
    std::string want;
  };
  // The last three rows share kUnchanged, so the result alone does not pick the message: the
  // detected flag turns it into a skip with a reason in place of the status, and an error raises
  // the level but keeps the status.
  const Case cases[] = {
      {"created", OperationResult::kCreated, false, kube::Error(),
       R"({"level":"info","msg":"successful createOrUpdate","status":"created","name":"n","kind":"Secret","namespace":"gatekeeper-system"})"},
      {"updated", OperationResult::kUpdated, false, kube::Error(),
       R"({"level":"info","msg":"successful createOrUpdate","status":"updated","name":"n","kind":"Secret","namespace":"gatekeeper-system"})"},
      {"unchanged", OperationResult::kUnchanged, false, kube::Error(),
       R"({"level":"info","msg":"successful createOrUpdate","status":"unchanged","name":"n","kind":"Secret","namespace":"gatekeeper-system"})"},
      {"detected", OperationResult::kUnchanged, true, kube::Error(),
       R"({"level":"info","msg":"skipped createOrUpdate","reason":"resource already exists from prior installation of gatekeeper","name":"n","kind":"Secret","namespace":"gatekeeper-system"})"},
      {"error", OperationResult::kUnchanged, false, kube::Error::New("boom"),
       R"({"level":"error","msg":"failed to createOrUpdate","status":"unchanged","name":"n","kind":"Secret","namespace":"gatekeeper-system","error":"boom"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    printLog(log.log, c.result, c.detected, c.err, "n", "Secret", "gatekeeper-system");
    auto records = log.Records();
    // Stops the test here on a wrong count, since the lines below index element 0.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dump(), Json::parse(c.want).dump());
    // Keys in this order in the line itself.
    std::string line = log.sink->Lines()[0];
    // The closing quote in the search text keeps "name" from matching inside "namespace".
    EXPECT_LT(line.find("\"msg\""), line.find("\"name\""));
    EXPECT_LT(line.find("\"name\""), line.find("\"kind\""));
    EXPECT_LT(line.find("\"kind\""), line.find("\"namespace\""));
  }
}

TEST(PrintLogTest, KindNames) {
  struct Case {
    const char* api_version;
    const char* kind;
    const char* want;
  };
  // A v1 version leaves the kind bare, with or without a group; policy/v1beta1 puts "v1beta1." in
  // front, without the group.
  const Case cases[] = {
      {"apps/v1", "Deployment", "Deployment"},
      {"v1", "Namespace", "Namespace"},
      {"policy/v1", "PodDisruptionBudget", "PodDisruptionBudget"},
      {"policy/v1beta1", "PodSecurityPolicy", "v1beta1.PodSecurityPolicy"},
  };
  for (const Case& c : cases) {
    Object o;
    o.SetGroupVersionKind(kube::GroupVersionKind::From(c.api_version, c.kind));
    EXPECT_EQ(kindNameForLog(o), c.want);
  }
}

}  // namespace
}  // namespace warden::controllers
