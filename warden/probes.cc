/*
 * Hands two GET routes to HttpEndpoint::Start, which takes care of the address. Each request calls
 * its callback again, so the answer follows the state at that moment.
 */
#include "warden/probes.h"

#include <utility>

#include <httplib.h>

namespace warden {

kube::Result<std::unique_ptr<HttpEndpoint>> HealthProbeServer::Start(std::string_view address,
                                                                     std::function<bool()> ready,
                                                                     std::function<kube::Error()> healthy) {
  // Borrows the parameters by reference and moves them into the handlers, so it has to run once,
  // before Start returns.
  return HttpEndpoint::Start(address, "health probe", "health probes", [&](httplib::Server& server) {
    server.Get("/healthz", [healthy = std::move(healthy)](const httplib::Request&, httplib::Response& res) {
      kube::Error err = healthy ? healthy() : kube::Error();
      if (err) {
        res.status = 500;
        res.set_content("unhealthy: " + err.message(), "text/plain; charset=utf-8");
        return;
      }
      res.set_content("ok", "text/plain; charset=utf-8");
    });
    // An empty `ready` answers 503, whereas an empty `healthy` answers 200.
    server.Get("/readyz", [ready = std::move(ready)](const httplib::Request&, httplib::Response& res) {
      if (ready && ready()) {
        res.set_content("ok", "text/plain; charset=utf-8");
      } else {
        res.status = 503;
        res.set_content("not ready", "text/plain; charset=utf-8");
      }
    });
  });
}

}  // namespace warden
