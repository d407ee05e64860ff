/*
 * Registers one GET route through the HttpEndpoint helper and serializes the metrics registry anew
 * on every request, so a scrape gets the current values.
 */
#include "warden/metrics_endpoint.h"

#include <httplib.h>

#include "ctrl/metrics/metrics.h"

namespace warden {

kube::Result<std::unique_ptr<HttpEndpoint>> MetricsServer::Start(std::string_view address) {
  return HttpEndpoint::Start(address, "metrics", "metrics", [](httplib::Server& server) {
    server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ctrl::metrics::Serialize(), "text/plain; version=0.0.4; charset=utf-8");
    });
  });
}

}  // namespace warden
