// The framework's loggers. The root logger is the process-wide
// kube::log root: installing one (SetLogger) redirects every logger the
// runtime derived from it, before or after.
//
// Thread-safe.
#pragma once

#include "kube/log/logger.h"

namespace ctrl {

// Installs `logger` as the root logger.
void SetLogger(kube::log::Logger logger);
// The root logger, unnamed.
kube::log::Logger Log();
// The runtime's own records: "ctrl".
kube::log::Logger RuntimeLog();
// The cache's records: "ctrl.object-cache".
kube::log::Logger ObjectCacheLog();

}  // namespace ctrl
