// A seam through which a program counts the REST client's requests, so that
// a metrics library stays out of the client: every attempt sent to the API
// server (each retry counts on its own) is reported once its answer's status
// is known, or once it failed without one. Until SetRequestMetrics is called
// nothing is reported.
//
// Thread-safe: Observe is called from every thread that sends requests and
// must be safe for that; SetRequestMetrics may be called at any time.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace kube {

class RequestMetrics {
 public:
  virtual ~RequestMetrics() = default;
  // `method` is the HTTP method ("GET"), `host` the server's "host:port",
  // `path` the request's path without its query ("/api/v1/namespaces"),
  // `code` the HTTP status or 0 when no answer arrived, `latency` the time
  // from sending to the status (for a watch: until it opened).
  virtual void Observe(std::string_view method, std::string_view host, std::string_view path, int code,
                       std::chrono::nanoseconds latency) = 0;
};

// Reports every request from now on to `metrics` (null: to nobody).
void SetRequestMetrics(std::shared_ptr<RequestMetrics> metrics);
// The current receiver, or null.
std::shared_ptr<RequestMetrics> GetRequestMetrics();

// The "host:port" of a server URL ("https://10.0.0.1:6443/prefix" gives
// "10.0.0.1:6443").
std::string_view HostOfURL(std::string_view url);

}  // namespace kube
