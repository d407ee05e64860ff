#include "tools/kubesim/http_frontend.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <httplib.h>

#include "kube/core/format.h"
#include "tools/kubesim/serving_pool.h"

namespace kubesim {

namespace {

// Answers smaller than this go out uncompressed whatever the client accepts,
// as the API server does.
constexpr size_t kGzipThresholdBytes = 128 * 1024;

// True when an Accept-Encoding value lists gzip (or "*") without q=0.
bool AcceptsGzip(const std::string& accept_encoding) {
  std::stringstream list(accept_encoding);
  std::string item;
  while (std::getline(list, item, ',')) {
    item.erase(std::remove_if(item.begin(), item.end(), [](unsigned char c) { return std::isspace(c); }), item.end());
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t semi = item.find(';');
    const std::string coding = item.substr(0, semi);
    if (coding != "gzip" && coding != "*") continue;
    const bool refused = semi != std::string::npos && item.compare(semi + 1, 2, "q=") == 0 &&
                         std::strtod(item.c_str() + semi + 3, nullptr) == 0.0;
    if (!refused) return true;
  }
  return false;
}

// Writes to a peer that went away must fail, not kill the process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsPublicPath(const std::string& path) {
  return path == "/version" || path == "/healthz" || path == "/livez" || path == "/readyz";
}

X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return nullptr;
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return nullptr;
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

bool SetupContext(SSL_CTX& ctx, const HttpOptions& opts) {
  X509* cert = ReadCert(opts.server_cert_pem);
  EVP_PKEY* key = ReadKey(opts.server_key_pem);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return false;
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (!opts.client_ca_pem.empty()) {
    X509* ca = ReadCert(opts.client_ca_pem);
    if (ca == nullptr) return false;
    ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1 && SSL_CTX_add_client_CA(&ctx, ca) == 1;
    X509_free(ca);
    if (!ok) return false;
    // Ask for a client certificate, but let token clients in without one.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
  }
  return true;
}

// The query parameters of `target` ("/path?a=1&b=x=y"), read as Go's
// net/url reads them: each pair splits at its first "=", so a selector sent
// with its "=" unencoded ("labelSelector=tier=web") keeps its whole value.
// (The HTTP library keeps only the text up to a second "=".)
httplib::Params QueryOf(const std::string& target) {
  httplib::Params params;
  const size_t q = target.find('?');
  if (q == std::string::npos) return params;
  std::stringstream pairs(target.substr(q + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
    std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
    params.emplace(std::move(key), std::move(value));
  }
  return params;
}

}  // namespace

struct HttpFrontend::Impl {
  ApiServer& api;
  ExtraHandler extra;
  HttpOptions opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set before the server stops: open watch streams end at their next wake-up.
  std::atomic<bool> stopping{false};
  // The listening socket, as the library hands it over to be set up.
  std::atomic<int> listening{-1};

  Impl(ApiServer& a, ExtraHandler e, HttpOptions o) : api(a), extra(std::move(e)), opts(std::move(o)) {}

  // Who sent the request.
  struct Caller {
    bool authenticated = false;
    std::optional<UserInfo> user;  // unset: all-powerful
  };

  Caller Identify(const httplib::Request& req) const {
    const bool token_users = opts.tokens && !opts.tokens->empty();
    std::string auth = req.get_header_value("Authorization");
    const bool bearer = auth.rfind("Bearer ", 0) == 0;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (req.ssl != nullptr && !opts.client_ca_pem.empty()) {
      X509* peer = SSL_get1_peer_certificate(req.ssl);
      bool verified = peer != nullptr && SSL_get_verify_result(req.ssl) == X509_V_OK;
      X509_free(peer);
      if (verified) return {true, std::nullopt};
    }
#endif
    const bool open = opts.token.empty() && opts.client_ca_pem.empty();
    if (bearer) {
      std::string token = auth.substr(7);
      if (!opts.token.empty() && ConstantTimeEquals(token, opts.token)) return {true, std::nullopt};
      if (opts.tokens) {
        if (std::optional<UserInfo> user = opts.tokens->Lookup(token)) return {true, std::move(user)};
      }
    }
    // Without any credentials configured, whatever a client sends passes.
    if (open && !token_users) return {true, std::nullopt};
    if (auth.empty() && (open || IsPublicPath(req.path))) return {true, std::nullopt};
    return {false, std::nullopt};
  }

