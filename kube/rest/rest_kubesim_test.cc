// Round trips of the REST layer against kubesim: connection reuse, TLS
// verification, bearer tokens (fixed and from a rotated file), client
// certificates, and large answers (compression, streamed reading).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kube/config/kubeconfig.h"
#include "kube/rest/curl_transport.h"
#include "kube/rest/rest_client.h"
#include "tools/kubesim/simulator.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<kubesim::Simulator> StartSim(kubesim::Options o) {
  auto sim = std::make_unique<kubesim::Simulator>(std::move(o));
  Error err = sim->Start();
  EXPECT_FALSE(err) << err.message();
  return sim;
}

RestConfig ConfigOf(const kubesim::Simulator& sim) {
  auto text = sim.Kubeconfig();
  EXPECT_TRUE(text.ok()) << text.error().message();
  auto rc = RestConfigFromKubeconfig(*text, "", "");
  EXPECT_TRUE(rc.ok()) << rc.error().message();
  return rc.ok() ? *rc : RestConfig();
}

RestRequest GetNamespace(const std::string& name) {
  RestRequest r;
  r.path = "/api/v1/namespaces/" + name;
  r.info.resource = {"", "namespaces"};
  r.info.name = name;
  return r;
}

struct Built {
  std::shared_ptr<CurlTransport> transport;
  std::shared_ptr<RestClient> client;
};

Built Build(const RestConfig& rc) {
  Built b;
  auto t = CurlTransport::FromConfig(rc);
  EXPECT_TRUE(t.ok()) << t.error().message();
  if (!t.ok()) return b;
  b.transport = *t;
  auto creds = NewCredentialProvider(rc);
  EXPECT_TRUE(creds.ok()) << creds.error().message();
  b.client = std::make_shared<RestClient>(b.transport, creds.ok() ? *creds : nullptr, nullptr);
  return b;
}

