// The simulator's HTTP(S) listener on 127.0.0.1: turns HTTP requests into
// ApiRequests, authenticates them (the administrator's bearer token or a
// client certificate signed by the simulator's CA, both all-powerful; or a
// registered token of an identity whose requests RBAC authorises), and
// writes the answers back, streaming watch responses as chunked bodies.
//
// Start and Stop are called from one controlling thread; requests are
// served by worker threads, one per open connection, started as connections
// arrive (see ServingPool), so open watches never hold up other requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kube/core/error.h"
#include "tools/kubesim/api_server.h"
#include "tools/kubesim/rbac.h"

namespace kubesim {

struct HttpOptions {
  int port = 0;  // 0: any free port
  bool tls = false;
  std::string server_cert_pem;  // with tls
  std::string server_key_pem;
  std::string client_ca_pem;  // with tls: client certificates signed by it authenticate
  std::string token;          // non-empty: this bearer token authenticates, all-powerful
  // Bearer tokens of RBAC-checked identities (may be null). Once any is
  // registered, an unknown bearer token no longer passes as anonymous.
  std::shared_ptr<const TokenRegistry> tokens;
  size_t threads = 2048;  // at most this many connections served at once
  // How long each API request waits before it is handled (0: none).
  std::chrono::microseconds latency{0};
  // Receives one line per request ("GET /api/v1/namespaces 200"); never
  // bodies, headers or credentials.
  std::function<void(const std::string&)> request_log;
};

// Answers requests that are not API requests (the simulator's own control
// endpoints); nullopt passes the request on to the API server.
using ExtraHandler = std::function<std::optional<ApiResponse>(const ApiRequest&)>;

class HttpFrontend {
 public:
  HttpFrontend(ApiServer& api, ExtraHandler extra, HttpOptions options);
  ~HttpFrontend();
  HttpFrontend(const HttpFrontend&) = delete;
  HttpFrontend& operator=(const HttpFrontend&) = delete;

  // Binds 127.0.0.1 on the configured port and starts serving. Errors: the
  // port cannot be bound, or the TLS material does not load.
  kube::Error Start();
  // The bound port (after Start).
  int port() const { return port_; }
  // Stops accepting and waits until the serving threads are done. Open
  // watches must have been told to end first (they block their threads).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kubesim
