/*
 * Holds one version text under a mutex and replaces it only after a successful, non-empty read.
 * Refresh claims the interval under the lock, reads with the lock released, then locks again to
 * store the result, so Current never waits for the network. IsKindNotServed is the separate check
 * by which a caller decides that a Refresh is worthwhile.
 */
#include "kube/discovery/server_version.h"

#include <utility>

#include "kube/discovery/rest_mapper.h"

namespace kube {

bool IsKindNotServed(const Error& err) {
  if (!err) return false;
  if (IsNoMatchError(err)) return true;
  if (!IsNotFound(err)) return false;
  const APIStatus* status = err.status();
  // A not-found error carrying no status, no details or no name counts as an unserved path; one
  // that names an object does not.
  return status == nullptr || !status->details.has_value() || status->details->name.empty();
}

ServerVersionTracker::ServerVersionTracker(std::string version, ReadFunc read,
                                           std::chrono::steady_clock::duration min_interval, SteadyClock clock)
    : read_(std::move(read)),
      min_interval_(min_interval),
      clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      version_(std::move(version)) {}

std::shared_ptr<ServerVersionTracker> ServerVersionTracker::ForDiscovery(std::string version,
                                                                         std::shared_ptr<DiscoveryClient> discovery,
                                                                         std::chrono::steady_clock::duration min_interval) {
  // The function shares ownership of the client, keeping it alive as long as the tracker.
  ReadFunc read = [discovery = std::move(discovery)]() -> Result<std::string> {
    Result<VersionInfo> info = discovery->ServerVersion();
    if (!info.ok()) return info.error();
    return info->git_version;
  };
  return std::make_shared<ServerVersionTracker>(std::move(version), std::move(read), min_interval);
}

std::string ServerVersionTracker::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

Result<ServerVersionTracker::Refreshed> ServerVersionTracker::Refresh() {
  Refreshed out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.previous = version_;
    out.current = version_;
    const auto now = clock_();
    // Without reread_, a clock starting near zero would hold back the first read. With 30s, an age
    // of 29s returns the held text and exactly 30s reads.
    if (reread_ && now - last_reread_ < min_interval_) return out;
    // Taken before the read, so that callers arriving meanwhile wait for the
    // next interval instead of reading too.
    reread_ = true;
    last_reread_ = now;
  }
  out.read = true;
  Result<std::string> read = read_ ? read_() : Result<std::string>(Error::New("no way to read the server version"));
  if (!read.ok()) return Error::Wrap("reading the server version", read.error());
  if (read->empty()) return Error::New("reading the server version: the server reported an empty version");

  std::lock_guard<std::mutex> lock(mu_);
  // Taken again because another Refresh may have stored a version during this read.
  out.previous = version_;
  version_ = *read;
  out.current = version_;
  out.changed = out.current != out.previous;
  return out;
}

}  // namespace kube
