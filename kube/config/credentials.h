// Credential providers: where the bearer token (and, from exec plugins, the
// client certificate) of each request comes from.
//
// The REST client asks its provider before every request and tells it about a
// 401 answer with Invalidate, after which the provider reads its source again.
// Providers are shared by all threads of a client: every method is safe to
// call concurrently. Credentials are secrets: nothing here logs them, and
// error texts never contain them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kube/config/rest_config.h"
#include "kube/core/clock.h"
#include "kube/core/result.h"

namespace kube {

struct Credentials {
  std::string bearer_token;     // "" for none
  std::string client_cert_pem;  // from an exec plugin; "" for none
  std::string client_key_pem;

  bool operator==(const Credentials&) const = default;
};

// Wall clock seam for tests.
WallClock SystemClock();

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // The credentials for the next request. An error when no credentials can be
  // produced at all (a provider that once succeeded keeps its last good ones
  // when its source fails, as long as they have not expired).
  virtual Result<Credentials> Get() = 0;
  // Reports that the server refused `rejected` with 401: the next Get reads
  // the source again. Credentials other than the current ones are ignored
  // (another thread has already refreshed them).
  virtual void Invalidate(const Credentials& rejected) = 0;
};

// A fixed token; Invalidate changes nothing.
class StaticTokenProvider : public CredentialProvider {
 public:
  explicit StaticTokenProvider(std::string token) { creds_.bearer_token = std::move(token); }
  Result<Credentials> Get() override { return creds_; }
  void Invalidate(const Credentials&) override {}

 private:
  Credentials creds_;
};

// A token read from a file that may be rewritten at any time (a projected
// service-account token). The file is read again when the last read is older
// than a minute less ten seconds, or after Invalidate. When a read fails or
// finds an empty file, the last good token is kept and the next Get tries
// again.
class TokenFileProvider : public CredentialProvider {
 public:
  static constexpr std::chrono::seconds kRereadAfter{50};

  // Reads the file once. Fails when it cannot be read and `fallback_token` is
  // empty; with a fallback, the fallback serves until a read succeeds.
  static Result<std::shared_ptr<TokenFileProvider>> New(std::string path, std::string fallback_token = "",
                                                        WallClock clock = SystemClock());

  Result<Credentials> Get() override;
  void Invalidate(const Credentials& rejected) override;

 private:
  TokenFileProvider(std::string path, WallClock clock) : path_(std::move(path)), clock_(std::move(clock)) {}
  // Reads the file; keeps the old token on failure. Caller holds mu_.
  Error ReadLocked();

  const std::string path_;
  const WallClock clock_;
  std::mutex mu_;
  std::string token_;
  std::chrono::system_clock::time_point read_at_{};
  bool stale_ = true;
};

// The provider a RestConfig asks for: exec plugin, else token file, else
// fixed token; nullptr when the configuration carries none of them (client
// certificate or anonymous access).
Result<std::shared_ptr<CredentialProvider>> NewCredentialProvider(const RestConfig& config,
                                                                  WallClock clock = SystemClock());

}  // namespace kube
