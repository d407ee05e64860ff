/*
 * Builds each named logger from the current process-wide root on every call, adding one name per
 * level.
 */
#include "ctrl/log.h"

namespace ctrl {

void SetLogger(kube::log::Logger logger) { kube::log::SetRootLogger(std::move(logger)); }

kube::log::Logger Log() { return kube::log::RootLogger(); }

kube::log::Logger RuntimeLog() { return Log().WithName("ctrl"); }

kube::log::Logger ObjectCacheLog() { return RuntimeLog().WithName("object-cache"); }

}  // namespace ctrl
