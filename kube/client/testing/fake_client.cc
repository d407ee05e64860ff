/*
 * Calls made on the client first pass through Begin, which records them and looks for an answer
 * the test has chosen; without one they go on to another reader, the delegate or the map of stored
 * objects. Writes to the map take their version from one counter and copy the stored object back
 * to the caller. Two mutexes split the shared state: mu_ guards the map, the answers and the
 * records, while pushed events have their own in Channel. Since mu_ is not recursive, it is
 * released before helpers that lock it and before calls into other clients.
 */
#include "kube/client/testing/fake_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>

namespace kube::testing {

// Held by shared_ptr from the client and from its streams, so a stream can still be read or
// stopped after the client is gone.
struct FakeClient::Channel {
  std::mutex mu;
  std::condition_variable pushed;
  // Only ever appended to: streams keep an index into it, and erasing from the front would make
  // them skip events.
  std::vector<WatchEvent> events;
};

// Delivers the channel's events from the first on, one per Next.
class FakeClient::Stream : public WatchStream {
 public:
  explicit Stream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  Result<std::optional<WatchEvent>> Next() override {
    std::unique_lock<std::mutex> lock(channel_->mu);
    // The condition is tested before sleeping, so an event pushed before this call is returned at
    // once. With next_ at 2 and two events held, the call sleeps until a third is pushed or Stop
    // is called.
    channel_->pushed.wait(lock, [&] { return stopped_ || next_ < channel_->events.size(); });
    // Checked before the events, so a stopped stream ends even when some are still undelivered.
    if (stopped_) return std::optional<WatchEvent>();
    return std::optional<WatchEvent>(channel_->events[next_++]);
  }
  // The flag is set under the channel's mutex so that it cannot change between the test in Next
  // and its sleep, which would lose the wakeup. Streams share one condition variable, hence
  // notify_all: waking a single waiter might reach another stream, which would go back to sleep.
  void Stop() override {
    std::lock_guard<std::mutex> lock(channel_->mu);
    stopped_ = true;
    channel_->pushed.notify_all();
  }

