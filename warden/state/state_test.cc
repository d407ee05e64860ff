/*
 * Checks String against a table of the six named states with their exact wording, plus the numbers
 * just outside their range, -1 and 6.
 */
#include "warden/state/state.h"

#include <gtest/gtest.h>

namespace warden::state {
namespace {

TEST(GatekeeperStateTest, Texts) {
  struct Case {
    GatekeeperState state;
    const char* text;
  } cases[] = {
      {Unknown, "gatekeeper state is unknown"},
      {GatekeeperDeleting, "deleting gatekeeper"},
      {GatekeeperDeleted, "deleted gatekeeper"},
      {GatekeeperInstalling, "installing or updating gatekeeper"},
      {WebhookEnabling, "gatekeeper deployment and service is ready, enabling gatekeeper admission webhook"},
      {WebhookEnabled, "enabled gatekeeper admission webhook, gatekeeper is ready"},
      {6, "6"},
      {-1, "-1"},
  };
  // EXPECT_EQ lets the loop continue after a mismatch, so the streamed state tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(String(c.state), c.text) << c.state;
}

}  // namespace
}  // namespace warden::state
