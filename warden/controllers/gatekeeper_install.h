// The free pieces of the Gatekeeper controller's install and removal flow:
// the settings outcome a pass records, removing Gatekeeper, switching its
// enforcement off, and the kinds an installation reads. The reconciler's own
// steps (reconcileGatekeeper, updateGkState, shouldInstallWebhook) are its
// methods (gatekeeper_controller.h).
//
// All functions run synchronously on the calling thread and keep no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/log/logger.h"
#include "warden/controllers/dynamicconfig/setting.h"

namespace warden::controllers {

// A fresh settings wrapper: nothing read yet (phase "Unspecified"), the one
// condition "Ready" false.
dynamicconfig::SettingStateWrapper newSettingState();

// The three steps of the install condition "InstallGatekeeper" in a wrapper
// that Parse has filled. Started: false. A failure with the text `failure`:
// the condition keeps false with reason "FailedToInstallGatekeeper" and the
// text, which also becomes the settings' message, the phase "Error".
// Installed: the condition true, and "Ready" tells whether the policy
// settings were applied (phase "Applied") or, the phase being "Error" after
// a setting that could not be read, Gatekeeper runs with the defaults.
void startInstallCondition(dynamicconfig::SettingStateWrapper& ss);
void recordInstallFailure(dynamicconfig::SettingStateWrapper& ss, const std::string& failure);
void recordInstalled(dynamicconfig::SettingStateWrapper& ss);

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

// The kinds an installation for `k8sVersion` reads through the cache, each
// with the namespace it reads them in ("" for cluster-scoped kinds): those
// of the manifest's objects, and the Extension that owns the cluster-wide
// objects. Start-up has them cached from the start; a read of a kind no
// watch caches yet would otherwise start its informer in the middle of the
// first installation and wait for its list.
std::vector<std::pair<kube::GroupVersionKind, std::string>> installReads(std::string_view k8sVersion);

}  // namespace warden::controllers
