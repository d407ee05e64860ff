#include "warden/controllers/gatekeeper_watches.h"

#include <string>
#include <vector>

#include "warden/controllers/dynamicconfig/featureflag.h"
#include "warden/controllers/dynamicconfig/setting.h"
#include "warden/controllers/object_marks.h"
#include "warden/platform.h"

namespace warden::controllers {

namespace {

// A mapping function that produces the fixed request for objects `watched`
// accepts.
template <typename Pred>
ctrl::MapFunc mapWhen(kube::log::Logger log, Pred watched) {
  return [log = std::move(log), watched = std::move(watched)](const kube::Object& obj) {
    std::vector<ctrl::Request> requests;
    if (watched(obj)) {
      log.Info("resource triggered reconciliation", {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
      requests.push_back(ctrl::Request{"", kMockOpaPolicyName});
    } else {
      log.V(1).Info("object not watched by policy-warden",
                    {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
    }
    return requests;
  };
}

// The two marks of a Gatekeeper object the operator manages.
bool isManagedGatekeeperObject(const kube::Object& obj) {
  return kvtManaged(&obj) && isGatekeeperResource(&obj);
}

}  // namespace

ctrl::MapFunc gkResourceToOpaPolicy(kube::log::Logger log) {
  return mapWhen(std::move(log), isManagedGatekeeperObject);
}

ctrl::MapFunc gkEndpointsToOpaPolicy(kube::log::Logger log) {
  // The endpoints controller gives an Endpoints object its Service's labels
  // but never its annotations, so the managed annotation cannot be asked
  // for here: the Service's label is the mark.
  return mapWhen(std::move(log), [](const kube::Object& obj) { return isGatekeeperResource(&obj); });
}

ctrl::MapFunc extIntToOpaPolicy(kube::log::Logger log) {
  return mapWhen(std::move(log), [](const kube::Object& obj) { return obj.GetName() == kOperatorName; });
}

ctrl::MapFunc configMapToOpaPolicy(kube::log::Logger log) {
  return mapWhen(std::move(log), [](const kube::Object& obj) {
    std::string name = obj.GetName();
    return name == dynamicconfig::kFeatureFlagsConfigMap || name == dynamicconfig::kPolicySettingsConfigMap;
  });
}

// ---- vweventhandler ----

void vweventhandler::Create(const ctrl::CreateEvent&, ctrl::RateLimitingInterface&) {}
void vweventhandler::Update(const ctrl::UpdateEvent&, ctrl::RateLimitingInterface&) {}
void vweventhandler::Generic(const ctrl::GenericEvent&, ctrl::RateLimitingInterface&) {}

void vweventhandler::Delete(const ctrl::DeleteEvent& event, ctrl::RateLimitingInterface& queue) {
  if (isManagedGatekeeperObject(event.object)) mapAndEnqueue(queue, event.object);
}

void vweventhandler::mapAndEnqueue(ctrl::RateLimitingInterface& queue, const kube::Object& obj) {
  for (const ctrl::Request& request : toRequests(obj)) queue.Add(request);
}

}  // namespace warden::controllers
