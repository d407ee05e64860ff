// HealthProbeServer: the operator's optional HTTP endpoint for the kubelet's
// liveness and readiness probes.
//
//   GET /healthz  200 "ok" while `healthy` finds nothing wrong (or without
//                 it); 500 "unhealthy: <cause>" otherwise
//   GET /readyz   200 "ok" once `ready` answers true, 503 "not ready" before
//   anything else 404
//
// Start-up opens it right after the manager is created, so that /healthz
// answers while the caches sync, and closes it once the manager has
// stopped; /readyz turns to 200 when the manager has synced its caches and
// started its controllers; /healthz asks the manager's liveness
// (ctrl/healthz/liveness.h).
//
// Thread-safe: requests are served on the server's own threads; `ready` and
// `healthy` are called from them and must be safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kube/core/result.h"
#include "warden/http_endpoint.h"

namespace warden {

using ProbeAddress = BindAddress;

// True when `address` switches the endpoint off: "" or "0".
inline bool ProbesDisabled(std::string_view address) { return EndpointDisabled(address); }

// Parses `address` (see http_endpoint.h). Error: "invalid health probe
// address \"<address>\": <reason>".
inline kube::Result<ProbeAddress> ParseProbeAddress(std::string_view address) {
  return ParseBindAddress(address, "health probe");
}

class HealthProbeServer {
 public:
  // Binds `address` and serves until Stop. Errors: the address's
  // (ParseProbeAddress), "listening for health probes on <address>: cannot
  // bind" when the address cannot be bound (taken, or not local).
  static kube::Result<std::unique_ptr<HttpEndpoint>> Start(std::string_view address, std::function<bool()> ready,
                                                           std::function<kube::Error()> healthy = nullptr);
};

}  // namespace warden
