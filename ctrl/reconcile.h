// Reconciler: what a controller runs for each request taken from its work
// queue, and the Result that tells the queue what to do next.
//
// Outcomes, as the controller applies them:
//   - an error: the request is queued again with the rate limiter's
//     per-request back-off (the Result is then ignored);
//   - requeue_after > 0: the back-off is forgotten and the request comes
//     back after that long;
//   - requeue: the request is queued again with back-off, without an error;
//   - the zero Result and no error: success, the back-off is forgotten.
// An exception escaping Reconcile is caught, logged and counts as an error.
//
// A controller calls one Reconciler from its worker threads (one worker by
// default, so one call at a time).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "ctrl/context.h"
#include "ctrl/types.h"
#include "kube/core/error.h"

namespace ctrl {

struct Result {
  bool requeue = false;
  std::chrono::nanoseconds requeue_after{0};

  bool IsZero() const { return !requeue && requeue_after.count() == 0; }
  bool operator==(const Result&) const = default;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // Brings the world in line with what `request` names. `ctx` is cancelled
  // when the manager stops; a reconcile that is running is let finish.
  virtual std::pair<Result, kube::Error> Reconcile(const Context& ctx, const Request& request) = 0;
};

// A Reconciler made of a function.
class ReconcileFunc : public Reconciler {
 public:
  using Fn = std::function<std::pair<Result, kube::Error>(const Context&, const Request&)>;
  explicit ReconcileFunc(Fn fn) : fn_(std::move(fn)) {}
  std::pair<Result, kube::Error> Reconcile(const Context& ctx, const Request& request) override {
    return fn_(ctx, request);
  }

 private:
  Fn fn_;
};

}  // namespace ctrl
