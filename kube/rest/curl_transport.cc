#include "kube/rest/curl_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kube/core/format.h"
#include "kube/core/json_keys.h"
#include "kube/rest/gzip_decoder.h"

// Debian's libcurl links librtmp, which links GnuTLS, whose library
// constructor initialises its whole crypto stack and PKCS#11 trust modules at
// load time (about 0.9 MB resident) although nothing here speaks RTMP or uses
// GnuTLS. This is the hook that GnuTLS's GNUTLS_SKIP_GLOBAL_INIT macro defines
// (the in-program form of GNUTLS_NO_IMPLICIT_INIT=1): it skips only that
// implicit initialisation; a program that does use GnuTLS (a libcurl built on
// it, say) still initialises it explicitly, which this does not prevent.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see how OpenSSL orders its threads: the library is
// not instrumented, and it frees a TLS session shared by two connections (the
// share handle's session cache) after its own atomic reference count says
// so. Reports from inside OpenSSL are those false ones; what this code does
// with the share handle is checked as before.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcrypto.so.3\n"
         "called_from_lib:libssl.so.3\n"
         "race:libcrypto.so.3\n"
         "race:libssl.so.3\n";
}
#endif

namespace kube {

namespace {

// Certificates and a key decoded once, for every connection's TLS context.
// libcurl decodes PEM given as blobs again for each connection it opens, and
// OpenSSL 3's key decoders cost more than the handshake's own key exchange;
// with a connection per watch that was most of the start-up's CPU.
struct TLSCredentials {
  std::vector<X509*> ca;      // trusted roots; empty: libcurl's own choice
  X509* cert = nullptr;       // the client certificate, null when none
  std::vector<X509*> chain;   // certificates sent after it
  EVP_PKEY* key = nullptr;

  TLSCredentials() = default;
  TLSCredentials(const TLSCredentials&) = delete;
  TLSCredentials& operator=(const TLSCredentials&) = delete;
  ~TLSCredentials() {
    for (X509* x : ca) X509_free(x);
    for (X509* x : chain) X509_free(x);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  static std::vector<X509*> ReadCertificates(const std::string& pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
    BIO_free(bio);
    ERR_clear_error();
    return out;
  }

  // Decodes what the options name; what does not decode is left out, and the
  // blobs are used instead (New has checked them already).
  void Load(const std::string& ca_pem, const std::string& cert_pem, const std::string& key_pem) {
    if (!ca_pem.empty()) ca = ReadCertificates(ca_pem);
    if (cert_pem.empty() || key_pem.empty()) return;
    std::vector<X509*> certs = ReadCertificates(cert_pem);
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    if (certs.empty() || key == nullptr) {
      for (X509* x : certs) X509_free(x);
      EVP_PKEY_free(key);
      key = nullptr;
      return;
    }
    cert = certs.front();
    chain.assign(certs.begin() + 1, certs.end());
  }
};

// libcurl's hook into each new connection's TLS context, after its own set-up
// and before the handshake: adds the decoded roots and, when `client` is set,
// the client certificate and key.
template <bool client>
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* c = static_cast<const TLSCredentials*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!c->ca.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* x : c->ca) X509_STORE_add_cert(store, x);  // a duplicate is no failure here
    ERR_clear_error();
  }
  if (client && c->cert != nullptr) {
    if (SSL_CTX_use_certificate(ctx, c->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, c->key) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    for (X509* x : c->chain) {
      if (SSL_CTX_add1_chain_cert(ctx, x) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
      }
    }
  }
  return CURLE_OK;
}

}  // namespace

struct CurlTransport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  TLSCredentials tls;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// An easy handle and the multi handle that runs it (which keeps the
// connections for the next request), pooled together.
struct CurlTransport::Handle {
  CURL* const easy = curl_easy_init();
  CURLM* const multi = curl_multi_init();

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as Go's HTTP client names it in errors.
std::string MethodName(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Checks that `pem` holds at least one certificate.
Error CheckCertificates(const std::string& pem, const char* what) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::New("out of memory");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) return Error::New(Format("unable to load %s: no certificate found in PEM data", what));
  return Error();
}

Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  if (cert == nullptr) return Error::New("unable to load client certificate: " + OpenSSLError());
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  if (key == nullptr) {
    X509_free(cert);
    return Error::New("unable to load client key: " + OpenSSLError());
  }
  bool match = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!match) return Error::New("unable to load client certificate: private key does not match public key");
  return Error();
}

