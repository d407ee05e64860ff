// Decouple: the detach controller's cleanup. It lets go of the Gatekeeper
// installation by stripping the owner references from the managed objects
// (unsetOwnerReferences in owner_references.h), so that deleting the platform's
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
// reconciler (its client operations, reading through its APIReader when it
// has one), its logger, its K8sVersion (taken from its ServerVersion when
// set) and its scheme, and returns that call's error unchanged - no error
// only when every managed Gatekeeper object present has lost its owner
// references. When the call fails because a kind is not served, the
// server's version is read again (rate-limited) and, if it changed, the
// call is made once more for the new version ("Kubernetes server version
// changed" is logged). Error "decoupling needs the reconciler's scheme" when
// the reconciler has none.
// The client has no cancellation: the calls run to completion whatever
// becomes of `ctx`.
kube::Error Decouple(const ctrl::Context& ctx, detachconfig::DetachConfigReconciler& r);

}  // namespace warden::controllers
