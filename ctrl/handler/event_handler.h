// Event handlers: what a controller's watch does with each event of the
// watched kind - usually, queue the reconcile requests the event stands for.
//
//   EnqueueRequestForObject      the request naming the object itself
//   EnqueueRequestsFromMapFunc   the requests a mapping function returns (for
//                                an update: of the old and of the new object,
//                                each request queued once)
//   EventHandlerFuncs            any functions
//
// Handlers are called from an informer's handler thread, one event at a
// time per informer; a handler shared by several informers (one per
// namespace) must be safe to call from several threads, as these are.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ctrl/types.h"
#include "ctrl/workqueue/queue.h"
#include "kube/core/object.h"

namespace ctrl {

struct CreateEvent {
  kube::Object object;
};
struct UpdateEvent {
  kube::Object object_old;
  kube::Object object_new;
};
struct DeleteEvent {
  kube::Object object;
  // The object is the last state the cache knew, not the server's final one.
  bool delete_state_unknown = false;
};
struct GenericEvent {
  kube::Object object;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Create(const CreateEvent& event, RateLimitingInterface& queue) = 0;
  virtual void Update(const UpdateEvent& event, RateLimitingInterface& queue) = 0;
  virtual void Delete(const DeleteEvent& event, RateLimitingInterface& queue) = 0;
  virtual void Generic(const GenericEvent& event, RateLimitingInterface& queue) = 0;
};

// An event handler made of functions; an absent function ignores its events.
class EventHandlerFuncs : public EventHandler {
 public:
  std::function<void(const CreateEvent&, RateLimitingInterface&)> create_func;
  std::function<void(const UpdateEvent&, RateLimitingInterface&)> update_func;
  std::function<void(const DeleteEvent&, RateLimitingInterface&)> delete_func;
  std::function<void(const GenericEvent&, RateLimitingInterface&)> generic_func;

  void Create(const CreateEvent& e, RateLimitingInterface& q) override {
    if (create_func) create_func(e, q);
  }
  void Update(const UpdateEvent& e, RateLimitingInterface& q) override {
    if (update_func) update_func(e, q);
  }
  void Delete(const DeleteEvent& e, RateLimitingInterface& q) override {
    if (delete_func) delete_func(e, q);
  }
  void Generic(const GenericEvent& e, RateLimitingInterface& q) override {
    if (generic_func) generic_func(e, q);
  }
};

// Queues the request {namespace, name} of the event's object (for an
// update, of the new object, and of the old one when its name differs).
class EnqueueRequestForObject : public EventHandler {
 public:
  void Create(const CreateEvent& e, RateLimitingInterface& q) override;
  void Update(const UpdateEvent& e, RateLimitingInterface& q) override;
  void Delete(const DeleteEvent& e, RateLimitingInterface& q) override;
  void Generic(const GenericEvent& e, RateLimitingInterface& q) override;
};

// From one object to the requests it stands for.
using MapFunc = std::function<std::vector<Request>(const kube::Object&)>;

// Queues the requests `fn` returns for the event's object; for an update,
// the union of the requests of the old and of the new object, each once, in
// the order first seen.
std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc fn);

}  // namespace ctrl
