/*
 * Drives a RestClient against a scripted FakeTransport, so that no request leaves the process and
 * no retry or rate limit costs real time. A test queues answers with Push or PushStream, or
 * installs a handler, calls Do, DoJSON or Stream, then checks both the result and the requests the
 * transport recorded. Fixture pairs the client with changing credentials and a sleep that only
 * takes notes; ThrottledClient has a rate limiter on a simulated clock and no credentials. Loggers
 * and request metrics are process-wide, so the tests that install their own replace them again
 * before they end.
 */
#include "kube/rest/rest_client.h"

#include <gtest/gtest.h>

#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"
#include "kube/rest/client_log.h"
#include "kube/rest/request_metrics.h"
#include "kube/rest/testing/fake_transport.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Hands out "token-1", "token-2", ... and counts invalidations.
class CountingProvider : public CredentialProvider {
 public:
  Result<Credentials> Get() override {
    std::lock_guard<std::mutex> lock(mu_);
    Credentials c;
    c.bearer_token = "token-" + std::to_string(generation_);
    return c;
  }
  void Invalidate(const Credentials& rejected) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a rejection of the current token moves on to the next. With generation_ at 2, a late
    // rejection of "token-1" changes nothing, so one bad token never costs two generations.
    if (rejected.bearer_token == "token-" + std::to_string(generation_)) ++generation_;
  }

 private:
  std::mutex mu_;
  int generation_ = 1;
};

// The sleep callback keeps the address of this object, so a Fixture must stay where it was built:
// a copy's client would still write to the original's slept.
struct Fixture {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<CountingProvider> creds = std::make_shared<CountingProvider>();
  std::vector<std::chrono::seconds> slept;
  std::shared_ptr<RestClient> client;

  Fixture() {
    RestClientOptions o;
    // Returning true tells the client that the pause ran its full length; false would mean that
    // the context ended it.
    o.sleep = [this](const Context&, std::chrono::seconds d) {
      slept.push_back(d);
      return true;
    };
    client = std::make_shared<RestClient>(transport, creds, nullptr, o);
  }
};

// Builds an answer with exactly the given body and headers. With an empty body the client has no
// Status to decode and must word the error from the HTTP status and the request's info.
HttpResponse Raw(int status, std::string body, Headers headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

RestRequest GetPod() {
  RestRequest r;
  r.path = "/api/v1/namespaces/default/pods/web";
  // The empty group is the core API group. Resource and name end up in the fallback errors, as in
  // "(get pods web)".
  r.info.resource = {"", "pods"};
  r.info.name = "web";
  return r;
}

// A missing header and an empty one both give "", so this cannot show that no credentials were
// sent.
std::string AuthOf(const HttpRequest& r) { return HeaderValue(r.headers, "Authorization").value_or(""); }

TEST(RestClientTest, SendsHeadersAndDecodes) {
  Fixture f;
  f.transport->Push(JSONResponse(200, {{"kind", "Pod"}}));
  RestRequest req;
  req.method = "POST";
  req.path = "/api/v1/namespaces/default/pods";
  req.query.Set("fieldManager", "warden");
  req.body = R"({"kind":"Pod"})";
  auto got = f.client->DoJSON(req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)["kind"], "Pod");
  auto sent = f.transport->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/v1/namespaces/default/pods?fieldManager=warden");
  EXPECT_EQ(sent[0].body, R"({"kind":"Pod"})");
  // The request sets no content type, so this is the default for a request with a body. The
  // lower-case name also relies on HeaderValue ignoring case.
  EXPECT_EQ(HeaderValue(sent[0].headers, "content-type"), "application/json");
  EXPECT_EQ(HeaderValue(sent[0].headers, "Accept"), "application/json");
  EXPECT_EQ(AuthOf(sent[0]), "Bearer token-1");
}