  void Write(const ApiResponse& r, httplib::Response& res) {
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_header("Cache-Control", "no-cache, private");
    if (!r.watch) {
      res.set_content(r.body, r.content_type);
      return;
    }
    std::shared_ptr<WatchStream> stream = r.watch;
    std::atomic<bool>* stop = &stopping;
    res.set_chunked_content_provider(r.content_type, [stream, stop](size_t, httplib::DataSink& sink) {
      if (stop->load()) {
        sink.done();
        return true;
      }
      std::string out;
      WatchStream::Status st = stream->Next(out, std::chrono::milliseconds(500));
      if (!out.empty() && !sink.write(out.data(), out.size())) return false;
      if (st == WatchStream::Status::kEnd) sink.done();
      return true;
    });
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    ApiResponse out;
    Caller caller = Identify(req);
    if (!caller.authenticated) {
      out = ApiResponse::FromError(kube::NewUnauthorized(""));
    } else {
      ApiRequest ar;
      ar.method = req.method;
      ar.path = req.path;
      ar.query = QueryOf(req.target);
      ar.body = req.body;
      ar.content_type = req.get_header_value("Content-Type");
      ar.accept = req.get_header_value("Accept");
      ar.user_agent = req.get_header_value("User-Agent");
      ar.user = std::move(caller.user);
      std::optional<ApiResponse> handled;
      if (extra) handled = extra(ar);
      if (!handled && opts.latency.count() > 0) std::this_thread::sleep_for(opts.latency);
      out = handled ? std::move(*handled) : api.Handle(ar);
    }
    if (opts.request_log) opts.request_log(kube::Format("%s %s %d", req.method, req.path, out.status));
    if (out.watch || out.body.size() < kGzipThresholdBytes) {
      // The library compresses answers for clients that accept gzip, holding
      // back output until its compressor fills up: events would sit in the
      // server. Watch streams go out uncompressed, as the API server sends
      // them, and so do answers below its compression threshold (compressing
      // a 30 KB object here costs up to 30 ms). (The request object is the
      // library's own non-const one.)
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    } else {
      // Large answers are compressed with gzip only, the one coding the API
      // server offers (the library would pick brotli when a client accepts it).
      auto& headers = const_cast<httplib::Request&>(req).headers;
      bool gzip = AcceptsGzip(req.get_header_value("Accept-Encoding"));
      headers.erase("Accept-Encoding");
      if (gzip) headers.emplace("Accept-Encoding", "gzip");
    }
    Write(out, res);
  }
};

HttpFrontend::HttpFrontend(ApiServer& api, ExtraHandler extra, HttpOptions options)
    : impl_(std::make_unique<Impl>(api, std::move(extra), std::move(options))) {}

HttpFrontend::~HttpFrontend() { Stop(); }

kube::Error HttpFrontend::Start() {
  IgnoreSigpipe();
  Impl& im = *impl_;
  if (im.opts.tls) {
    const HttpOptions& opts = im.opts;
    im.server = std::make_unique<httplib::SSLServer>([&opts](SSL_CTX& ctx) { return SetupContext(ctx, opts); });
  } else {
    im.server = std::make_unique<httplib::Server>();
  }
  if (!im.server->is_valid()) {
    im.server.reset();
    return kube::Error::New("starting the server: the TLS certificate or key does not load");
  }
  size_t threads = im.opts.threads;
  im.server->new_task_queue = [threads] { return new ServingPool(threads); };
  // Answers go out at once: without it every reply waits for the client's delayed ACK.
  im.server->set_tcp_nodelay(true);
  im.server->set_keep_alive_max_count(1000);
  // Idle keep-alive connections are closed after a few seconds: stopping the
  // server waits for each serving thread to notice, so a long idle time makes
  // every stop and restart that much slower. Clients simply reconnect.
  im.server->set_keep_alive_timeout(5);
  im.server->set_read_timeout(30, 0);
  im.server->set_write_timeout(10, 0);
  im.server->set_payload_max_length(8u << 20);
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) { im.Serve(req, res); };
  im.server->Get(".*", handler);
  im.server->Post(".*", handler);
  im.server->Put(".*", handler);
  im.server->Patch(".*", handler);
  im.server->Delete(".*", handler);
  im.server->set_exception_handler([&im](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    im.Write(ApiResponse::FromError(kube::NewInternalError("unexpected failure while serving the request")), res);
  });

  // The library listens with a backlog of 5 (fixed in its compiled part): a
  // burst of connections, such as two dozen informers or watchers starting
  // at once, overflows it, and the kernel drops handshakes that clients
  // retry only after one, three, seven seconds. The API server listens with
  // the system's limit; so does this one: the listening socket is caught as
  // the library sets it up, and listened on again with the larger backlog.
  im.listening = -1;
  im.server->set_socket_options([&im](socket_t sock) {
    httplib::default_socket_options(sock);
    im.listening = sock;
  });
  im.stopping = false;
  int port = im.opts.port;
  if (port == 0) {
    port = im.server->bind_to_any_port("127.0.0.1");
  } else if (!im.server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    im.server.reset();
    return kube::Errorf("starting the server: cannot listen on 127.0.0.1:%d", im.opts.port);
  }
  if (im.listening >= 0) ::listen(im.listening, SOMAXCONN);
  port_ = port;
  httplib::Server* server = im.server.get();
  im.thread = std::thread([server] { server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return kube::Error();
}

void HttpFrontend::Stop() {
  Impl& im = *impl_;
  if (!im.server) return;
  im.stopping = true;
  im.server->stop();
  if (im.thread.joinable()) im.thread.join();
  im.server.reset();
}

}  // namespace kubesim
