// Gatekeeper's readiness as the install flow and the status step test it:
// its controller-manager deployment available, its webhook service's
// endpoints holding a ready address.
//
// Runs synchronously on the calling thread; keeps no state.
#pragma once

#include <string_view>

#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/result.h"

namespace warden::controllers {

// Whether the Deployment's first "Available" condition is "True"; a missing
// Deployment is not ready, a failed read the error.
kube::Result<bool> isDeploymentReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                     std::string_view name);

// Whether some subset of the Endpoints object has a ready address; a missing
// object is not ready, a failed read the error.
kube::Result<bool> isEndpointReady(const ctrl::Context& ctx, kube::Client& client, std::string_view ns,
                                   std::string_view name);

}  // namespace warden::controllers
