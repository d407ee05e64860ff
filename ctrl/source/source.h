// Sources: where a controller's events come from.
//
// Kind is the source of a controller's watches: the events of one kind from
// a cache's informer, passed to an event handler together with the
// controller's queue.
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ctrl/cache/cache.h"
#include "ctrl/context.h"
#include "ctrl/handler/event_handler.h"
#include "ctrl/workqueue/queue.h"
#include "kube/core/gvk.h"

namespace ctrl {

class Source {
 public:
  virtual ~Source() = default;
  // Begins delivering events to `handler` with `queue`. Errors: the source
  // cannot begin (for Kind: the cache has no informer for the kind).
  virtual kube::Error Start(const Context& ctx, std::shared_ptr<EventHandler> handler,
                            std::shared_ptr<RateLimitingInterface> queue) = 0;
  // True once the source delivers from a complete view (Kind: its
  // informer has synced). False before Start.
  virtual bool HasSynced() const = 0;
  // What the source watches, for logs and errors ("Kind=OpaPolicy").
  virtual std::string String() const = 0;
};

class Kind : public Source {
 public:
  Kind(std::shared_ptr<Informers> cache, kube::GroupVersionKind gvk)
      : cache_(std::move(cache)), gvk_(std::move(gvk)) {}

  // Adds a handler to the kind's informer (created when missing) that turns
  // its add, update and delete notifications into Create, Update and Delete
  // events. Error: a second Start ("source Kind=X was started already"), or
  // the cache's.
  kube::Error Start(const Context& ctx, std::shared_ptr<EventHandler> handler,
                    std::shared_ptr<RateLimitingInterface> queue) override;
  bool HasSynced() const override;
  std::string String() const override;
  const kube::GroupVersionKind& gvk() const { return gvk_; }

 private:
  const std::shared_ptr<Informers> cache_;
  const kube::GroupVersionKind gvk_;
  mutable std::mutex mu_;
  std::shared_ptr<Informer> informer_;
};

}  // namespace ctrl
