// Builder: sets up a controller with a manager in one statement.
//
//   Error err = ControllerManagedBy(mgr)
//                   .Named("gatekeeper-controller")
//                   .For(kOpaPolicy)
//                   .Watches(kDeployment, EnqueueRequestsFromMapFunc(fn))
//                   .Complete(reconciler);
//
// For names the primary kind, watched with EnqueueRequestForObject; Watches
// adds a kind with any handler, in the order given. Complete builds the
// controller, starts its watches through the manager's cache and adds it to
// the manager.
//
// Not synchronised: build on one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctrl/controller/controller.h"
#include "ctrl/handler/event_handler.h"
#include "ctrl/manager/manager.h"
#include "kube/core/gvk.h"

namespace ctrl {

class Builder {
 public:
  explicit Builder(Manager& mgr) : mgr_(&mgr) {}

  Builder& Named(std::string name);
  Builder& For(kube::GroupVersionKind gvk);
  Builder& Watches(kube::GroupVersionKind gvk, std::shared_ptr<EventHandler> handler);

  // Errors: For missing ("must provide an object for reconciliation"), For
  // given twice ("For(...) should only be called once, could not assign
  // multiple objects for reconciliation"), a name used by another
  // controller of the manager ("controller with name X already exists.
  // Controller names must be unique to avoid multiple controllers reporting
  // to the same metric"), and the controller's and the watches' errors.
  // Without Named, the name is the primary kind in lower case.
  kube::Result<std::shared_ptr<Controller>> Build(std::shared_ptr<Reconciler> reconciler);
  kube::Error Complete(std::shared_ptr<Reconciler> reconciler);

 private:
  Manager* mgr_;
  std::string name_;
  std::optional<kube::GroupVersionKind> for_;
  int for_calls_ = 0;
  std::vector<std::pair<kube::GroupVersionKind, std::shared_ptr<EventHandler>>> watches_;
  ControllerOptions options_;
};

inline Builder ControllerManagedBy(Manager& mgr) { return Builder(mgr); }

}  // namespace ctrl
