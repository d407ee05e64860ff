// The operator's own metrics, beside the runtime's (ctrl/metrics), in the
// same registry:
//
//   policy_warden_gatekeeper_state{state}  gauge: 1 for the state the
//       Gatekeeper controller is in, named as its constant ("Unknown",
//       "GatekeeperInstalling", "WebhookEnabled", ...), 0 for the others
//   policy_warden_webhook_rules  gauge: the admission rules of the webhook
//       configuration this operator keeps in force; 0 when none is
//   policy_warden_last_successful_reconcile_timestamp_seconds  gauge: Unix
//       time of the Gatekeeper controller's last reconcile without error
//
// Thread-safe.
#pragma once

#include <cstddef>

#include "warden/state/state.h"

namespace warden::controllers {

void RecordGatekeeperState(state::GatekeeperState state);
void RecordWebhookRules(size_t rules);
void RecordSuccessfulReconcile();

}  // namespace warden::controllers
