/*
 * Turns watch events into work-queue requests, taken either from the object's own namespace and
 * name or from a mapping function. Neither handler keeps anything between events except that
 * function, so calls from several threads meet only in the function and the queue.
 */
#include "ctrl/handler/event_handler.h"

#include <algorithm>

namespace ctrl {
namespace {

Request RequestFor(const kube::Object& obj) { return Request{obj.GetNamespace(), obj.GetName()}; }

class MapHandler : public EventHandler {
 public:
  explicit MapHandler(MapFunc fn) : fn_(std::move(fn)) {}

  void Create(const CreateEvent& e, RateLimitingInterface& q) override { Enqueue({&e.object}, q); }
  void Update(const UpdateEvent& e, RateLimitingInterface& q) override {
    Enqueue({&e.object_old, &e.object_new}, q);
  }
  void Delete(const DeleteEvent& e, RateLimitingInterface& q) override { Enqueue({&e.object}, q); }
  void Generic(const GenericEvent& e, RateLimitingInterface& q) override { Enqueue({&e.object}, q); }

 private:
  // `seen` lives for one call, so duplicates are dropped within one event, across the old and new
  // object, but not between events. If the old object maps to a, b and the new one to b, c, the
  // queue gets a, b, c. The search is linear, so cost grows with the square of the distinct
  // requests.
  void Enqueue(std::initializer_list<const kube::Object*> objects, RateLimitingInterface& q) {
    std::vector<Request> seen;
    for (const kube::Object* obj : objects) {
      for (const Request& r : fn_(*obj)) {
        if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
        seen.push_back(r);
        q.Add(r);
      }
    }
  }

  MapFunc fn_;
};

}  // namespace

void EnqueueRequestForObject::Create(const CreateEvent& e, RateLimitingInterface& q) { q.Add(RequestFor(e.object)); }

void EnqueueRequestForObject::Update(const UpdateEvent& e, RateLimitingInterface& q) {
  Request r = RequestFor(e.object_new);
  q.Add(r);
  Request old = RequestFor(e.object_old);
  // An update normally keeps namespace and name, so the two requests are equal and one Add is
  // made.
  if (old != r) q.Add(old);
}

void EnqueueRequestForObject::Delete(const DeleteEvent& e, RateLimitingInterface& q) { q.Add(RequestFor(e.object)); }

void EnqueueRequestForObject::Generic(const GenericEvent& e, RateLimitingInterface& q) { q.Add(RequestFor(e.object)); }

std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc fn) { return std::make_shared<MapHandler>(std::move(fn)); }

}  // namespace ctrl
