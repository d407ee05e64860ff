/*
 * Replays queued answers and streams in first-in, first-out order and records the requests it
 * receives. Do takes a queued answer, then the handler, then fails; OpenStream takes a queued
 * stream and otherwise wraps what Do returns. One mutex guards the queues, the handler and the
 * record, while each opened stream has its own lock and position.
 */
#include "kube/rest/testing/fake_transport.h"

#include <condition_variable>

#include "kube/core/format.h"

namespace kube {
namespace {

class ScriptedStream : public ResponseStream {
 public:
  explicit ScriptedStream(FakeTransport::StreamScript script) : script_(std::move(script)) {}

  int status() const override { return script_.status; }
  const Headers& headers() const override { return script_.headers; }

  // An empty string signals the end of the body, so empty chunks are skipped rather than returned,
  // which would end the stream early.
  Result<std::string> Read() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return std::string();
    while (next_ < script_.chunks.size()) {
      std::string chunk = script_.chunks[next_++];
      if (!chunk.empty()) return chunk;
    }
    if (script_.block_at_end) {
      // Waiting releases the mutex, so Close can take it from another thread. This branch comes
      // before the scripted end, so an error in `end` is not delivered when block_at_end is set.
      cv_.wait(lock, [&] { return closed_; });
      return std::string();
    }
    if (script_.end) return script_.end;
    return std::string();
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so a waiting Read cannot miss it. Chunks not yet read are dropped.
    closed_ = true;
    cv_.notify_all();
  }

 private:
  FakeTransport::StreamScript script_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace

void FakeTransport::Push(Result<HttpResponse> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(std::move(answer));
}

void FakeTransport::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeTransport::PushStream(StreamScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  streams_.push_back(std::move(script));
}

std::vector<HttpRequest> FakeTransport::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

Result<HttpResponse> FakeTransport::Do(const HttpRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    if (!answers_.empty()) {
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    }
    // The handler is copied and called after the lock is released, so it may itself call Push or
    // requests(); the mutex is not recursive and would otherwise deadlock.
    handler = handler_;
  }
  if (handler) return handler(request);
  return Error::New(Format("fake transport: no answer for %s %s", request.method, request.path),
                    Error::Kind::kTransport);
}

Result<std::unique_ptr<ResponseStream>> FakeTransport::OpenStream(const HttpRequest& request) {
  std::optional<StreamScript> script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!streams_.empty()) {
      // Recorded only when a stream is queued; otherwise Do records the request, which keeps it to
      // one entry.
      requests_.push_back(request);
      script = std::move(streams_.front());
      streams_.pop_front();
    }
  }
  if (!script) {
    auto resp = Do(request);
    // Only a transport error fails the opening; an HTTP status such as 429 still yields a stream
    // carrying that status and body.
    if (!resp.ok()) return resp.error();
    script.emplace();
    script->status = resp->status;
    script->headers = resp->headers;
    script->chunks.push_back(resp->body);
  }
  return std::unique_ptr<ResponseStream>(std::make_unique<ScriptedStream>(std::move(*script)));
}

HttpResponse JSONResponse(int status, const Json& body, Headers extra_headers) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // Extra headers are appended, so another Content-Type would stand beside the JSON one, not
  // replace it.
  for (auto& h : extra_headers) r.headers.push_back(std::move(h));
  r.body = body.dump();
  return r;
}

}  // namespace kube
