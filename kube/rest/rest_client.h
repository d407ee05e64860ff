// RestClient: sends requests to the API server through a Transport, adding
// what every request needs (credentials, Accept and Content-Type headers),
// waiting for the client-side rate limiter, and turning answers into values:
// a 2xx answer is returned, anything else becomes an error carrying the API's
// Status (see status_decoder.h), and a failure on the wire an error of kind
// kTransport.
//
// Retries, only where they are safe: a 429 answer with a Retry-After header
// is sent again after that many seconds, at most 10 times; a 401 answer makes
// the credential provider read its source again and is sent again once.
// Waits for the rate limiter longer than 50 ms are logged at most once every
// 10 seconds, as an info record of the client library's logger
// (client_log.h): "Waited due to client-side throttling, not priority and
// fairness" with the wait ("waited", as "1.5s") and the request ("request",
// as "GET:/api/v1/..."; the path and query, never credentials).
//
// Thread-safe: one RestClient serves all threads of a program.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kube/config/credentials.h"
#include "kube/config/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/rest/api_path.h"
#include "kube/rest/http.h"
#include "kube/rest/rate_limiter.h"
#include "kube/rest/status_decoder.h"

namespace kube {

struct RestRequest {
  std::string method = "GET";
  std::string path;          // API path without query: "/api/v1/namespaces/a/pods"
  Query query;
  std::string body;
  std::string content_type;  // "" means application/json when a body is sent
  RequestInfo info;          // resource and name, for errors the server gives no Status for
  bool whole_answer = false; // Stream: a whole answer read as it arrives, under the request time-out
  // The caller's context: once it is done, the request stops waiting for the
  // rate limiter or a retry, and a transfer in flight (a stream's included)
  // is abandoned; the error wraps ctx.Err(). Joined with the client's stop,
  // it is the only signal that ends a request.
  Context context;
};

struct RestClientOptions {
  int max_retries = 10;  // of 429 answers
  std::chrono::milliseconds throttle_log_threshold{50};
  std::chrono::seconds throttle_log_interval{10};
  // Pause before a retry, ended early when the context is done (then
  // false); a seam for tests.
  std::function<bool(const Context&, std::chrono::seconds)> sleep;
  // The server's "host:port", as request metrics name it (request_metrics.h).
  std::string host;
  // The client's own stop, for a program that is stopping: once it is done,
  // requests in flight (streams included) are abandoned at once, as by their
  // own context, and new ones fail at once; the error is of kind kTransport
  // and ends in "request canceled". Background: never.
  Context stop;
};

class RestClient {
 public:
  // `credentials` and `limiter` may be null (no credentials, no limit).
  RestClient(std::shared_ptr<Transport> transport, std::shared_ptr<CredentialProvider> credentials,
             std::shared_ptr<RateLimiter> limiter, RestClientOptions options = {});

  // A client on a CurlTransport with the configuration's credentials and rate
  // limits, stopped by `stop` (see RestClientOptions).
  static Result<std::shared_ptr<RestClient>> New(const RestConfig& config, Context stop = Context());

  // Sends the request and returns a 2xx answer; any other answer is an error.
  Result<HttpResponse> Do(const RestRequest& request);
  // Do, then decodes the body as JSON (an empty body gives null). A body that
  // does not parse is an error of kind kDecode.
  Result<Json> DoJSON(const RestRequest& request);
  // Opens a streamed answer (a watch, or with `whole_answer` a large answer
  // decoded as it arrives); the same retries and errors as Do apply to the
  // opening. The stream is returned only for a 2xx status.
  Result<std::unique_ptr<ResponseStream>> Stream(const RestRequest& request);

  Transport& transport() { return *transport_; }

  // When the API server last answered a request of this client with a status
  // that shows it serving (anything but 5xx and 429); the epoch before that.
  std::chrono::steady_clock::time_point LastServedAnswer() const;

 private:
  struct Answer {
    HttpResponse response;  // status and headers; body when not streaming or not 2xx
    std::unique_ptr<ResponseStream> stream;
  };
  class StoppableStream;
  Result<Answer> Execute(const RestRequest& request, bool streaming);
  // The request on the wire, under `ctx` (the request's context joined with
  // the client's stop).
  Result<HttpRequest> Build(const RestRequest& request, const Context& ctx, Credentials* used);
  void Throttled(std::chrono::nanoseconds waited, const RestRequest& request);
  // The error of a request that the client's stop or its own context has
  // ended: "GET \"/api/...\": request canceled" (kind kTransport) once the
  // client has stopped, else the context's ("...: context canceled", wrapping
  // ctx.Err()); empty while neither is done.
  Error Abandoned(const RestRequest& request) const;
  // What a failure on the wire (`err`) of `request` is: the stop's error when
  // the client's stop, not the request's own context, ended it; else `err`.
  Error Failed(const RestRequest& request, Error err) const;
  // Reports one attempt (status 0: no answer) to the request metrics and
  // remembers a serving answer.
  void Answered(const RestRequest& request, int status, std::chrono::steady_clock::time_point sent);

  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<CredentialProvider> credentials_;
  const std::shared_ptr<RateLimiter> limiter_;
  const RestClientOptions options_;

  std::mutex mu_;
  std::shared_ptr<const ClientCertificate> exec_certificate_;
  std::chrono::steady_clock::time_point last_throttle_log_{};
  std::atomic<std::chrono::steady_clock::rep> last_served_answer_{0};
};

}  // namespace kube
