#include "warden/controllers/server_version_change.h"

namespace warden::controllers {

bool followServerVersion(kube::ServerVersionTracker* tracker, const kube::Error& err, std::string& version,
                         const kube::log::Logger& log) {
  if (tracker == nullptr || !kube::IsKindNotServed(err)) return false;
  kube::Result<kube::ServerVersionTracker::Refreshed> refreshed = tracker->Refresh();
  if (!refreshed.ok()) {
    log.Error(refreshed.error(), "unable to read the server version again");
    return false;
  }
  if (refreshed->current == version) return false;
  log.Info("Kubernetes server version changed", {{"previous", version}, {"version", refreshed->current}});
  version = refreshed->current;
  return true;
}

}  // namespace warden::controllers
