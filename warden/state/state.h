// The states the Gatekeeper controller moves through. A state is only
// recorded and logged; no decision reads it.
#pragma once

#include <cstdint>
#include <string>

namespace warden::state {

using GatekeeperState = int32_t;

inline constexpr GatekeeperState Unknown = 0;
inline constexpr GatekeeperState GatekeeperDeleting = 1;
inline constexpr GatekeeperState GatekeeperDeleted = 2;
inline constexpr GatekeeperState GatekeeperInstalling = 3;
inline constexpr GatekeeperState WebhookEnabling = 4;
inline constexpr GatekeeperState WebhookEnabled = 5;

// The state's text; a value outside the six prints as its decimal number.
std::string String(GatekeeperState state);

}  // namespace warden::state