TEST(RestClientTest, RetriesOnlyTooManyRequestsWithRetryAfter) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> answers;
    // Counts the first attempt as well as the retries: ten retries make 11 requests.
    size_t want_requests;
    std::vector<std::chrono::seconds> want_sleeps;
    std::string want_error;  // "" for success
  };
  // A null argument leaves the header out altogether, which is the case that must not be retried.
  auto too_many = [](const char* after) {
    Headers h;
    if (after) h.emplace_back("Retry-After", after);
    return Raw(429, "", h);
  };
  // One answer for the first attempt and one for each of the ten retries allowed by default; the
  // last 429 becomes the error.
  std::vector<HttpResponse> eleven(11, too_many("1"));
  const std::vector<Case> cases = {
      {"two 429 then success", {too_many("2"), too_many("0"), Raw(200, "{}")}, 3, {2s, 0s}, ""},
      {"429 without Retry-After is not retried", {too_many(nullptr)}, 1, {},
       "the server has received too many requests and has asked us to try again later (get pods web)"},
      {"gives up after ten retries", eleven, 11, std::vector<std::chrono::seconds>(10, 1s),
       "the server has received too many requests and has asked us to try again later (get pods web)"},
      {"503 with Retry-After is not retried", {Raw(503, "", {{"Retry-After", "1"}})}, 1, {},
       "the server is currently unable to handle the request (get pods web)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& a : c.answers) f.transport->Push(a);
    auto got = f.client->Do(GetPod());
    EXPECT_EQ(f.transport->requests().size(), c.want_requests);
    // A Retry-After of 0 still goes through the sleep callback, hence the 0s entry after 2s in the
    // first case.
    EXPECT_EQ(f.slept, c.want_sleeps);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// Keeps every report.
class RecordingMetrics : public RequestMetrics {
 public:
  void Observe(std::string_view method, std::string_view host, std::string_view path, int code,
               std::chrono::nanoseconds latency) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Host and path are joined without a separator, so an empty host leaves "GET /api/... 429". A
    // negative latency adds a suffix, which makes the comparison of the whole string fail.
    seen_.push_back(std::string(method) + " " + std::string(host) + std::string(path) + " " + std::to_string(code) +
                    (latency.count() >= 0 ? "" : " negative latency"));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(RestClientTest, EveryAttemptIsReportedWithItsPathAndStatus) {
  auto metrics = std::make_shared<RecordingMetrics>();
  // Installed before the request because reports go to the process-wide metrics, not to something
  // the client was given.
  SetRequestMetrics(metrics);
  Fixture f;
  f.transport->Push(Raw(429, "", {{"Retry-After", "0"}}));
  f.transport->Push(Raw(200, "{}"));
  RestRequest req = GetPod();
  req.query.Set("timeout", "10s");
  ASSERT_TRUE(f.client->Do(req).ok());
  SetRequestMetrics(nullptr);
  // The path without its query; the fixture's client names no host.
  EXPECT_EQ(metrics->Seen(), (std::vector<std::string>{"GET /api/v1/namespaces/default/pods/web 429",
                                                       "GET /api/v1/namespaces/default/pods/web 200"}));
}

TEST(RestClientTest, UnauthorizedRefreshesCredentialsOnce) {
  Fixture f;
  f.transport->Push(Raw(401, ""));
  f.transport->Push(JSONResponse(200, Json::object()));
  ASSERT_TRUE(f.client->Do(GetPod()).ok());
  auto sent = f.transport->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(AuthOf(sent[0]), "Bearer token-1");
  // The 401 made the client invalidate "token-1", so the provider handed out the next token for
  // the second attempt.
  EXPECT_EQ(AuthOf(sent[1]), "Bearer token-2");

  // A second 401 in a row is the answer.
  f.transport->Push(Raw(401, ""));
  // The refresh allowance is per request: the one used by the earlier Do does not count here, so
  // this Do also sends twice.
  f.transport->Push(Raw(401, ""));
  auto got = f.client->Do(GetPod());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsUnauthorized(got.error()));
  EXPECT_EQ(got.error().message(), "the server has asked for the client to provide credentials (get pods web)");
  // The transport keeps its record across calls: two requests from the first Do and two from this
  // one.
  EXPECT_EQ(f.transport->requests().size(), 4u);
}

TEST(RestClientTest, TransportAndDecodeFailures) {
  Fixture f;
  f.transport->Push(Error::New("Get \"https://h/x\": connection refused", Error::Kind::kTransport));
  auto got = f.client->Do(GetPod());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsTransport(got.error()));
  // A failure on the wire says nothing about whether the object exists, so a caller must not
  // mistake it for a 404.
  EXPECT_FALSE(IsNotFound(got.error()));

  // The body breaks off inside a string. The status is 200, so the request itself succeeds and the
  // error comes from decoding.
  f.transport->Push(Raw(200, R"({"kind":"Pod","metadata":{"na)"));
  auto json = f.client->DoJSON(GetPod());
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().kind(), Error::Kind::kDecode);
  EXPECT_EQ(json.error().message(),
            "GET /api/v1/namespaces/default/pods/web: the server answered with a body that is not JSON");
}

TEST(RestClientTest, StreamErrorsCarryTheStatus) {
  Fixture f;
  FakeTransport::StreamScript gone;
  gone.status = 410;
  // The Status is split between two chunks, neither of which is valid JSON alone. The client has
  // to read the refused stream on and join the pieces to find the reason and message.
  gone.chunks = {R"({"kind":"Status","status":"Failure","reason":"Expired",)", R"("message":"too old","code":410})"};
  f.transport->PushStream(gone);
  RestRequest req = GetPod();
  auto got = f.client->Stream(req);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsResourceExpired(got.error()));
  EXPECT_EQ(got.error().message(), "too old");

  FakeTransport::StreamScript ok;
  ok.chunks = {"a", "b"};
  f.transport->PushStream(ok);
  auto stream = f.client->Stream(req);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(*(*stream)->Read(), "a");
  EXPECT_EQ(*(*stream)->Read(), "b");
  // An empty piece without an error marks the end of the stream.
  EXPECT_EQ(*(*stream)->Read(), "");
}

