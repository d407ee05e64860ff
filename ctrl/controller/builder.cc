/*
 * Collects a controller's name, kinds and handlers, then turns them into a running set of watches
 * in Build. The setters only record; errors surface in Build, which creates the controller,
 * reserves its name, starts the watches and registers it with the manager, stopping at the first
 * failure.
 */
#include "ctrl/controller/builder.h"

#include <cctype>

#include "ctrl/source/source.h"
#include "kube/core/format.h"

namespace ctrl {

Builder& Builder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

Builder& Builder::For(kube::GroupVersionKind gvk) {
  // Counted because for_ keeps only the last kind; Build needs the count to reject a second call.
  ++for_calls_;
  for_ = std::move(gvk);
  return *this;
}

Builder& Builder::Watches(kube::GroupVersionKind gvk, std::shared_ptr<EventHandler> handler) {
  watches_.emplace_back(std::move(gvk), std::move(handler));
  return *this;
}

kube::Result<std::shared_ptr<Controller>> Builder::Build(std::shared_ptr<Reconciler> reconciler) {
  if (for_calls_ == 0) return kube::Error::New("must provide an object for reconciliation");
  if (for_calls_ > 1) {
    return kube::Error::New("For(...) should only be called once, could not assign multiple objects for reconciliation");
  }
  std::string name = name_;
  if (name.empty()) {
    // Kind "OpaPolicy" gives "opapolicy". The unsigned char cast matters because tolower is
    // undefined for negative char values.
    for (char c : for_->kind) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  ControllerOptions options = options_;
  options.reconciler = std::move(reconciler);
  if (!options.log) options.log = mgr_->GetLogger();
  if (!options.liveness) options.liveness = mgr_->GetLiveness();
  auto controller = Controller::New(name, std::move(options));
  if (!controller.ok()) return controller.error();
  if (!mgr_->ReserveControllerName(name)) {
    return kube::Errorf(
        "controller with name %s already exists. Controller names must be unique to avoid multiple controllers "
        "reporting to the same metric",
        name);
  }
  kube::Error err =
      (*controller)->Watch(std::make_shared<Kind>(mgr_->GetCache(), *for_), std::make_shared<EnqueueRequestForObject>());
  if (err) return err;
  for (const auto& [gvk, handler] : watches_) {
    err = (*controller)->Watch(std::make_shared<Kind>(mgr_->GetCache(), gvk), handler);
    if (err) return err;
  }
  // Added last, so a controller whose watch failed to start never reaches the manager.
  err = mgr_->Add(*controller);
  if (err) return err;
  return controller;
}

kube::Error Builder::Complete(std::shared_ptr<Reconciler> reconciler) { return Build(std::move(reconciler)).error(); }

}  // namespace ctrl
