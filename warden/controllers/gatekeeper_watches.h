// The watches of the Gatekeeper controller turned into requests: which
// events of the managed Gatekeeper objects, the operator's
// ExtensionIntegration and the tuning ConfigMaps start a reconcile. Every
// such event maps to the one fixed request ("" / "mock-opa-policy"), so a
// burst of changes waiting in the queue costs one reconcile.
//
// The mapping functions and vweventhandler run on the cache's informer
// threads and keep no state.
#pragma once

#include <utility>

#include "ctrl/handler/event_handler.h"
#include "kube/core/object.h"
#include "kube/log/logger.h"

namespace warden::controllers {

// The name of the one request every mapped event becomes.
inline constexpr const char* kMockOpaPolicyName = "mock-opa-policy";

// Mapping functions from a watched object to the requests it stands for:
// the one request "" / "mock-opa-policy" when the object is of interest
// (logged at info, "resource triggered reconciliation", keys "name" and
// "namespace"), else none (logged at verbosity 1, "object not watched by
// policy-warden", same keys). Records go through `log`.
//
// Of interest: for gkResourceToOpaPolicy, an object carrying both the
// managed annotation and the label "gatekeeper.sh/system" (any value); for
// gkEndpointsToOpaPolicy, one carrying the label (Endpoints inherit their
// Service's labels, never its annotations: asking for both marks would never
// let the readiness of the webhook service's endpoints through); for
// extIntToOpaPolicy, one named "policy-warden"; for configMapToOpaPolicy,
// one named "kvt-feature-flags" or "policy-settings". Namespaces are not
// looked at.
ctrl::MapFunc gkResourceToOpaPolicy(kube::log::Logger log);
ctrl::MapFunc gkEndpointsToOpaPolicy(kube::log::Logger log);
ctrl::MapFunc extIntToOpaPolicy(kube::log::Logger log);
ctrl::MapFunc configMapToOpaPolicy(kube::log::Logger log);

// The handler of the ValidatingWebhookConfiguration watch: only the deletion
// of an object carrying the managed annotation and the label
// "gatekeeper.sh/system" queues requests (those toRequests returns); every
// other event is ignored.
class vweventhandler : public ctrl::EventHandler {
 public:
  explicit vweventhandler(ctrl::MapFunc toRequests) : toRequests(std::move(toRequests)) {}

  void Create(const ctrl::CreateEvent& event, ctrl::RateLimitingInterface& queue) override;
  void Update(const ctrl::UpdateEvent& event, ctrl::RateLimitingInterface& queue) override;
  void Delete(const ctrl::DeleteEvent& event, ctrl::RateLimitingInterface& queue) override;
  void Generic(const ctrl::GenericEvent& event, ctrl::RateLimitingInterface& queue) override;

  // Adds every request toRequests returns for `obj` to `queue`, in order.
  void mapAndEnqueue(ctrl::RateLimitingInterface& queue, const kube::Object& obj);

  const ctrl::MapFunc toRequests;
};

}  // namespace warden::controllers
