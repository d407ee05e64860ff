/*
 * Maps a state number to fixed text through a switch in which each case returns directly.
 */
#include "warden/state/state.h"

namespace warden::state {

std::string String(GatekeeperState state) {
  switch (state) {
    case Unknown:
      return "gatekeeper state is unknown";
    case GatekeeperDeleting:
      return "deleting gatekeeper";
    case GatekeeperDeleted:
      return "deleted gatekeeper";
    case GatekeeperInstalling:
      return "installing or updating gatekeeper";
    case WebhookEnabling:
      return "gatekeeper deployment and service is ready, enabling gatekeeper admission webhook";
    case WebhookEnabled:
      return "enabled gatekeeper admission webhook, gatekeeper is ready";
  }
  // GatekeeperState is a plain int32_t, so numbers matching no case can arrive; 6 falls past the
  // switch and gives "6".
  return std::to_string(state);
}

}  // namespace warden::state
