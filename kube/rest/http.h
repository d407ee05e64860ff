// The HTTP seam between the REST client and the network: requests, answers,
// streamed answers (watches), and the Transport interface that carries them.
//
// A Transport is shared by every thread of a client; implementations must
// allow concurrent Do and OpenStream calls. A ResponseStream belongs to one
// reader thread, except Close, which any thread may call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

// Header fields in the order sent or received; names keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without case), or nullopt.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

// A client certificate that replaces the transport's own for one request
// (exec plugins can hand out certificates).
struct ClientCertificate {
  std::string cert_pem;
  std::string key_pem;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // absolute path and query, relative to the server URL: "/api/v1/pods?limit=5"
  Headers headers;
  std::string body;
  std::shared_ptr<const ClientCertificate> client_certificate;  // null: the transport's own
  // For OpenStream: the request time-out covers the whole answer, as for Do
  // (a whole answer read as it arrives). Watches leave it off: they stay open
  // for minutes.
  bool whole_answer = false;
  // The request's only stop signal: once done, the transfer is abandoned at
  // once with an error that wraps context.Err(). The REST client joins the
  // caller's context with its own stop here (RestClientOptions::stop).
  Context context;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// The body of an answer, delivered as it arrives.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The HTTP status and headers (known before the stream is handed out).
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // Blocks until body bytes arrive and returns them (never empty), returns ""
  // at the end of the body or after Close, or an error of kind kTransport when
  // the connection fails or the body is cut short.
  virtual Result<std::string> Read() = 0;
  // Ends the stream; a Read blocked in another thread returns "". Safe from
  // any thread, any number of times, while the stream is alive.
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a request and reads the whole answer, whatever its status. Errors
  // (kind kTransport) only when no complete answer arrived.
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
  // Sends a request and returns once the status and headers have arrived; the
  // body follows through the stream. No overall time-out applies.
  virtual Result<std::unique_ptr<ResponseStream>> OpenStream(const HttpRequest& request) = 0;
};

}  // namespace kube
