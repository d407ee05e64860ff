#include "kube/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kube {
namespace internal {

// A context's registration with one of its parents: the parent's callback
// that cancels the child. Dropped without waiting for a cancel of the parent
// that is running that callback on another thread: the callback reaches the
// child only through a weak pointer, so nothing it touches goes away, and a
// joined context cancelled from both of its parents at once would otherwise
// have each cancelling thread wait for the other.
struct ParentLink {
  std::shared_ptr<ContextState> parent;
  uint64_t id = 0;

  ParentLink() = default;
  ParentLink(ParentLink&& other) noexcept { *this = std::move(other); }
  ParentLink& operator=(ParentLink&& other) noexcept;
  ~ParentLink() { Drop(); }
  void Drop();
};

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // True while the cancelling thread runs the callbacks taken out at cancel.
  bool running = false;
  std::thread::id canceller;
  // This context's registrations with its parents (a second one for a
  // joined context); dropped once done.
  ParentLink parents[2];
};

ParentLink& ParentLink::operator=(ParentLink&& other) noexcept {
  if (this != &other) {
    Drop();
    parent = std::move(other.parent);
    id = other.id;
    other.parent.reset();
  }
  return *this;
}

void ParentLink::Drop() {
  if (!parent) return;
  std::shared_ptr<ContextState> p = std::move(parent);
  parent.reset();
  std::lock_guard<std::mutex> lock(p->mu);
  p->callbacks.erase(id);
}

}  // namespace internal

namespace {

using internal::ContextState;
using internal::ParentLink;

// Marks `s` done with `err` and runs its callbacks on this thread.
void Cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  ParentLink parents[2];
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
    parents[0] = std::move(s->parents[0]);
    parents[1] = std::move(s->parents[1]);
    s->running = true;
    s->canceller = std::this_thread::get_id();
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->running = false;
  }
  s->cv.notify_all();
  parents[0].Drop();
  parents[1].Drop();
}

// Cancels `s` when its deadline has passed; true when `s` is done.
bool CheckDeadline(const std::shared_ptr<ContextState>& s) {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return true;
    if (!s->deadline || Context::Clock::now() < *s->deadline) return false;
  }
  // Cancel locks mu itself, so the lock above has to be released first. If another cancel gets in
  // between, its error stays.
  Cancel(s, ErrDeadlineExceeded());
  return true;
}

// One thread for the whole process cancels contexts whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: its thread runs until the process ends.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        // Goes back to the top after waking, since a deadline earlier than this one may have been
        // added meanwhile.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      // Cancelling runs callbacks, and one that derives a context with a deadline calls Add, which
      // needs mu_.
      lock.unlock();
      if (auto s = weak.lock()) CheckDeadline(s);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // A multimap, as contexts may share a deadline. The weak pointers keep no context alive; an
  // entry whose context is gone or already done has no effect when its time comes.
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> entries_;
};

}  // namespace

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded", Error::Kind::kGeneric);
  return err;
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // Gives up the registration held so far, which can block while its callback runs on another
    // thread.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
    other.id_ = 0;
  }
  return *this;
}

void CallbackHandle::Reset() {
  if (!state_) return;
  std::shared_ptr<ContextState> s = std::move(state_);
  state_.reset();
  std::unique_lock<std::mutex> lock(s->mu);
  // Still registered, so it is removed here and will not run.
  if (s->callbacks.erase(id_) > 0) return;
  // Taken out by a cancel: wait until that cancel has run it, unless this
  // thread is the one running it.
  if (s->canceller != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->running; });
  }
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<ContextState>();
  std::optional<Clock::time_point> parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  child->deadline = deadline;

  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) Cancel(s, ErrCanceled());
  };

  Follow(parent, child, 0);
  if (deadline) {
    if (Clock::now() >= *deadline) {
      CheckDeadline(child);
    } else {
      DeadlineTimer::Get().Add(*deadline, child);
    }
  }
  return {Context(child), std::move(cancel)};
}

void Context::Follow(const Context& parent, const std::shared_ptr<ContextState>& child, int slot) {
  if (!parent.state_) return;
  std::weak_ptr<ContextState> weak = child;
  ContextState* p = parent.state_.get();
  CallbackHandle h = parent.OnDone([weak, p] {
    Error err;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      err = p->err;
    }
    if (auto s = weak.lock()) Cancel(s, err);
  });
  ParentLink link;
  link.parent = std::move(h.state_);
  link.id = h.id_;
  h.state_.reset();
  std::lock_guard<std::mutex> lock(child->mu);
  if (!child->done) child->parents[slot] = std::move(link);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

Context Context::Joined(const Context& a, const Context& b) {
  if (!b.state_) return a;
  if (!a.state_) return b;
  Context joined = Derive(a, b.Deadline()).first;
  Follow(b, joined.state_, 1);
  return joined;
}

// Compares the clock itself, so an expired context reads as done even before the timer thread gets
// to it.
bool Context::Done() const { return state_ && CheckDeadline(state_); }

Error Context::Err() const {
  if (!state_ || !CheckDeadline(state_)) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  while (!WaitUntil(Clock::time_point::max())) {
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto now = Clock::now();
  // Compared by subtraction, since now + timeout would overflow for a very long timeout.
  if (timeout > Clock::time_point::max() - now) return WaitUntil(Clock::time_point::max());
  return WaitUntil(now + timeout);
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    // Never done: just let the time pass, in slices that stay well clear of
    // overflow in the waiting primitives.
    for (;;) {
      auto now = Clock::now();
      if (now >= until) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::hours(1)));
    }
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    // Tested before the time, so a context that is done gives true even when until has passed.
    if (state_->done) return true;
    Clock::time_point t = until;
    if (state_->deadline && *state_->deadline < t) t = *state_->deadline;
    auto now = Clock::now();
    if (now >= t) {
      if (state_->deadline && now >= *state_->deadline) {
        lock.unlock();
        Cancel(state_, ErrDeadlineExceeded());
        return true;
      }
      return false;
    }
    if (t - now > std::chrono::hours(1)) {
      state_->cv.wait_for(lock, std::chrono::hours(1));
    } else {
      state_->cv.wait_until(lock, t);
    }
  }
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  CallbackHandle h;
  if (!state_) return h;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      h.state_ = state_;
      h.id_ = state_->next_id++;
      state_->callbacks.emplace(h.id_, std::move(fn));
      return h;
    }
  }
  // Already done, so fn runs at once on the caller's thread, outside the lock, and the handle
  // returned is empty.
  fn();
  return h;
}

}  // namespace kube
