/*
 * Connects a cache's informer to a controller's event handler. Start gets the informer for the
 * kind, stores it under mu_ and registers an adapter, which wraps each notification in an event
 * and passes it on with the queue. HasSynced asks the stored informer, so it is false until Start
 * has stored one.
 */
#include "ctrl/source/source.h"

#include "kube/core/format.h"

namespace ctrl {
namespace {

// Turns an informer's notifications into a controller's events.
class EventAdapter : public ResourceEventHandler {
 public:
  EventAdapter(std::shared_ptr<EventHandler> handler, std::shared_ptr<RateLimitingInterface> queue)
      : handler_(std::move(handler)), queue_(std::move(queue)) {}

  void OnAdd(const kube::Object& obj, bool) override { handler_->Create(CreateEvent{obj}, *queue_); }
  void OnUpdate(const kube::Object& old_obj, const kube::Object& new_obj) override {
    handler_->Update(UpdateEvent{old_obj, new_obj}, *queue_);
  }
  void OnDelete(const kube::Object& obj, bool final_state_unknown) override {
    handler_->Delete(DeleteEvent{obj, final_state_unknown}, *queue_);
  }

 private:
  const std::shared_ptr<EventHandler> handler_;
  const std::shared_ptr<RateLimitingInterface> queue_;
};

}  // namespace

kube::Error Kind::Start(const Context& ctx, std::shared_ptr<EventHandler> handler,
                        std::shared_ptr<RateLimitingInterface> queue) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (informer_) return kube::Errorf("source %s was started already", String());
  }
  // Called without mu_, so HasSynced need not wait for the cache. An error leaves informer_ unset,
  // and Start may be tried again.
  auto informer = cache_->GetInformerForKind(ctx, gvk_);
  if (!informer.ok()) return informer.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another Start may have stored its informer while mu_ was free; this second check lets just
    // one caller add a handler.
    if (informer_) return kube::Errorf("source %s was started already", String());
    informer_ = *informer;
  }
  (*informer)->AddEventHandler(std::make_shared<EventAdapter>(std::move(handler), std::move(queue)));
  return kube::Error();
}

bool Kind::HasSynced() const {
  std::shared_ptr<Informer> informer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    informer = informer_;
  }
  return informer && informer->HasSynced();
}

std::string Kind::String() const { return "Kind=" + gvk_.kind; }

}  // namespace ctrl
