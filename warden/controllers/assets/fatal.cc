/*
 * Logs the message first because std::_Exit ends the process without running atexit handlers.
 */
#include "warden/controllers/assets/fatal.h"

#include <cstdlib>

#include "kube/log/logger.h"

namespace warden::assets {

void Fatal(std::string_view message) {
  kube::log::RootLogger().WithName("fatal").Error(kube::Error(), message);
  std::_Exit(1);
}

}  // namespace warden::assets