// A client whose limiter lets one request through per second of a clock
// that moves only when the limiter waits.
struct ThrottledClient {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000s);
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::unique_ptr<RestClient> client;

  ThrottledClient() {
    // Both callbacks hold this object's address: one reads now, the other advances it instead of
    // sleeping. A ThrottledClient must therefore not be copied or moved.
    auto limiter = std::make_shared<RateLimiter>(
        1, 1, [this] { return now; }, [this](std::chrono::nanoseconds d) { now += d; });
    transport->SetHandler([](const HttpRequest&) -> Result<HttpResponse> { return JSONResponse(200, Json::object()); });
    client = std::make_unique<RestClient>(transport, nullptr, limiter);
  }
};

// The records of `sink` as JSON, without their time.
std::vector<Json> JSONRecords(const log::CaptureSink& sink) {
  std::vector<Json> out;
  for (const std::string& line : sink.Lines()) {
    Json j = Json::parse(line, nullptr, false);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The bad line is reported and skipped.
    EXPECT_FALSE(j.is_discarded()) << "not a JSON record: " << line;
    if (j.is_discarded()) continue;
    j.erase("ts");
    out.push_back(std::move(j));
  }
  return out;
}

const Json kThrottledRecord = {{"level", "info"},
                               {"msg", "Waited due to client-side throttling, not priority and fairness"},
                               {"waited", "1s"},
                               {"request", "GET:/api/v1/namespaces/default/pods/web"}};

TEST(RestClientTest, ThrottlingIsLoggedNowAndThen) {
  auto sink = std::make_shared<log::CaptureSink>();
  SetClientLogger(log::NewJSONLogger(log::Level::kInfo, sink));
  ThrottledClient c;
  // At one request per second, five requests bring several waits of 1s, all above the 50 ms
  // threshold. They fall within one 10 s logging interval, so a single record remains.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.client->Do(GetPod()).ok());
  ResetClientLogger();
  EXPECT_EQ(JSONRecords(*sink), std::vector<Json>{kThrottledRecord});
  // A null credential provider means no Authorization header at all; comparing with nullopt tells
  // that from an empty one.
  EXPECT_EQ(HeaderValue(c.transport->requests()[0].headers, "Authorization"), std::nullopt);
}

TEST(RestClientTest, ThrottlingGoesThroughTheRootLogger) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::SetRootLogger(log::NewJSONLogger(log::Level::kInfo, sink));
  // Drops any logger set for the client library alone, so that its records go to the root logger
  // just installed.
  ResetClientLogger();
  ThrottledClient c;
  // Two requests are enough: the second has to wait 1s for the limiter, which gives the one
  // expected record.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.client->Do(GetPod()).ok());
  // Puts a root logger without this sink in place, so that records of later tests do not land in
  // it.
  log::SetRootLogger(log::NewJSONLogger(log::Level::kInfo));
  EXPECT_EQ(JSONRecords(*sink), std::vector<Json>{kThrottledRecord});
}

}  // namespace
}  // namespace kube
