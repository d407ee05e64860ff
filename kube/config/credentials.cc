/*
 * Supplies request credentials from the source a RestConfig names. NewCredentialProvider picks the
 * source once; the token file provider then answers Get from its cached token and reads the file
 * again when the last read is too old or Invalidate has set the stale mark. Token, read time and
 * stale mark are shared state under mu_, and a failed read leaves all three as they were.
 */
#include "kube/config/credentials.h"

#include "kube/config/exec_credential.h"
#include "kube/core/format.h"

namespace kube {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

WallClock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

Result<std::shared_ptr<TokenFileProvider>> TokenFileProvider::New(std::string path, std::string fallback_token,
                                                                  WallClock clock) {
  std::shared_ptr<TokenFileProvider> p(new TokenFileProvider(std::move(path), std::move(clock)));
  // ReadLocked needs mu_ held. The lock is declared after p, so on the error return it is released
  // before p destroys the mutex.
  std::lock_guard<std::mutex> lock(p->mu_);
  p->token_ = std::move(fallback_token);
  Error err = p->ReadLocked();
  if (err && p->token_.empty()) return err;
  return p;
}

Error TokenFileProvider::ReadLocked() {
  auto content = ReadFile(path_);
  if (!content.ok()) return Errorf("reading token file: %w", content.error());
  std::string token = Trim(*content);
  if (token.empty()) return Error::New(Format("read empty token from file %q", path_));
  // Reached only with a usable token. After a failure read_at_ and stale_ keep their values, which
  // makes the next Get try again.
  token_ = std::move(token);
  read_at_ = clock_();
  stale_ = false;
  return Error();
}

Result<Credentials> TokenFileProvider::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  // With a read at 0 s, a call at 49 s uses the cached token and one at 50 s reads the file.
  if (stale_ || clock_() - read_at_ >= kRereadAfter) {
    Error err = ReadLocked();
    if (err && token_.empty()) return err;
  }
  Credentials c;
  c.bearer_token = token_;
  return c;
}

void TokenFileProvider::Invalidate(const Credentials& rejected) {
  std::lock_guard<std::mutex> lock(mu_);
  if (rejected.bearer_token == token_) stale_ = true;
}

Result<std::shared_ptr<CredentialProvider>> NewCredentialProvider(const RestConfig& config, WallClock clock) {
  if (config.exec) {
    return std::shared_ptr<CredentialProvider>(
        std::make_shared<ExecCredentialProvider>(*config.exec, ExecClusterInfo::From(config), std::move(clock)));
  }
  if (!config.bearer_token_file.empty()) {
    auto p = TokenFileProvider::New(config.bearer_token_file, config.bearer_token, std::move(clock));
    if (!p.ok()) return p.error();
    return std::shared_ptr<CredentialProvider>(*p);
  }
  if (!config.bearer_token.empty()) {
    return std::shared_ptr<CredentialProvider>(std::make_shared<StaticTokenProvider>(config.bearer_token));
  }
  return std::shared_ptr<CredentialProvider>();
}

}  // namespace kube