// What a request collects while libcurl runs it.
struct Exchange {
  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::string body;
  // Streams: once this much body waits unread, the transfer pauses until the
  // reader takes it (0: never), so a large answer arriving faster than it is
  // decoded is never held whole.
  size_t pause_above = 0;
  bool paused = false;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const Context* context = nullptr;  // the request's

  ~Exchange() { curl_slist_free_all(header_list); }
};

// libcurl's progress callback: a non-zero answer abandons the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->context != nullptr && ex->context->Done() ? 1 : 0;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->pause_above > 0 && ex->body.size() >= ex->pause_above) {
    ex->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // delivered again after the unpause
  }
  try {
    ex->body.append(data, size * n);
  } catch (...) {
    return 0;  // aborts the transfer
  }
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer may come before the real one.
      ex->headers.clear();
      ex->headers_done = false;
      auto sp = line.find(' ');
      ex->status = 0;
      for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        ex->status = ex->status * 10 + (line[i] - '0');
        if (ex->status > 999) break;
      }
    } else if (line.empty()) {
      if (ex->status >= 200) ex->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  } catch (...) {
    return 0;
  }
  return len;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int probes = *static_cast<const int*>(user);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

// libcurl's default is 16 KB; a watch event of a large object just arrives
// in more pieces.
constexpr long kStreamBufferBytes = 4096;
// A stream's unread body beyond which the transfer waits for its reader.
// Whole answers read as a stream are received into a buffer of this size plus
// one piece from libcurl, taken at once rather than grown (and copied) piece
// by piece for every part handed to the reader.
constexpr size_t kStreamPauseAboveBytes = 128 * 1024;
constexpr size_t kWholeAnswerBufferBytes = kStreamPauseAboveBytes + CURL_MAX_WRITE_SIZE;

// The longest the drive loop waits for the socket before it looks at the
// transfer again (a context that becomes done wakes it at once).
constexpr int kPollIntervalMs = 1000;

// libcurl's time-out for a whole answer: the transport's request time-out,
// or the time the request's context has left when that is shorter, rounded up
// to the next millisecond and one more, so that libcurl's timer never ends the
// transfer before the context's deadline has passed (its error is then the
// context's). At least 1 ms: 0 would mean no time-out at all.
std::chrono::milliseconds TransferTimeout(std::chrono::milliseconds request_timeout, const Context& ctx) {
  std::chrono::milliseconds timeout = request_timeout;
  if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()) +
                std::chrono::milliseconds(1);
    if (left < timeout) timeout = left;
  }
  return std::max(timeout, std::chrono::milliseconds(1));
}

// Every time limit of one transfer: the connect time-out, the overall
// time-out (none for a watch, which stays open for minutes), and TCP
// keep-alive, which ends a transfer on a dead connection.
void SetTimeouts(CURL* h, const CurlTransportOptions& o, const HttpRequest& req, bool open_ended) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (!open_ended) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TransferTimeout(o.request_timeout, req.context).count()));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_idle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, const_cast<int*>(&o.keepalive_probes));
}

// The TLS key-exchange groups offered, in order of preference.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

