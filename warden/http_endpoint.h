// HttpEndpoint: a small HTTP server on an address of the command line, on a
// thread of its own, for what the kubelet and Prometheus ask of the
// operator (probes, metrics).
//
// Addresses: "host:port", ":port" (every interface), "[v6-host]:port"; port
// 0 picks a free one; "" and "0" mean "switched off" (EndpointDisabled).
//
// Thread-safe: requests are served on the server's own threads; the route
// handlers must allow that. Stop (or the destructor) may be called from any
// thread but one of the server's.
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

struct BindAddress {
  std::string host;  // "0.0.0.0" for ":port"
  int port = 0;
};

// True when `address` switches an endpoint off: "" or "0".
bool EndpointDisabled(std::string_view address);

// Parses `address`. Error: "invalid <purpose> address \"<address>\":
// <reason>" for a missing or malformed port or an empty bracketed host.
kube::Result<BindAddress> ParseBindAddress(std::string_view address, std::string_view purpose);

class HttpEndpoint {
 public:
  // Binds `address`, lets `routes` register the handlers, and serves until
  // Stop. Errors: the address's (ParseBindAddress with `purpose`, such as
  // "health probe"), "listening for <serving> on <address>: cannot bind"
  // when the address cannot be bound (taken, or not local).
  static kube::Result<std::unique_ptr<HttpEndpoint>> Start(std::string_view address, std::string_view purpose,
                                                           std::string_view serving,
                                                           const std::function<void(httplib::Server&)>& routes);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Closes the listener and waits for the serving thread; requests in
  // progress finish. Later calls do nothing.
  void Stop();

  // The bound port (the chosen one for port 0).
  int port() const { return port_; }
  // "host:port" as bound.
  std::string Address() const;

 private:
  HttpEndpoint() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the serving thread has returned
  std::string host_;
  int port_ = 0;
};

}  // namespace warden
