// The state record of the install flow.
#include "warden/controllers/gatekeeper_controller.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "warden/controllers/test_support.h"

namespace warden::controllers {
namespace {

using testsupport::CapturedLog;

// Drives one reconciler through five state updates and compares the captured log, as serialized
// JSON, with four expected records. The updates share the reconciler's stored state, so their
// order decides which ones log.
TEST(UpdateGkStateTest, LogsOnlyChanges) {
  CapturedLog log;
  GatekeeperReconciler r;
  r.Log = log.log;
  r.updateGkState(state::GatekeeperInstalling, "opa policies found");
  // Repeats the previous state and reason, so it must add no record: five calls, four lines.
  r.updateGkState(state::GatekeeperInstalling, "opa policies found");
  r.updateGkState(state::WebhookEnabling, "deployments and service are ready");
  r.updateGkState(state::Unknown, "x");
  // 42 has no descriptive text, so the record carries the number as the string "42", and State
  // must still hold it.
  r.updateGkState(42, "y");
  EXPECT_EQ(r.State, 42);
  std::vector<std::string> got;
  // Whole records are compared as text, so a changed key, wording or order fails the test.
  for (const kube::Json& rec : log.Records()) got.push_back(rec.dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"level":"info","msg":"update gatekeeper state","reason":"opa policies found","state":"installing or updating gatekeeper"})",
                     R"({"level":"info","msg":"update gatekeeper state","reason":"deployments and service are ready","state":"gatekeeper deployment and service is ready, enabling gatekeeper admission webhook"})",
                     R"({"level":"info","msg":"update gatekeeper state","reason":"x","state":"gatekeeper state is unknown"})",
                     R"({"level":"info","msg":"update gatekeeper state","reason":"y","state":"42"})",
                 }));
}

}  // namespace
}  // namespace warden::controllers
