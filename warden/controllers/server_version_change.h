// Following a control-plane upgrade without a restart. The operator builds
// Gatekeeper's objects for the server version read at start-up; after an
// upgrade a kind of that build may no longer be served, and a pass fails
// with "kind not served". The Gatekeeper and the detach controllers then
// have the version read again and, when it changed, run their pass once more
// for the new version.
//
// Callable from either controller's worker; the tracker is thread-safe and
// rate-limits its reads.
#pragma once

#include <string>

#include "kube/core/error.h"
#include "kube/discovery/server_version.h"
#include "kube/log/logger.h"

namespace warden::controllers {

// When `err` says a kind is not served and `tracker` is not null: reads the
// server's version again (rate-limited) and, when the text differs from
// `version` (the one the failed pass was built for: the other controller
// may have read the new text first), logs "Kubernetes server version
// changed" (keys "previous" and "version") and takes the new text into
// `version`. True exactly when `version` changed. A failed read is logged
// ("unable to read the server version again") and answers false.
bool followServerVersion(kube::ServerVersionTracker* tracker, const kube::Error& err, std::string& version,
                         const kube::log::Logger& log);

}  // namespace warden::controllers
