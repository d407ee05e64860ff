// Whether Gatekeeper's namespace is going away: removal and detach pass over
// the namespaced objects of a namespace that is gone or terminating.
//
// Runs synchronously on the calling thread; keeps no state.
#pragma once

#include <string_view>

#include "kube/client/client.h"
#include "kube/core/result.h"

namespace warden::controllers {

// Whether the namespace `name` (key: `ns`/`name`, `ns` empty for a
// namespace) is gone or in phase "Terminating": true when it is absent or
// terminating. Other read errors: "fetching namespace '<ns>/<name>': <cause>".
kube::Result<bool> isNamespaceTerminating(const kube::Context& ctx, kube::Reader& reader, std::string_view ns,
                                          std::string_view name);

}  // namespace warden::controllers
