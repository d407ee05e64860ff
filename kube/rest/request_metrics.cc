/*
 * Holds one process-wide receiver behind a mutex. Readers get their own shared_ptr, so a receiver
 * replaced meanwhile stays alive until they drop it.
 */
#include "kube/rest/request_metrics.h"

#include <mutex>

namespace kube {
namespace {

std::mutex receiver_mu;
std::shared_ptr<RequestMetrics> receiver;

}  // namespace

void SetRequestMetrics(std::shared_ptr<RequestMetrics> metrics) {
  std::lock_guard<std::mutex> lock(receiver_mu);
  receiver = std::move(metrics);
}

std::shared_ptr<RequestMetrics> GetRequestMetrics() {
  std::lock_guard<std::mutex> lock(receiver_mu);
  return receiver;
}

// The result points into the caller's text and must not outlive it.
std::string_view HostOfURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t path = url.find('/');
  if (path != std::string_view::npos) url = url.substr(0, path);
  return url;
}

}  // namespace kube
