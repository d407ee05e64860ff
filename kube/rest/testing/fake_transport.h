// FakeTransport: a Transport that answers from a script instead of the
// network, for tests that need exact bytes (truncated bodies, malformed
// watch streams, 429 and 401 sequences). It records every request.
//
// Thread-safe; a scripted stream may be closed from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kube/core/object.h"
#include "kube/rest/http.h"

namespace kube {

class FakeTransport : public Transport {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // A streamed answer: status and headers, then the body in the given chunks,
  // then the end (`end` empty: a clean end; else Read returns it). With
  // `block_at_end`, Read waits for Close instead of ending.
  struct StreamScript {
    int status = 200;
    Headers headers;
    std::vector<std::string> chunks;
    Error end;
    bool block_at_end = false;
  };

  // Queues an answer for Do (and for OpenStream when no stream is queued).
  void Push(Result<HttpResponse> answer);
  // Answers requests when nothing is queued. Without one, such requests fail
  // with a transport error "fake transport: no answer for <method> <path>".
  void SetHandler(Handler handler);
  // Queues an answer for OpenStream.
  void PushStream(StreamScript script);

  std::vector<HttpRequest> requests() const;

  Result<HttpResponse> Do(const HttpRequest& request) override;
  Result<std::unique_ptr<ResponseStream>> OpenStream(const HttpRequest& request) override;

 private:
  mutable std::mutex mu_;
  std::deque<Result<HttpResponse>> answers_;
  std::deque<StreamScript> streams_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

// An answer with a JSON body and Content-Type application/json.
HttpResponse JSONResponse(int status, const Json& body, Headers extra_headers = {});

}  // namespace kube
