// The free pieces of the Gatekeeper controller's install and removal flow:
// removing Gatekeeper, switching its enforcement off, and recognising the
// failures that Gatekeeper's own admission webhooks cause. The reconciler's
// methods of that flow (reconcileGatekeeper, updateGkState,
// shouldInstallWebhook) are declared with GatekeeperReconciler.
//
// All functions run synchronously on the calling thread and keep no state.
#pragma once

#include <string_view>

#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/log/logger.h"

namespace warden::controllers {

// Text fragments of the failures Gatekeeper's webhooks cause: a denial by
// its namespace-label check, or one of its webhooks unreachable.
inline constexpr std::string_view admissionErrors[] = {
    "admission webhook \"check-ignore-label.gatekeeper.sh\" denied the request",
    "failed calling webhook \"check-ignore-label.gatekeeper.sh\"",
    "failed calling webhook \"validation.gatekeeper.sh\"",
};

// Wraps `err` as an admission error: the result prints exactly `err`'s text,
// keeps `err` reachable (IsForbidden and the like still answer through it),
// and isAdmissionError recognises it whatever the text. An empty `err` gives
// an empty error.
kube::Error admissionError(const kube::Error& err);

// False for no error; true for an error made by admissionError (also when
// wrapped further); otherwise true exactly when the error's text contains one
// of the admissionErrors fragments.
bool isAdmissionError(const kube::Error& err);

// False for no error; true for an API conflict; otherwise isAdmissionError.
bool isAdmissionOrRetryError(const kube::Error& err);

// Deletes every managed Gatekeeper object of the manifest set for a server of
// version `k8sVersion`, in deletion order (validating webhook configuration
// first, namespace last), passing over the namespaced ones when
// "gatekeeper-system" is gone or terminating. The first failure is returned
// unchanged.
kube::Error deleteGatekeeper(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                             std::string_view k8sVersion);

// Deletes the validating webhook configuration
// "gatekeeper-validating-webhook-configuration" when it carries the managed
// marker (logged "gatekeeper enforcement disabled"); leaves a foreign one
// alone (logged "ValidatingWebHookConfiguration not owned by ZARN, skipping
// disable", key "name"). Absent: nothing to do. Errors: the read's error
// unchanged; "disabling webhookconfiguration: <cause>" when the delete fails.
kube::Error disableGatekeeper(const ctrl::Context& ctx, kube::Client& client, const kube::log::Logger& log);

}  // namespace warden::controllers
