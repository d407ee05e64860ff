// Runnable: anything the manager runs for its whole life - controllers, or
// any task added with Manager::Add.
//
// Start blocks until `ctx` is done (or the runnable fails) and returns the
// runnable's error; an error ends the manager's run.
#pragma once

#include <functional>

#include "ctrl/context.h"
#include "kube/core/error.h"

namespace ctrl {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual kube::Error Start(const Context& ctx) = 0;
};

// A Runnable made of a function.
class RunnableFunc : public Runnable {
 public:
  explicit RunnableFunc(std::function<kube::Error(const Context&)> fn) : fn_(std::move(fn)) {}
  kube::Error Start(const Context& ctx) override { return fn_(ctx); }

 private:
  std::function<kube::Error(const Context&)> fn_;
};

}  // namespace ctrl