TEST(RestKubesimTest, SequentialRequestsShareOneConnection) {
  auto sim = StartSim({});
  Built b = Build(ConfigOf(*sim));
  for (int i = 0; i < 20; ++i) {
    auto got = b.client->DoJSON(GetNamespace("default"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ((*got)["metadata"]["name"], "default");
  }
  EXPECT_EQ(b.transport->connections_opened(), 1);

  auto missing = b.client->DoJSON(GetNamespace("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "namespaces \"nope\" not found");
}

// A stream read to its end leaves its connection to the next request, as a
// cache's list does to its watch; one closed before its end does not.
TEST(RestKubesimTest, StreamReadToItsEndLeavesItsConnection) {
  kubesim::Options o;
  o.tls = true;
  auto sim = StartSim(o);
  Built b = Build(ConfigOf(*sim));
  RestRequest list;
  list.path = "/api/v1/namespaces";
  list.info.resource = {"", "namespaces"};
  list.whole_answer = true;
  for (int i = 0; i < 3; ++i) {
    auto stream = b.client->Stream(list);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    std::string body;
    for (;;) {
      auto piece = (*stream)->Read();
      ASSERT_TRUE(piece.ok()) << piece.error().message();
      if (piece->empty()) break;
      body += *piece;
    }
    EXPECT_NE(body.find("\"kube-system\""), std::string::npos);
  }
  auto got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(b.transport->connections_opened(), 1);
}

TEST(RestKubesimTest, HTTPSWithBearerToken) {
  kubesim::Options o;
  o.tls = true;
  o.token = "s3cret";
  auto sim = StartSim(o);
  RestConfig rc = ConfigOf(*sim);
  EXPECT_EQ(rc.bearer_token, "s3cret");
  EXPECT_FALSE(rc.ca_pem.empty());
  Built good = Build(rc);
  auto got = good.client->DoJSON(GetNamespace("kube-system"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  rc.bearer_token = "wrong";
  Built bad = Build(rc);
  auto refused = bad.client->DoJSON(GetNamespace("kube-system"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().message();
}

TEST(RestKubesimTest, HTTPSWithClientCertificate) {
  kubesim::Options o;
  o.tls = true;
  auto sim = StartSim(o);
  RestConfig rc = ConfigOf(*sim);
  ASSERT_FALSE(rc.client_cert_pem.empty());
  EXPECT_TRUE(rc.bearer_token.empty());
  Built b = Build(rc);
  auto got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  rc.client_cert_pem.clear();
  rc.client_key_pem.clear();
  Built anonymous = Build(rc);
  auto refused = anonymous.client->DoJSON(GetNamespace("default"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().message();
}

TEST(RestKubesimTest, TLSVerification) {
  kubesim::Options o;
  o.tls = true;
  auto sim = StartSim(o);
  RestConfig good = ConfigOf(*sim);
  auto other_ca = kubesim::CertificateAuthority::Create("someone-else");
  ASSERT_TRUE(other_ca.ok());

  struct Case {
    std::string name;
    std::function<void(RestConfig&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"the server's CA", [](RestConfig&) {}, true},
      {"another CA", [&](RestConfig& rc) { rc.ca_pem = (*other_ca)->cert_pem(); }, false},
      {"the system's trust store", [](RestConfig& rc) { rc.ca_pem.clear(); }, false},
      {"verification switched off", [](RestConfig& rc) {
         rc.ca_pem.clear();
         rc.insecure_skip_tls_verify = true;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig rc = good;
    c.change(rc);
    Built b = Build(rc);
    auto got = b.client->DoJSON(GetNamespace("default"));
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (!got.ok()) {
      EXPECT_TRUE(IsTransport(got.error()));
      EXPECT_TRUE(got.error().message().starts_with("Get \"" + sim->url() + "/api/v1/namespaces/default\": "))
          << got.error().message();
    }
  }
}

TEST(RestKubesimTest, BadCertificateData) {
  auto ca = kubesim::CertificateAuthority::Create("test-ca");
  ASSERT_TRUE(ca.ok());
  auto one = (*ca)->IssueClient("one", {});
  auto two = (*ca)->IssueClient("two", {});
  ASSERT_TRUE(one.ok() && two.ok());
  struct Case {
    std::string name;
    CurlTransportOptions options;
    std::string error;
  };
  auto opts = [](std::string ca_pem, std::string cert, std::string key) {
    CurlTransportOptions o;
    o.base_url = "https://127.0.0.1:1";
    o.ca_pem = std::move(ca_pem);
    o.client_cert_pem = std::move(cert);
    o.client_key_pem = std::move(key);
    return o;
  };
  const Case cases[] = {
      {"CA is not PEM", opts("not a certificate", "", ""),
       "unable to load root certificates: no certificate found in PEM data"},
      {"certificate is not PEM", opts("", "garbage", one->key_pem), "unable to load client certificate: "},
      {"key is not PEM", opts("", one->cert_pem, "garbage"), "unable to load client key: "},
      {"key of another certificate", opts("", one->cert_pem, two->key_pem),
       "unable to load client certificate: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = CurlTransport::New(c.options);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().message().starts_with(c.error)) << t.error().message();
  }
  auto url = CurlTransport::New(opts("", "", ""));
  ASSERT_TRUE(url.ok());
  CurlTransportOptions ftp;
  ftp.base_url = "ftp://example.com";
  auto bad_url = CurlTransport::New(ftp);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().message(), "invalid server URL \"ftp://example.com\": the scheme must be http or https");
}

TEST(RestKubesimTest, UnreachableServer) {
  // Take a free port and close it again: nothing listens there.
  int port;
  {
    auto sim = StartSim({});
    port = sim->port();
  }
  RestConfig rc;
  rc.host = "http://127.0.0.1:" + std::to_string(port);
  Built b = Build(rc);
  auto got = b.client->Do(GetNamespace("default"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsTransport(got.error()));
  EXPECT_FALSE(IsNotFound(got.error()));
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + rc.host + "/api/v1/namespaces/default\": "))
      << got.error().message();
}

// Thirty ConfigMaps of 20 KB each: a list answer of about 600 KB, above the
// size from which the server compresses.
RestRequest ListOfLargeConfigMaps(kubesim::Simulator& sim) {
  for (int i = 0; i < 30; ++i) {
    Json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "large-" + std::to_string(i)}, {"namespace", "default"}}},
               {"data", {{"payload", std::string(20 * 1024, static_cast<char>('a' + i % 26))}}}};
    auto created = sim.Create({"", "v1", "configmaps"}, cm);
    EXPECT_TRUE(created.ok()) << created.error().message();
  }
  RestRequest r;
  r.path = "/api/v1/namespaces/default/configmaps";
  r.info.resource = {"", "configmaps"};
  return r;
}

// The server compresses large answers with gzip only, as the API server does,
// whatever else the client accepts.
TEST(RestKubesimTest, LargeAnswersAreCompressedWithGzipOnly) {
  auto sim = StartSim({});
  RestRequest list = ListOfLargeConfigMaps(*sim);
  Built b = Build(ConfigOf(*sim));
  struct Case {
    const char* accept;   // "" leaves the client's own (gzip)
    const char* coding;   // Content-Encoding of the answer, "" for none
  } cases[] = {
      {"", "gzip"},
      {"br, gzip", "gzip"},
      {"*", "gzip"},
      {"br", ""},
      {"gzip;q=0, br", ""},
      {"identity", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    HttpRequest h;
    h.path = list.path;
    if (*c.accept != '\0') h.headers.emplace_back("Accept-Encoding", c.accept);
    auto resp = b.transport->Do(h);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_EQ(resp->status, 200);
    EXPECT_EQ(HeaderValue(resp->headers, "Content-Encoding").value_or(""), c.coding);
    if (*c.coding == '\0') {
      // Decoded or not, the answer is the list itself.
      Json j = Json::parse(resp->body, nullptr, false);
      ASSERT_FALSE(j.is_discarded());
      EXPECT_EQ(j["items"].size(), 30u);
    }
  }
}

// A whole answer read as a stream by a slow reader arrives complete and in
// order, never more than about 144 KB of it waiting unread: the transfer
// pauses until the reader catches up.
TEST(RestKubesimTest, WholeAnswerStreamedToASlowReader) {
  auto sim = StartSim({});
  RestRequest list = ListOfLargeConfigMaps(*sim);
  Built b = Build(ConfigOf(*sim));
  auto whole = b.client->Do(list);
  ASSERT_TRUE(whole.ok()) << whole.error().message();

  list.whole_answer = true;
  auto stream = b.client->Stream(list);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  std::string streamed;
  size_t largest = 0;
  int reads = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto chunk = (*stream)->Read();
    ASSERT_TRUE(chunk.ok()) << chunk.error().message();
    if (chunk->empty()) break;
    largest = std::max(largest, chunk->size());
    streamed += *chunk;
    ++reads;
  }
  EXPECT_EQ(streamed, whole->body);
  EXPECT_LE(largest, 144u * 1024u);
  EXPECT_GE(reads, 4);  // about 600 KB in pieces of at most 144 KB
}

// The token file is rewritten while the client runs and the server starts
// accepting only the new token: the 401 makes the client read the file again.
TEST(RestKubesimTest, RotatedTokenFile) {
  std::string tmpl = (fs::temp_directory_path() / "token-rotation-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string token_file = dir + "/token";
  std::ofstream(token_file) << "first-token\n";

  // Server "after" exists first only to learn a free port and its CA; then
  // server "before" serves that port with the old token.
  kubesim::Options after_opts;
  after_opts.tls = true;
  after_opts.token = "second-token";
  auto after = StartSim(after_opts);
  int port = after->port();
  std::string after_ca = after->ca_pem();
  after->Stop();

  kubesim::Options before_opts = after_opts;
  before_opts.port = port;
  before_opts.token = "first-token";
  auto before = StartSim(before_opts);

  RestConfig rc;
  rc.host = before->url();
  rc.ca_pem = before->ca_pem() + after_ca;
  rc.bearer_token_file = token_file;
  Built b = Build(rc);
  auto got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  // The simulator waits for idle keep-alive connections when it stops.
  b.transport->CloseIdleConnections();
  before->Stop();
  std::ofstream(token_file) << "second-token\n";
  Error err = after->Start();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(after->port(), port);
  got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kube

namespace kube {
namespace {

// A request the server holds ends once the client is stopped, whether it
// waits for a whole answer or for a stream to open; later requests fail at
// once without reaching the server.
TEST(RestKubesimTest, CancellationAbandonsHeldRequests) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "stream" : "whole answer");
    auto sim = StartSim({});
    sim->control().Delay({"get", "namespaces", "", "default"}, std::chrono::minutes(10));
    auto [stop, cancel_stop] = Context::WithCancel(Context());
    auto client = RestClient::New(ConfigOf(*sim), stop);
    ASSERT_TRUE(client.ok()) << client.error().message();

    std::thread cancel([&, cancel_stop = cancel_stop] {
      // Once the server holds the request.
      while (sim->control().RequestCount("get", "namespaces") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel_stop();
    });
    Error err = streaming ? (*client)->Stream(GetNamespace("default")).error()
                          : (*client)->Do(GetNamespace("default")).error();
    cancel.join();
    EXPECT_TRUE(IsTransport(err));
    EXPECT_NE(err.message().find("request canceled"), std::string::npos) << err.message();

    err = (*client)->Do(GetNamespace("kube-system")).error();
    EXPECT_NE(err.message().find("request canceled"), std::string::npos) << err.message();
    EXPECT_EQ(sim->control().RequestCount("get", "namespaces"), 1);
    sim->control().ClearFaults();
  }
}

// A caller's context ends its own request, held by the server or waiting
// for a 429's retry, whatever the transfer; the client and its other
// callers carry on.
TEST(RestKubesimTest, ContextEndsItsOwnRequestOnly) {
  enum class End { kCancel, kDeadline };
  struct Case {
    const char* name;
    bool streaming;
    End end;
    bool retrying;  // the server answers 429 with Retry-After instead of holding the request
  };
  const Case cases[] = {
      {"whole answer, cancelled", false, End::kCancel, false},
      {"stream, cancelled", true, End::kCancel, false},
      {"whole answer, deadline", false, End::kDeadline, false},
      {"stream, deadline", true, End::kDeadline, false},
      {"waiting to retry a 429, cancelled", false, End::kCancel, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartSim({});
    if (c.retrying) {
      sim->control().FailNext({"get", "namespaces", "", "default"}, 1, 429, /*retry_after_seconds=*/600);
    } else {
      sim->control().Delay({"get", "namespaces", "", "default"}, std::chrono::minutes(10));
    }
    auto client = RestClient::New(ConfigOf(*sim));
    ASSERT_TRUE(client.ok()) << client.error().message();

    auto [ctx, cancel] = c.end == End::kCancel ? Context::WithCancel(Context())
                                               : Context::WithTimeout(Context(), std::chrono::milliseconds(200));
    std::thread canceller([&, cancel = cancel] {
      if (c.end != End::kCancel) return;
      // Once the server has the request.
      while (sim->control().RequestCount("get", "namespaces") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
    RestRequest held = GetNamespace("default");
    held.context = ctx;
    Error err = c.streaming ? (*client)->Stream(held).error() : (*client)->Do(held).error();
    canceller.join();
    const Error& want = c.end == End::kCancel ? ErrCanceled() : ErrDeadlineExceeded();
    EXPECT_TRUE(err.Is(want)) << err.message();
    EXPECT_NE(err.message().find("/api/v1/namespaces/default\": " + want.message()), std::string::npos)
        << err.message();

    // The client serves everyone else as before.
    EXPECT_TRUE((*client)->Do(GetNamespace("kube-system")).ok());
    sim->control().ClearFaults();
  }
}

// Holds the process's deadline timer (the thread that ends contexts whose
// deadline passes, and wakes what waits on them) until destroyed: while it is
// held, a transfer learns of its context's deadline only through its own
// timer or by asking the context.
class HeldDeadlineTimer {
 public:
  HeldDeadlineTimer() {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(20));
      auto entered = std::make_shared<std::promise<void>>();
      std::future<void> in_timer = entered->get_future();
      std::shared_future<void> release = release_.get_future().share();
      std::atomic<bool> inline_run{false};
      handle_ = ctx.OnDone([entered, release, self, &inline_run] {
        if (std::this_thread::get_id() == self) {
          inline_run = true;  // done before the callback was registered
          return;
        }
        entered->set_value();
        release.wait();
      });
      if (!inline_run) {
        in_timer.wait();
        ctx_ = ctx;
        return;
      }
      release_ = std::promise<void>();
    }
  }
  ~HeldDeadlineTimer() {
    release_.set_value();
    handle_.Reset();
  }

 private:
  std::promise<void> release_;
  Context ctx_;
  CallbackHandle handle_;
};

// A server on loopback that takes one connection, reads the request and,
// once `reset_after` has come, resets the connection without answering.
class ResettingServer {
 public:
  explicit ResettingServer(Context::Clock::time_point reset_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reset_after] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_until(reset_after);
      linger l{1, 0};  // close with a reset
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    });
  }
  ~ResettingServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A transfer that fails for its own reason (here a reset connection) after
// its context's deadline has passed, before anything woke it, reports the
// context's error, not the transfer's.
TEST(RestKubesimTest, FailureAfterTheDeadlineIsTheContextsError) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "whole answer read as a stream" : "whole answer");
    auto deadline = Context::Clock::now() + std::chrono::milliseconds(150);
    ResettingServer server(deadline + std::chrono::milliseconds(50));
    CurlTransportOptions o;
    o.base_url = server.url();
    auto transport = CurlTransport::New(o);
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    RestClient client(*transport, nullptr, nullptr);
    Error err;
    {
      HeldDeadlineTimer held;
      RestRequest req = GetNamespace("default");
      req.whole_answer = streaming;
      req.context = Context::WithDeadline(Context(), deadline).first;
      err = streaming ? client.Stream(req).error() : client.Do(req).error();
    }
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.message();
    EXPECT_NE(err.message().find("/api/v1/namespaces/default\": context deadline exceeded"), std::string::npos)
        << err.message();
  }
}

}  // namespace
}  // namespace kube
