// HealthProbeServer: the operator's optional HTTP endpoint for the kubelet's
// liveness and readiness probes.
//
//   GET /healthz  200 "ok" as long as the process serves at all
//   GET /readyz   200 "ok" once `ready` answers true, 503 "not ready" before
//   anything else 404
//
// Start-up opens it right after the manager is created, so that /healthz
// answers while the caches sync, and closes it once the manager has
// stopped; /readyz turns to 200 when the manager has synced its caches and
// started its controllers.
//
// Thread-safe: requests are served on the server's own threads; `ready` is
// called from them and must be safe to call from any thread. Stop (or the
// destructor) may be called from any thread but one of the server's.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kube/core/result.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace warden {

// The probe address of the command line: "host:port", ":port" (every
// interface), "[v6-host]:port"; port 0 picks a free one.
struct ProbeAddress {
  std::string host;  // "0.0.0.0" for ":port"
  int port = 0;
};

// True when `address` switches the endpoint off: "" or "0".
bool ProbesDisabled(std::string_view address);

// Parses `address`. Error: "invalid health probe address \"<address>\":
// <reason>" for a missing or malformed port or an empty bracketed host.
kube::Result<ProbeAddress> ParseProbeAddress(std::string_view address);

class HealthProbeServer {
 public:
  // Binds `address` and serves on a thread of its own until Stop. Errors:
  // the address's (ParseProbeAddress), "listening for health probes on
  // <address>: cannot bind" when the address cannot be bound (taken, or
  // not local).
  static kube::Result<std::unique_ptr<HealthProbeServer>> Start(std::string_view address,
                                                                std::function<bool()> ready);
  // Stops serving.
  ~HealthProbeServer();
  HealthProbeServer(const HealthProbeServer&) = delete;
  HealthProbeServer& operator=(const HealthProbeServer&) = delete;

  // Closes the listener and waits for the serving thread; requests in
  // progress finish. Later calls do nothing.
  void Stop();

  // The bound port (the chosen one for port 0).
  int port() const { return port_; }
  // "host:port" as bound.
  std::string Address() const;

 private:
  HealthProbeServer() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the serving thread has returned
  std::string host_;
  int port_ = 0;
};

}  // namespace warden
