// Context: the stop signal that every long-running part of the runtime
// obeys. A Context is a cheap handle on shared state that becomes "done"
// once: when its cancel function runs, when its parent is done, or when its
// deadline passes. Once done it stays done and Err() tells why.
//
// Children follow their parents: cancelling a parent cancels every context
// derived from it, never the other way round. Work that blocks elsewhere (a
// watch stream, a condition variable) hooks itself to a context with OnDone.
//
// Thread-safe: copies of a Context, and its cancel function, may be used from
// any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kube/core/error.h"

namespace kube {

namespace internal {
struct ContextState;
}  // namespace internal

// "context canceled": the context was cancelled.
const Error& ErrCanceled();
// "context deadline exceeded": the context's deadline passed.
const Error& ErrDeadlineExceeded();

class Context;
// Cancels its context (and the context's children) with ErrCanceled. Safe to
// call any number of times, from any thread; only the first call counts.
using CancelFunc = std::function<void()>;

// Keeps a callback registered with Context::OnDone. Destroying or Reset-ting
// it removes the callback; if the callback is running on another thread at
// that moment, Reset waits for it to return, so that what the callback
// touches may be destroyed right after. Move-only.
class [[nodiscard]] CallbackHandle {
 public:
  CallbackHandle() = default;
  ~CallbackHandle() { Reset(); }
  CallbackHandle(CallbackHandle&& other) noexcept { *this = std::move(other); }
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;

  // Removes the callback (waiting for a running one as above). Must not be
  // called from inside the callback itself.
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done.
  Context() = default;
  static Context Background() { return Context(); }

  // A child of `parent` that is also cancelled by the returned function.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child of `parent` that is done at `deadline` (with ErrDeadlineExceeded)
  // at the latest; the parent's earlier deadline wins.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A context that is done once `a` or `b` is (with the error of the one
  // that ended it), with the earlier of their deadlines: a request's own
  // context joined with the stop of what serves it. When one of them is
  // Background(), the other itself.
  static Context Joined(const Context& a, const Context& b);

  // True once the context is done.
  bool Done() const;
  // Empty while not done; ErrCanceled() or ErrDeadlineExceeded() afterwards.
  Error Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done. Never returns for Background().
  void Wait() const;
  // Blocks until the context is done or `timeout` has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;

  // Runs `fn` once when the context becomes done, on the thread that cancels
  // it (the deadline timer's thread for deadlines), or at once on this thread
  // when it is done already. `fn` must not block for long and must not
  // cancel-and-wait on the handle that registered it. Callbacks on
  // Background() never run.
  CallbackHandle OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<Clock::time_point> deadline);
  // Makes `parent` cancel `child` (with the parent's error) once done; the
  // registration is kept in `child`'s slot `slot` until `child` is done.
  static void Follow(const Context& parent, const std::shared_ptr<internal::ContextState>& child, int slot);

  std::shared_ptr<internal::ContextState> state_;  // null for Background()
};

}  // namespace kube
