// Decouple: the detach controller's cleanup. It lets go of the Gatekeeper
// installation by stripping the owner references from the managed objects
// (unsetOwnerReferences in helper.h), so that deleting the platform's
// Extension owner no longer deletes Gatekeeper.
//
// Runs on the detach controller's worker, only after the detach lock has
// stopped and drained the Gatekeeper controller; keeps no state.
#pragma once

#include "ctrl/context.h"
#include "kube/core/error.h"
#include "warden/controllers/detachconfig/detachconfig_controller.h"

namespace warden::controllers {

// A detachconfig::CleanupFunc: calls unsetOwnerReferences with the
// reconciler (its client operations; reads through its APIReader when it
// has one), its logger, its K8sVersion and its
// scheme, and returns that call's error unchanged - no error only when every
// managed Gatekeeper object present has lost its owner references. Error
// "decoupling needs the reconciler's scheme" when the reconciler has none.
// The client has no cancellation: the calls run to completion whatever
// becomes of `ctx`.
kube::Error Decouple(const ctrl::Context& ctx, detachconfig::DetachConfigReconciler& r);

}  // namespace warden::controllers
