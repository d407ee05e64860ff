#include "kube/rest/rest_client.h"

#include <thread>

#include "kube/core/duration.h"
#include "kube/core/format.h"
#include "kube/rest/client_log.h"
#include "kube/rest/curl_transport.h"
#include "kube/rest/request_metrics.h"

namespace kube {
namespace {

// Largest error body read from a stream that failed to open.
constexpr size_t kMaxStreamErrorBody = 1 << 20;

bool Is2xx(int status) { return status >= 200 && status < 300; }

// "GET \"/api/v1/namespaces?limit=5\"": the request as errors name it.
std::string NameOf(const RestRequest& request) {
  return Format("%s %q", request.method, request.path + request.query.Encode());
}

// The error of every request once the client has stopped.
Error Stopped(const std::string& name) { return Error::New(name + ": request canceled", Error::Kind::kTransport); }

}  // namespace

// options_ is const, so the lambda in its initializer fills in a missing sleep function before the
// member is set. Execute can then call it without a null check.
RestClient::RestClient(std::shared_ptr<Transport> transport, std::shared_ptr<CredentialProvider> credentials,
                       std::shared_ptr<RateLimiter> limiter, RestClientOptions options)
    : transport_(std::move(transport)),
      credentials_(std::move(credentials)),
      limiter_(std::move(limiter)),
      options_([&] {
        // False means the context ended before the pause did, which makes Execute give up instead
        // of sending again.
        if (!options.sleep) options.sleep = [](const Context& ctx, std::chrono::seconds d) { return !ctx.WaitFor(d); };
        return std::move(options);
      }()) {}

Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& config, Context stop) {
  auto transport = CurlTransport::FromConfig(config);
  if (!transport.ok()) return transport.error();
  auto creds = NewCredentialProvider(config);
  if (!creds.ok()) return creds.error();
  auto limiter = std::make_shared<RateLimiter>(config.qps, config.burst);
  RestClientOptions options;
  options.host = std::string(HostOfURL(config.host));
  options.stop = std::move(stop);
  return std::make_shared<RestClient>(*transport, *creds, std::move(limiter), std::move(options));
}

Result<HttpRequest> RestClient::Build(const RestRequest& request, const Context& ctx, Credentials* used) {
  HttpRequest h;
  h.method = request.method;
  h.path = request.path + request.query.Encode();
  h.body = request.body;
  h.whole_answer = request.whole_answer;
  h.context = ctx;
  h.headers.emplace_back("Accept", "application/json");
  if (!request.body.empty() || !request.content_type.empty()) {
    h.headers.emplace_back("Content-Type",
                           request.content_type.empty() ? "application/json" : request.content_type);
  }
  if (credentials_) {
    auto creds = credentials_->Get();
    if (!creds.ok()) return Errorf("%s %s: %w", request.method, h.path, creds.error());
    *used = *creds;
    if (!creds->bearer_token.empty()) h.headers.emplace_back("Authorization", "Bearer " + creds->bearer_token);
    if (!creds->client_cert_pem.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!exec_certificate_ || exec_certificate_->cert_pem != creds->client_cert_pem ||
          exec_certificate_->key_pem != creds->client_key_pem) {
        exec_certificate_ =
            std::make_shared<const ClientCertificate>(ClientCertificate{creds->client_cert_pem, creds->client_key_pem});
      }
      h.client_certificate = exec_certificate_;
    }
  }
  return h;
}

void RestClient::Throttled(std::chrono::nanoseconds waited, const RestRequest& request) {
  if (waited < options_.throttle_log_threshold) return;
  auto now = std::chrono::steady_clock::now();
  {
    // Checking and updating the time under one lock lets a single thread log when several have
    // waited at once. The record itself is written after the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    // The zero time means that nothing has been logged yet, so the first long wait is logged
    // whatever the clock reads.
    if (last_throttle_log_ != std::chrono::steady_clock::time_point{} &&
        now - last_throttle_log_ < options_.throttle_log_interval) {
      return;
    }
    last_throttle_log_ = now;
  }
  ClientLogger().Info("Waited due to client-side throttling, not priority and fairness",
                      {{"waited", FormatDuration(waited)},
                       {"request", request.method + ":" + request.path + request.query.Encode()}});
}

void RestClient::Answered(const RestRequest& request, int status, std::chrono::steady_clock::time_point sent) {
  auto now = std::chrono::steady_clock::now();
  // A 404 or 401 counts, since the server did reply; status 0, which stands for no answer, does
  // not. The time is stored as a plain tick count so that it fits an atomic, and LastServedAnswer
  // turns it back into a time point.
  if (status != 0 && status < 500 && status != 429) last_served_answer_ = now.time_since_epoch().count();
  if (auto metrics = GetRequestMetrics()) {
    metrics->Observe(request.method, options_.host, request.path, status, now - sent);
  }
}