void SetBlob(CURL* h, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

// Sets every option of one request on a freshly reset handle.
void Configure(CURL* h, const CurlTransportOptions& o, CURLSH* share, const TLSCredentials& tls,
               const HttpRequest& req, Exchange& ex, bool streaming) {
  std::string url = o.base_url + req.path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  // gzip alone, as the API server compresses with nothing else (and a brotli
  // decoder would take a 4 MB window for a large answer). A stream decodes
  // the body itself, piece by piece as its reader asks: libcurl would expand
  // all it has received at once, and keep all of it while the transfer
  // pauses.
  if (streaming) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    ex.header_list = curl_slist_append(ex.header_list, "Accept-Encoding: gzip");
  } else {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
  const bool open_ended = streaming && !req.whole_answer;
  SetTimeouts(h, o, req, open_ended);
  // A watch stays open for minutes and each cache holds one, so its receive
  // buffer is kept small; whole answers keep libcurl's default.
  if (open_ended) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamBufferBytes);

  // TLS.
  if (o.insecure_skip_tls_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  // Key exchange on X25519 first, as Go's clients offer it. OpenSSL's default
  // list lets a Go server choose P-384, whose key exchange costs OpenSSL about
  // twenty times X25519's (over a millisecond per handshake).
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
  if (!o.ca_pem.empty()) {
    // Only the configured CA: no system bundle next to it.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (tls.ca.empty()) SetBlob(h, CURLOPT_CAINFO_BLOB, o.ca_pem);
  }
  const std::string* cert = &o.client_cert_pem;
  const std::string* key = &o.client_key_pem;
  if (req.client_certificate) {
    cert = &req.client_certificate->cert_pem;
    key = &req.client_certificate->key_pem;
  }
  // The transport's own certificate and roots come decoded (TLSCredentials);
  // a request's own certificate, which may change from one request to the
  // next, as PEM.
  const bool own_client = !req.client_certificate && tls.cert != nullptr;
  if (own_client || !tls.ca.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, own_client ? &OnSSLContext<true> : &OnSSLContext<false>);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TLSCredentials*>(&tls));
  }
  if (!cert->empty() && !own_client) {
    SetBlob(h, CURLOPT_SSLCERT_BLOB, *cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(h, CURLOPT_SSLKEY_BLOB, *key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Method and body.
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& [k, v] : req.headers) {
    ex.header_list = curl_slist_append(ex.header_list, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  ex.header_list = curl_slist_append(ex.header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex.header_list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  ex.context = &req.context;
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// A failed transfer's error. Whatever ended it (libcurl's time-out, an
// aborting callback, a reset connection), a request whose context is done by
// then failed because of its context: its error is the context's, so callers
// can tell a deadline or a cancel from a fault of the server or the network.
// libcurl's own text stands only while the context is not done.
Error TransportError(const CurlTransportOptions& o, const HttpRequest& req, CURLcode code, const char* errbuf) {
  if (Error done = req.context.Err()) {
    return Error::WithCause(Format("%s %q: %s", MethodName(req.method), o.base_url + req.path, done.message()), done);
  }
  std::string detail = code == CURLE_ABORTED_BY_CALLBACK ? "request canceled"
                       : errbuf[0]                        ? errbuf
                                                          : curl_easy_strerror(code);
  return Error::New(Format("%s %q: %s", MethodName(req.method), o.base_url + req.path, detail),
                    Error::Kind::kTransport);
}

int64_t ConnectsOf(CURL* h) {
  long n = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
  return n;
}

// One request on a handle of the pool, from the start of its transfer to its
// end, with the one loop that runs libcurl, for whole answers and streams
// alike. libcurl runs in the thread that calls Drive; Wake may be called from
// any thread. A context that becomes done wakes the wait, so the transfer is
// abandoned at once rather than at libcurl's next progress call.
class Transfer {
 public:
  // Configures the handle for `req`, which must outlive the transfer, and
  // adds it to its multi handle. Opened connections are counted into
  // `connections` at the end.
  Transfer(CurlTransport::Handle& handle, const CurlTransportOptions& o, const CurlTransport::Shared& shared,
           const HttpRequest& req, bool streaming, std::atomic<int64_t>& connections)
      : handle_(handle), req_(req), connections_(connections) {
    // Reset keeps the handle's caches; the multi handle keeps the connections.
    curl_easy_reset(handle_.easy);
    Configure(handle_.easy, o, shared.share, shared.tls, req, ex_, streaming);
    if (streaming) {
      ex_.pause_above = kStreamPauseAboveBytes;
      if (req.whole_answer) ex_.body.reserve(kWholeAnswerBufferBytes);
    }
    added_ = curl_multi_add_handle(handle_.multi, handle_.easy) == CURLM_OK;
    if (!added_) {
      Finish(CURLE_FAILED_INIT);
      return;
    }
    wake_ = req.context.OnDone([multi = handle_.multi] { curl_multi_wakeup(multi); });
  }

  ~Transfer() {
    wake_.Reset();
    if (added_) curl_multi_remove_handle(handle_.multi, handle_.easy);
    connections_ += ConnectsOf(handle_.easy);
    // The handle must not keep pointers into the exchange or the request.
    curl_easy_reset(handle_.easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Moves the transfer forward until it ends, the request's context is done
  // (which ends it with CURLE_ABORTED_BY_CALLBACK), or `enough` answers true;
  // between steps it waits for the socket, a Wake or kPollIntervalMs.
  void Drive(const std::function<bool()>& enough = nullptr) {
    while (!done_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(handle_.multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle_.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
      }
      if (mc != CURLM_OK) Finish(CURLE_RECV_ERROR);
      if (done_) return;
      if (req_.context.Done()) {
        Finish(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      if (enough && enough()) return;
      curl_multi_poll(handle_.multi, nullptr, 0, kPollIntervalMs, nullptr);
    }
  }

  // Ends a wait of Drive in another thread.
  void Wake() { curl_multi_wakeup(handle_.multi); }
  // Lets a paused transfer deliver again.
  void Unpause() { curl_easy_pause(handle_.easy, CURLPAUSE_CONT); }

  bool done() const { return done_; }
  CURLcode result() const { return result_; }
  Exchange& exchange() { return ex_; }
  const Exchange& exchange() const { return ex_; }

 private:
  void Finish(CURLcode code) {
    if (done_) return;
    done_ = true;
    result_ = code;
  }

  CurlTransport::Handle& handle_;
  const HttpRequest& req_;
  std::atomic<int64_t>& connections_;
  Exchange ex_;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  CallbackHandle wake_;  // wakes Drive when the request's context is done
};

}  // namespace

// A streamed answer: Read drives the transfer in the reader's thread; Close
// wakes it from any thread.
class CurlStream : public ResponseStream {
 public:
  // The handles come from the transport's pool and go back to it when the
  // answer was received to its end, so that its connection serves the next
  // request (a cache's watch after its list) instead of a new handshake.
  CurlStream(CurlTransport* transport, const HttpRequest& req)
      : transport_(transport), req_(req), handle_(transport_->Acquire()) {}
  ~CurlStream() override {
    // A transfer that ended early leaves its connection mid-answer: closed
    // with the handles.
    const bool reusable = transfer_ && transfer_->done() && transfer_->result() == CURLE_OK;
    transfer_.reset();
    if (reusable) transport_->Release(std::move(handle_));
  }

  // Starts the request and waits for the status and headers.
  Error Start() {
    if (!handle_) return Error::New("out of memory", Error::Kind::kTransport);
    transfer_.emplace(*handle_, transport_->options_, *transport_->shared_, req_, /*streaming=*/true,
                      transport_->connections_opened_);
    const Exchange& ex = transfer_->exchange();
    while (!ex.headers_done) {
      if (Error err = Abandoned()) return err;
      if (transfer_->done()) {
        if (transfer_->result() != CURLE_OK) return Failed();
        // Complete answer without a body.
        break;
      }
      if (closed_.load()) return Error::New("stream closed before the answer arrived", Error::Kind::kTransport);
      transfer_->Drive([&] { return ex.headers_done || closed_.load(); });
    }
    std::string encoding = HeaderValue(ex.headers, "Content-Encoding").value_or("");
    if (EqualFoldASCII(encoding, "gzip")) {
      gzip_ = std::make_unique<GzipDecoder>();
    } else if (!encoding.empty() && !EqualFoldASCII(encoding, "identity")) {
      return Failure(Format("answer in content encoding %q, which was not asked for", encoding));
    }
    return Error();
  }

  int status() const override { return transfer_->exchange().status; }
  const Headers& headers() const override { return transfer_->exchange().headers; }

  Result<std::string> Read() override {
    if (!gzip_) return ReadReceived();
    for (;;) {
      if (!gzip_->NeedsInput()) {
        Result<std::string> out = gzip_->Next(kStreamPauseAboveBytes);
        if (!out.ok()) return Failure(out.error().message());
        if (!out->empty()) return out;
        continue;
      }
      Result<std::string> received = ReadReceived();
      if (!received.ok()) return received;
      if (received->empty()) {
        if (closed_.load() || gzip_->AtEnd()) return std::string();
        return Failure("compressed body cut short");
      }
      gzip_->Feed(std::move(*received));
    }
  }

  void Close() override {
    closed_.store(true);
    if (transfer_) transfer_->Wake();
  }

 private:
  // A failure of this request's answer, named by method and URL.
  Error Failure(std::string_view what) const {
    return Error::New(Format("%s %q: %s", MethodName(req_.method), transport_->options_.base_url + req_.path, what),
                      Error::Kind::kTransport);
  }

  // The error of the transfer that has ended with a failure.
  Error Failed() const {
    return TransportError(transport_->options_, req_, transfer_->result(), transfer_->exchange().errbuf);
  }

  // The error of a stream whose context is done; empty while it is not.
  Error Abandoned() const {
    if (!req_.context.Done()) return Error();
    return TransportError(transport_->options_, req_, CURLE_ABORTED_BY_CALLBACK, transfer_->exchange().errbuf);
  }

  // The next piece of the body as received (compressed or not).
  Result<std::string> ReadReceived() {
    Exchange& ex = transfer_->exchange();
    for (;;) {
      if (!ex.body.empty()) {
        std::string out;
        out.swap(ex.body);
        if (req_.whole_answer) ex.body.reserve(kWholeAnswerBufferBytes);
        if (ex.paused) {
          // May deliver the held-back data into the emptied buffer at once.
          ex.paused = false;
          transfer_->Unpause();
        }
        return out;
      }
      if (closed_.load()) return std::string();
      if (Error err = Abandoned()) return err;
      if (transfer_->done()) {
        if (transfer_->result() != CURLE_OK) return Failed();
        return std::string();
      }
      transfer_->Drive([&] { return !ex.body.empty() || closed_.load(); });
    }
  }

  CurlTransport* transport_;
  const HttpRequest req_;
  std::unique_ptr<CurlTransport::Handle> handle_;  // null when out of memory
  std::optional<Transfer> transfer_;               // set by Start
  std::unique_ptr<GzipDecoder> gzip_;              // set when the body is gzip
  std::atomic<bool> closed_{false};
};

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  shared_->tls.Load(options_.ca_pem, options_.client_cert_pem, options_.client_key_pem);
}

CurlTransport::~CurlTransport() = default;

Result<std::shared_ptr<CurlTransport>> CurlTransport::New(CurlTransportOptions options) {
  GlobalInit();
  if (!options.base_url.starts_with("http://") && !options.base_url.starts_with("https://")) {
    return Error::New(Format("invalid server URL %q: the scheme must be http or https", options.base_url));
  }
  if (options.base_url.find_first_of(" \t\r\n") != std::string::npos) {
    return Error::New(Format("invalid server URL %q", options.base_url));
  }
  while (options.base_url.back() == '/') options.base_url.pop_back();
  if (!options.ca_pem.empty()) {
    if (Error err = CheckCertificates(options.ca_pem, "root certificates")) return err;
  }
  if (!options.client_cert_pem.empty() || !options.client_key_pem.empty()) {
    if (Error err = CheckKeyPair(options.client_cert_pem, options.client_key_pem)) return err;
  }
  if (options.user_agent.empty()) options.user_agent = DefaultUserAgent();
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(options)));
}

Result<std::shared_ptr<CurlTransport>> CurlTransport::FromConfig(const RestConfig& config) {
  CurlTransportOptions o;
  o.base_url = config.host;
  o.ca_pem = config.ca_pem;
  o.insecure_skip_tls_verify = config.insecure_skip_tls_verify;
  o.client_cert_pem = config.client_cert_pem;
  o.client_key_pem = config.client_key_pem;
  o.user_agent = config.user_agent;
  if (config.timeout.count() > 0) o.request_timeout = config.timeout;
  return New(std::move(o));
}

std::unique_ptr<CurlTransport::Handle> CurlTransport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  return h;
}

void CurlTransport::Release(std::unique_ptr<Handle> handle) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (idle_.size() < options_.max_idle_handles) idle_.push_back(std::move(handle));
}

void CurlTransport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    idle.swap(idle_);
  }
}

Result<HttpResponse> CurlTransport::Do(const HttpRequest& request) {
  std::unique_ptr<Handle> handle = Acquire();
  if (!handle) return Error::New("out of memory", Error::Kind::kTransport);
  Result<HttpResponse> out = [&]() -> Result<HttpResponse> {
    Transfer transfer(*handle, options_, *shared_, request, /*streaming=*/false, connections_opened_);
    transfer.Drive();
    Exchange& ex = transfer.exchange();
    if (transfer.result() != CURLE_OK) return TransportError(options_, request, transfer.result(), ex.errbuf);
    HttpResponse resp;
    resp.status = ex.status;
    resp.headers = std::move(ex.headers);
    resp.body = std::move(ex.body);
    return resp;
  }();
  Release(std::move(handle));
  return out;
}

Result<std::unique_ptr<ResponseStream>> CurlTransport::OpenStream(const HttpRequest& request) {
  auto stream = std::make_unique<CurlStream>(this, request);
  if (Error err = stream->Start()) return err;
  return std::unique_ptr<ResponseStream>(std::move(stream));
}

}  // namespace kube
