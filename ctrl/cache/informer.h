// The informer contract: a watch-backed store of one kind to which event
// handlers and indexes can be added, whatever implements it (one informer,
// or a fan-out over several).
//
// Event handlers see, in order, every change the informer applies to its
// store: OnAdd for a new object, OnUpdate with the old and the new object,
// OnDelete with the object's final state. When an informer lists again (its
// watch was too old) and an object it held is gone, OnDelete receives the
// last state the informer knew with final_state_unknown set. A handler added
// while the informer runs first receives OnAdd for every object it holds.
// Periodic resyncs deliver OnUpdate(obj, obj) for every object.
//
// Thread-safety: informers are used from any thread. Each handler is called
// from one thread at a time, never concurrently with itself; a handler
// should return quickly (the informer's events wait behind it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ctrl/cache/store.h"
#include "kube/core/error.h"
#include "kube/core/object.h"

namespace ctrl {

class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  // `is_in_initial_list`: the object came with the informer's first list.
  virtual void OnAdd(const kube::Object& obj, bool is_in_initial_list) = 0;
  virtual void OnUpdate(const kube::Object& old_obj, const kube::Object& new_obj) = 0;
  // `obj` is the final state the server reported, or, with
  // `final_state_unknown`, the last state the informer saw.
  virtual void OnDelete(const kube::Object& obj, bool final_state_unknown) = 0;
};

// A handler made of functions; an absent function ignores its events.
class ResourceEventHandlerFuncs : public ResourceEventHandler {
 public:
  std::function<void(const kube::Object&, bool)> add_func;
  std::function<void(const kube::Object&, const kube::Object&)> update_func;
  std::function<void(const kube::Object&, bool)> delete_func;

  void OnAdd(const kube::Object& obj, bool initial) override {
    if (add_func) add_func(obj, initial);
  }
  void OnUpdate(const kube::Object& old_obj, const kube::Object& new_obj) override {
    if (update_func) update_func(old_obj, new_obj);
  }
  void OnDelete(const kube::Object& obj, bool unknown) override {
    if (delete_func) delete_func(obj, unknown);
  }
};

class Informer {
 public:
  virtual ~Informer() = default;
  // Adds a handler with the informer's own resync period.
  virtual void AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) = 0;
  // Adds a handler resynced every `resync_period` (zero: never; periods
  // below one second count as one second).
  virtual void AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler> handler,
                                               std::chrono::milliseconds resync_period) = 0;
  // Adds indexes to the informer's store (see Store::AddIndexers).
  virtual kube::Error AddIndexers(const Indexers& indexers) = 0;
  // True once the informer's first list is in its store.
  virtual bool HasSynced() const = 0;
};

}  // namespace ctrl
