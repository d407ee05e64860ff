// MetricsServer: the operator's optional HTTP endpoint for Prometheus.
//
//   GET /metrics  200, every metric of the process's registry
//                 (ctrl/metrics) in the text format, version 0.0.4
//   anything else 404
//
// Start-up opens it right after the manager is created and closes it once
// the manager has stopped.
#pragma once

#include <memory>
#include <string_view>

#include "kube/core/result.h"
#include "warden/http_endpoint.h"

namespace warden {

class MetricsServer {
 public:
  // Binds `address` (see http_endpoint.h) and serves until Stop. Errors:
  // "invalid metrics address \"<address>\": <reason>", "listening for
  // metrics on <address>: cannot bind".
  static kube::Result<std::unique_ptr<HttpEndpoint>> Start(std::string_view address);
};

}  // namespace warden