 private:
  const std::shared_ptr<Channel> channel_;
  size_t next_ = 0;
  bool stopped_ = false;
};

FakeClient::FakeClient() : channel_(std::make_shared<Channel>()) {}

// The methods test delegate_ for null, so a null delegate gives a client over memory, and the
// watcher is then not used.
FakeClient::FakeClient(std::shared_ptr<Client> delegate, std::shared_ptr<Watcher> watcher)
    : delegate_(std::move(delegate)), watcher_(std::move(watcher)), channel_(std::make_shared<Channel>()) {}

const char* FakeClient::VerbName(Verb verb) {
  switch (verb) {
    case Verb::kGet:
      return "get";
    case Verb::kList:
      return "list";
    case Verb::kCreate:
      return "create";
    case Verb::kUpdate:
      return "update";
    case Verb::kPatch:
      return "patch";
    case Verb::kDelete:
      return "delete";
    case Verb::kUpdateStatus:
      return "status";
    case Verb::kWatch:
      return "watch";
  }
  return "?";
}

// ---- Memory ----

void FakeClient::Put(Object obj) {
  std::lock_guard<std::mutex> lock(mu_);
  if (obj.GetResourceVersion().empty()) obj.SetResourceVersion(NextVersionLocked());
  // A version the object brought along raises the counter: after storing one with "7" when the
  // counter is at 2, the next write gives "8".
  NoteVersionLocked(obj.GetResourceVersion());
  // The key has to be built before the object is moved into the map.
  Key key{obj.GetKind(), obj.GetNamespace(), obj.GetName()};
  objects_[key] = std::move(obj);
}

void FakeClient::Remove(std::string_view kind, std::string_view ns, std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removing an absent object does nothing. The version counter is not wound back, so an object
  // created again under the same key gets a higher version than before.
  objects_.erase({std::string(kind), std::string(ns), std::string(name)});
}

std::optional<Object> FakeClient::Stored(std::string_view kind, std::string_view ns, std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find({std::string(kind), std::string(ns), std::string(name)});
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<Object> FakeClient::Objects() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Object> out;
  for (const auto& [key, obj] : objects_) out.push_back(obj);
  return out;
}

void FakeClient::SetRequireNamespaces(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  require_namespaces_ = on;
}

void FakeClient::ReadFrom(std::shared_ptr<Reader> reader) {
  std::lock_guard<std::mutex> lock(mu_);
  reads_ = std::move(reader);
}

void FakeClient::SetListResourceVersion(std::string rv) {
  std::lock_guard<std::mutex> lock(mu_);
  list_rv_ = std::move(rv);
}

void FakeClient::SetStatusSubresource(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  status_subresource_ = on;
}

// Takes only the channel's mutex, not mu_. The events reach streams over memory; with a delegate,
// Watch asks the watcher and does not read this channel.
void FakeClient::Push(WatchEvent event) {
  std::lock_guard<std::mutex> lock(channel_->mu);
  channel_->events.push_back(std::move(event));
  channel_->pushed.notify_all();
}

// ---- Chosen answers ----

void FakeClient::Answer(Verb verb, std::string kind, Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[{verb, std::move(kind)}] = std::move(err);
}

void FakeClient::AnswerGet(std::string kind, Object obj) {
  std::lock_guard<std::mutex> lock(mu_);
  served_[std::move(kind)] = std::move(obj);
}

void FakeClient::ClearAnswers() {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.clear();
  served_.clear();
}

Error FakeClient::NotFound(std::string_view kind, std::string_view name) { return NewNotFound("", kind, name); }

Error FakeClient::Conflict(std::string_view kind, std::string_view name) {
  return NewConflict("", kind, name, "the object has been modified; please apply your changes to the latest version");
}

Error FakeClient::AlreadyExists(std::string_view kind, std::string_view name) {
  return NewAlreadyExists("", kind, name);
}

// The two levels of the result differ: nullopt means no answer was chosen and the call goes on,
// while an optional holding an empty Error means a chosen success. The call is recorded first, so
// answered calls count too.
std::optional<Error> FakeClient::Begin(Verb verb, const std::string& kind) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.emplace_back(verb, kind);
  // An answer for the exact kind wins over one for any kind.
  if (auto it = answers_.find({verb, kind}); it != answers_.end()) return it->second;
  if (auto it = answers_.find({verb, ""}); it != answers_.end()) return it->second;
  return std::nullopt;
}

// Locks mu_ itself, so callers must have let go of it. Delete has no object to record and does not
// come here.
void FakeClient::RecordSent(Verb verb, const Object& sent, const Error& err) {
  if (err) return;
  std::lock_guard<std::mutex> lock(mu_);
  sent_.emplace_back(verb, sent);
}

// ---- Records ----

std::vector<std::string> FakeClient::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [verb, kind] : calls_) out.push_back(std::string(VerbName(verb)) + " " + kind);
  return out;
}

std::vector<std::string> FakeClient::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [verb, kind] : calls_) {
    if (verb == Verb::kGet || verb == Verb::kList || verb == Verb::kWatch) continue;
    out.push_back(std::string(VerbName(verb)) + " " + kind);
  }
  return out;
}

void FakeClient::ForgetCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  sent_.clear();
}

int FakeClient::Count(Verb verb) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& call : calls_) n += call.first == verb ? 1 : 0;
  return n;
}

std::vector<Object> FakeClient::Sent(Verb verb) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Object> out;
  for (const auto& [v, obj] : sent_) {
    if (v == verb) out.push_back(obj);
  }
  return out;
}

GroupVersionKind FakeClient::LastListKind() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_list_kind_;
}

ListOptions FakeClient::LastList() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_list_;
}

WatchOptions FakeClient::LastWatch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_watch_;
}

// ---- kube::Client, kube::Watcher ----

std::string FakeClient::NextVersionLocked() { return std::to_string(++last_version_); }

// Reads `rv` digit by digit ("12" gives 1, then 12) and raises the counter if the number is
// larger. A version with any other character, or one too long to fit without overflow, returns
// early and leaves the counter alone; an empty one counts as 0 and changes nothing.
void FakeClient::NoteVersionLocked(const std::string& rv) {
  int64_t n = 0;
  for (char c : rv) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return;
    n = n * 10 + (c - '0');
  }
  last_version_ = std::max(last_version_, n);
}

