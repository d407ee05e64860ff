// CurlTransport: the Transport on libcurl, HTTP/1.1 over TCP or TLS.
//
// Connections are kept alive and reused: idle easy handles (each with its own
// small connection cache) wait in a last-in-first-out pool, so a burst of
// sequential requests from one thread runs over one connection; concurrent
// requests take further handles and connections. DNS answers and TLS sessions
// are shared between the handles. Every connection uses TCP keep-alive (first
// probe after 30 s idle, then every 15 s, given up after 4 unanswered probes),
// so a watch on a dead connection fails within about 90 s although watches
// have no overall time-out.
//
// TLS: the peer is verified against the configured CA (only it, when given;
// else the system's trust store) unless insecure_skip_tls_verify is set;
// certificates and keys come from memory, never from files. A connect attempt
// gives up after 30 s; a non-watch request after 90 s in total by default,
// longer than the API server's own 60-second limit, so its time-out answer
// arrives first.
//
// Thread-safe: Do and OpenStream may be called from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kube/config/rest_config.h"
#include "kube/rest/http.h"

namespace kube {

struct CurlTransportOptions {
  std::string base_url;  // "https://host:port[/prefix]", no trailing slash
  std::string ca_pem;
  bool insecure_skip_tls_verify = false;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string user_agent;  // "" for DefaultUserAgent()
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(90);
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{15};
  int keepalive_probes = 4;
  size_t max_idle_handles = 16;
};

class CurlTransport : public Transport {
 public:
  // Checks the URL and the PEM data (so a bad certificate fails here, with a
  // clear text, rather than at the first request).
  static Result<std::shared_ptr<CurlTransport>> New(CurlTransportOptions options);
  // The options a RestConfig asks for (its timeout, when set, replaces the
  // request time-out).
  static Result<std::shared_ptr<CurlTransport>> FromConfig(const RestConfig& config);

  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request) override;
  Result<std::unique_ptr<ResponseStream>> OpenStream(const HttpRequest& request) override;

  // Closes the connections no request is using (they would be reused
  // otherwise); the next request opens a new one.
  void CloseIdleConnections();

  // TCP connections opened so far, by finished requests and closed streams.
  int64_t connections_opened() const { return connections_opened_.load(); }

  struct Shared;  // libcurl share handle and its locks
  struct Handle;  // an easy handle and the multi handle that runs it

 private:
  explicit CurlTransport(CurlTransportOptions options);
  // A handle from the pool, or a new one; null when out of memory.
  std::unique_ptr<Handle> Acquire();
  // Gives a handle back with its connection (closed when the pool is full).
  void Release(std::unique_ptr<Handle> handle);

  const CurlTransportOptions options_;
  std::unique_ptr<Shared> shared_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  std::atomic<int64_t> connections_opened_{0};

  friend class CurlStream;
};

}  // namespace kube