std::chrono::steady_clock::time_point RestClient::LastServedAnswer() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_served_answer_.load()));
}

Error RestClient::Abandoned(const RestRequest& request) const {
  if (options_.stop.Done()) return Stopped(NameOf(request));
  Error done = request.context.Err();
  if (!done) return Error();
  return Error::WithCause(NameOf(request) + ": " + done.message(), done);
}

Error RestClient::Failed(const RestRequest& request, Error err) const {
  if (options_.stop.Done() && !request.context.Done()) return Stopped(NameOf(request));
  return err;
}

// A stream that the client's stop ends as well: a failure after the stop
// reads as every request's does then.
class RestClient::StoppableStream : public ResponseStream {
 public:
  StoppableStream(std::unique_ptr<ResponseStream> stream, Context stop, const RestRequest& request)
      : stream_(std::move(stream)), stop_(std::move(stop)), own_(request.context), name_(NameOf(request)) {}

  int status() const override { return stream_->status(); }
  const Headers& headers() const override { return stream_->headers(); }
  Result<std::string> Read() override {
    Result<std::string> got = stream_->Read();
    if (!got.ok() && stop_.Done() && !own_.Done()) return Stopped(name_);
    return got;
  }
  void Close() override { stream_->Close(); }

 private:
  const std::unique_ptr<ResponseStream> stream_;
  const Context stop_;
  const Context own_;
  const std::string name_;
};

Result<RestClient::Answer> RestClient::Execute(const RestRequest& request, bool streaming) {
  // The one signal that ends the request wherever it waits (the rate
  // limiter, a retry's pause, the transfer): its own context or the client's
  // stop, whichever is done first.
  const Context ctx = Context::Joined(request.context, options_.stop);
  bool refreshed = false;
  int retries = 0;
  for (;;) {
    if (Error err = Abandoned(request)) return err;
    if (limiter_) {
      auto waited = limiter_->Wait(ctx);
      if (!waited.ok()) return Abandoned(request);
      Throttled(*waited, request);
      // The wait and the context's deadline may end together: the context
      // decides.
      if (Error err = Abandoned(request)) return err;
    }
    Credentials used;
    auto http = Build(request, ctx, &used);
    if (!http.ok()) return http.error();

    Answer answer;
    const auto sent = std::chrono::steady_clock::now();
    if (streaming) {
      auto stream = transport_->OpenStream(*http);
      Answered(request, stream.ok() ? (*stream)->status() : 0, sent);
      if (!stream.ok()) return Failed(request, stream.error());
      answer.response.status = (*stream)->status();
      answer.response.headers = (*stream)->headers();
      if (Is2xx(answer.response.status)) {
        answer.stream = std::make_unique<StoppableStream>(std::move(*stream), options_.stop, request);
        return answer;
      }
      // An error answer: its body is the Status.
      for (;;) {
        auto chunk = (*stream)->Read();
        if (!chunk.ok() || chunk->empty()) break;
        answer.response.body += *chunk;
        if (answer.response.body.size() > kMaxStreamErrorBody) break;
      }
    } else {
      auto resp = transport_->Do(*http);
      Answered(request, resp.ok() ? resp->status : 0, sent);
      if (!resp.ok()) return Failed(request, resp.error());
      answer.response = std::move(*resp);
      if (Is2xx(answer.response.status)) return answer;
    }

    const HttpResponse& resp = answer.response;
    if (resp.status == 401 && credentials_ && !refreshed) {
      credentials_->Invalidate(used);
      refreshed = true;
      continue;
    }
    if (resp.status == 429 && retries < options_.max_retries) {
      if (auto after = RetryAfterSeconds(resp.headers)) {
        ++retries;
        if (!options_.sleep(ctx, std::chrono::seconds(*after))) return Abandoned(request);
        continue;
      }
    }
    RequestInfo info = request.info;
    info.verb = request.method;
    return ErrorFromResponse(resp.status, resp.headers, resp.body, info);
  }
}

Result<HttpResponse> RestClient::Do(const RestRequest& request) {
  auto answer = Execute(request, /*streaming=*/false);
  if (!answer.ok()) return answer.error();
  return std::move(answer->response);
}

Result<Json> RestClient::DoJSON(const RestRequest& request) {
  auto resp = Do(request);
  if (!resp.ok()) return resp.error();
  if (resp->body.empty()) return Json();
  Json j = Json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Error::New(Format("%s %s: the server answered with a body that is not JSON", request.method,
                             request.path + request.query.Encode()),
                      Error::Kind::kDecode);
  }
  return j;
}

Result<std::unique_ptr<ResponseStream>> RestClient::Stream(const RestRequest& request) {
  auto answer = Execute(request, /*streaming=*/true);
  if (!answer.ok()) return answer.error();
  // Never null here: when streaming, Execute succeeds only after moving the opened stream into the
  // answer.
  return std::move(answer->stream);
}

}  // namespace kube