Result<Object> FakeClient::Get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                               std::string_view name) {
  if (std::optional<Error> answer = Begin(Verb::kGet, gvk.kind)) {
    // An empty error cannot stand in for an object, so a chosen success has to become an error
    // here.
    return *answer ? *answer : NewNotFound(gvk.group, gvk.kind, name);
  }
  // The pointer is copied under the lock and used outside it: ReadFrom may replace the reader
  // meanwhile, and a reader that calls back into this client would otherwise deadlock.
  std::shared_ptr<Reader> reads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Matched by kind alone, so any namespace and name of that kind gets the same object.
    if (auto it = served_.find(gvk.kind); it != served_.end()) return it->second;
    if (auto it = served_.find(""); it != served_.end()) return it->second;
    reads = reads_;
  }
  if (reads) return reads->Get(ctx, gvk, ns, name);
  if (delegate_) return delegate_->Get(ctx, gvk, ns, name);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find({gvk.kind, std::string(ns), std::string(name)});
  if (it == objects_.end()) return NewNotFound(gvk.group, gvk.kind, name);
  return it->second;
}

Result<ObjectList> FakeClient::List(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options) {
  // The answer is kept until the kind and options are noted below, so LastList also shows calls
  // that were answered.
  std::optional<Error> answer = Begin(Verb::kList, gvk.kind);
  std::shared_ptr<Reader> reads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_list_kind_ = gvk;
    last_list_ = options;
    reads = reads_;
  }
  if (answer) return *answer ? *answer : Error::New("list answered without a list");
  if (reads) return reads->List(ctx, gvk, options);
  if (delegate_) return delegate_->List(ctx, gvk, options);
  std::lock_guard<std::mutex> lock(mu_);
  ObjectList list;
  list.gvk = gvk.ListGVK();
  // A set value, not the counter: it does not move when objects are written.
  list.resource_version = list_rv_;
  for (const auto& [key, obj] : objects_) {
    // Only the kind is compared, not the group or version, and of the options only namespace_
    // narrows the result.
    if (std::get<0>(key) != gvk.kind) continue;
    if (!options.namespace_.empty() && std::get<1>(key) != options.namespace_) continue;
    list.items.push_back(obj);
  }
  return list;
}

Error FakeClient::Create(const Context& ctx, Object& obj) {
  if (std::optional<Error> answer = Begin(Verb::kCreate, obj.GetKind())) {
    RecordSent(Verb::kCreate, obj, *answer);
    return *answer;
  }
  // Copied before the write, which may change `obj` (memory puts a new resourceVersion in it), so
  // that Sent shows what the caller passed.
  const Object sent = obj;
  Error err;
  if (delegate_) {
    err = delegate_->Create(ctx, obj);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    Key key{obj.GetKind(), obj.GetNamespace(), obj.GetName()};
    // Objects without a namespace skip this check, which is what lets the Namespace itself be
    // created.
    if (require_namespaces_ && !obj.GetNamespace().empty() &&
        objects_.count({"Namespace", "", obj.GetNamespace()}) == 0) {
      err = NewNotFound("", "namespaces", obj.GetNamespace());
    } else if (objects_.count(key) > 0) {
      err = NewAlreadyExists("", obj.GetKind(), obj.GetName());
    } else {
      // Replaces any version the caller had set.
      obj.SetResourceVersion(NextVersionLocked());
      objects_[key] = obj;
    }
  }
  RecordSent(Verb::kCreate, sent, err);
  return err;
}

// The write behind Update and UpdateStatus over memory. It merges the caller's object with the
// stored one, stores the result under a new version and hands it back; on an error both stay as
// they were.
Error FakeClient::StoreWrite(Object& obj, bool status_only) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find({obj.GetKind(), obj.GetNamespace(), obj.GetName()});
  if (it == objects_.end()) return NewNotFound("", obj.GetKind(), obj.GetName());
  // An empty version conflicts as well, since stored objects are given one by Put or Create.
  if (obj.GetResourceVersion() != it->second.GetResourceVersion()) {
    return NewConflict("", obj.GetKind(), obj.GetName(), "the object has been modified");
  }
  Object next = status_only ? it->second : obj;
  // A status write takes only the status from the caller, whether or not status_subresource_ is
  // set; that flag only makes ordinary updates keep the stored status. In both branches a missing
  // status becomes an empty object.
  if (status_only) {
    next.json()["status"] = obj.json().value("status", Json::object());
  } else if (status_subresource_) {
    next.json()["status"] = it->second.json().value("status", Json::object());
  }
  next.SetResourceVersion(NextVersionLocked());
  it->second = next;
  obj = std::move(next);
  return {};
}

Error FakeClient::Update(const Context& ctx, Object& obj) {
  if (std::optional<Error> answer = Begin(Verb::kUpdate, obj.GetKind())) {
    RecordSent(Verb::kUpdate, obj, *answer);
    return *answer;
  }
  const Object sent = obj;
  // mu_ must not be held here, as StoreWrite locks it.
  Error err = delegate_ ? delegate_->Update(ctx, obj) : StoreWrite(obj, /*status_only=*/false);
  RecordSent(Verb::kUpdate, sent, err);
  return err;
}

Error FakeClient::UpdateStatus(const Context& ctx, Object& obj) {
  if (std::optional<Error> answer = Begin(Verb::kUpdateStatus, obj.GetKind())) {
    RecordSent(Verb::kUpdateStatus, obj, *answer);
    return *answer;
  }
  const Object sent = obj;
  Error err = delegate_ ? delegate_->UpdateStatus(ctx, obj) : StoreWrite(obj, /*status_only=*/true);
  RecordSent(Verb::kUpdateStatus, sent, err);
  return err;
}

Error FakeClient::Patch(const Context& ctx, Object& obj, const Json& merge_patch) {
  if (std::optional<Error> answer = Begin(Verb::kPatch, obj.GetKind())) {
    RecordSent(Verb::kPatch, obj, *answer);
    return *answer;
  }
  const Object sent = obj;
  Error err;
  if (delegate_) {
    err = delegate_->Patch(ctx, obj, merge_patch);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find({obj.GetKind(), obj.GetNamespace(), obj.GetName()});
    if (it == objects_.end()) {
      err = NewNotFound("", obj.GetKind(), obj.GetName());
    } else {
      // The caller's resourceVersion is not compared, so a patch with an old copy still applies.
      // The new version is set after the merge, or one inside the patch would replace it.
      const std::string rv = NextVersionLocked();
      // A JSON merge patch: members it names are replaced, those set to null are removed, and the
      // rest stay.
      it->second.json().merge_patch(merge_patch);
      it->second.SetResourceVersion(rv);
      obj = it->second;
    }
  }
  RecordSent(Verb::kPatch, sent, err);
  return err;
}

Error FakeClient::Delete(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
                         const DeleteOptions& options) {
  // A chosen success is returned as it is and removes nothing.
  if (std::optional<Error> answer = Begin(Verb::kDelete, gvk.kind)) return *answer;
  if (delegate_) return delegate_->Delete(ctx, gvk, ns, name, options);
  std::lock_guard<std::mutex> lock(mu_);
  if (objects_.erase({gvk.kind, std::string(ns), std::string(name)}) == 0) {
    return NewNotFound(gvk.group, gvk.kind, name);
  }
  return {};
}

Result<std::unique_ptr<WatchStream>> FakeClient::Watch(const Context& ctx, const GroupVersionKind& gvk,
                                                       const WatchOptions& options) {
  std::optional<Error> answer = Begin(Verb::kWatch, gvk.kind);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_watch_ = options;
  }
  if (answer) return *answer ? *answer : Error::New("watch answered without a stream");
  if (delegate_) {
    if (!watcher_) return Error::New("the delegate does not watch");
    return watcher_->Watch(ctx, gvk, options);
  }
  // A new stream starts at the first event ever pushed, so events from before the Watch are
  // replayed. Neither the kind nor the options filter them.
  return std::unique_ptr<WatchStream>(std::make_unique<Stream>(channel_));
}

}  // namespace kube::testing
