// FakeClient: a kube::Client and kube::Watcher for tests; never linked into a
// program.
//
// Over memory (the default), it keeps objects keyed by kind, namespace and
// name and answers as the API server does: Get, Update, Patch, UpdateStatus
// and Delete of an absent object are NotFound; Create of a present one is
// AlreadyExists; an Update or UpdateStatus whose resourceVersion is not the
// stored one is a Conflict. Every stored write moves the resourceVersion on
// (a decimal count; "1" for a new object) and hands the stored object back.
// With StatusSubresource set, an ordinary Update keeps the stored status and
// UpdateStatus changes only the status. List answers the stored objects of
// the kind (only those of options.namespace_ when it is set) in key order,
// with ListResourceVersion. Watch answers a stream that delivers the events
// given to Push, in order, until it is stopped.
//
// Over another client (the delegate), every call is forwarded instead, so a
// test can count and record what a real client is asked. ReadFrom sends the
// reads elsewhere: a cache that lags behind what the writes reach.
//
// Either way, a chosen call can be answered instead: after Answer(verb, kind,
// err), every call of `verb` on objects of `kind` ("" for any kind) answers
// `err` without reaching memory or the delegate (NotFound, Conflict and
// AlreadyExists build the API's errors). An empty `err` makes a write
// succeed without effect, as a write that reached a server but not yet the
// cache the test plays; a read answered so gives NotFound. AnswerGet makes
// Get answer a chosen object.
//
// Every call is recorded as "<verb> <Kind>" (Calls, Writes), and every
// successful write keeps a copy of the object as it was sent (Sent).
//
// Thread-safe: informers may list and watch while the test writes; Push
// wakes every open stream.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kube/client/client.h"

namespace kube::testing {

class FakeClient : public Client, public Watcher {
 public:
  enum class Verb { kGet, kList, kCreate, kUpdate, kPatch, kDelete, kUpdateStatus, kWatch };
  // "get", "list", "create", "update", "patch", "delete", "status", "watch".
  static const char* VerbName(Verb verb);

  // Over memory.
  FakeClient();
  // Over `delegate` and, for watches, `watcher` (a watch without one is an
  // error).
  explicit FakeClient(std::shared_ptr<Client> delegate, std::shared_ptr<Watcher> watcher = nullptr);
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;

  // ---- Memory ----
  // Stores `obj` as it is (the next version when it has none), replacing
  // an object of the same key; not recorded as a call. Versions grow across
  // objects, as a server's do: every write gives one above all held so far.
  void Put(Object obj);
  // Removes the stored object, as somebody else's deletion would; not
  // recorded as a call.
  void Remove(std::string_view kind, std::string_view ns, std::string_view name);
  // A copy of the stored object, if any.
  std::optional<Object> Stored(std::string_view kind, std::string_view ns, std::string_view name) const;
  // Copies of every stored object, in key order.
  std::vector<Object> Objects() const;
  // Create of a namespaced object answers NotFound unless the Namespace is
  // stored, as on the API server; off unless set.
  void SetRequireNamespaces(bool on);
  // Get and List answer from `reader` instead of memory or the delegate.
  void ReadFrom(std::shared_ptr<Reader> reader);
  // The list's resourceVersion; "1" unless set.
  void SetListResourceVersion(std::string rv);
  // Ordinary updates keep the stored status.
  void SetStatusSubresource(bool on);
  // Delivers `event` to every stream Watch has opened, and to those opened
  // later.
  void Push(WatchEvent event);

  // ---- Chosen answers ----
  void Answer(Verb verb, std::string kind, Error err);
  // Every later Get of `kind` ("" for any kind) answers a copy of `obj`
  // (a copy a cache still holds, say), unless an error is chosen for it.
  void AnswerGet(std::string kind, Object obj);
  // Forgets every chosen answer.
  void ClearAnswers();
  static Error NotFound(std::string_view kind, std::string_view name);
  static Error Conflict(std::string_view kind, std::string_view name);
  static Error AlreadyExists(std::string_view kind, std::string_view name);

  // ---- Records ----
  // Every call so far, "<verb> <Kind>", in order.
  std::vector<std::string> Calls() const;
  // The calls that write: create, update, patch, delete, status.
  std::vector<std::string> Writes() const;
  // Forgets the calls and the sent objects recorded so far.
  void ForgetCalls();
  // How many calls of `verb` were made.
  int Count(Verb verb) const;
  // Copies of the objects that successful writes of `verb` sent, in order.
  std::vector<Object> Sent(Verb verb) const;
  // The kind and options of the last List, and the options of the last
  // Watch.
  GroupVersionKind LastListKind() const;
  ListOptions LastList() const;
  WatchOptions LastWatch() const;

  // ---- kube::Client, kube::Watcher ----
  Result<Object> Get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                     std::string_view name) override;
  Result<ObjectList> List(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options) override;
  Error Create(const Context& ctx, Object& obj) override;
  Error Update(const Context& ctx, Object& obj) override;
  Error Patch(const Context& ctx, Object& obj, const Json& merge_patch) override;
  Error Delete(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
               const DeleteOptions& options = {}) override;
  Error UpdateStatus(const Context& ctx, Object& obj) override;
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionKind& gvk,
                                             const WatchOptions& options) override;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // kind, namespace, name
  struct Channel;  // the pushed events, shared with the streams
  class Stream;

  // Records the call and gives the chosen answer for it, if there is one.
  std::optional<Error> Begin(Verb verb, const std::string& kind);
  void RecordSent(Verb verb, const Object& sent, const Error& err);
  Error StoreWrite(Object& obj, bool status_only);
  // The version a write gives: one above every version this store has held,
  // as a server's versions grow with every write, across its objects.
  std::string NextVersionLocked();
  // Counts `rv` (when a number) among the versions held.
  void NoteVersionLocked(const std::string& rv);

  const std::shared_ptr<Client> delegate_;
  const std::shared_ptr<Watcher> watcher_;

  const std::shared_ptr<Channel> channel_;
  mutable std::mutex mu_;
  std::map<Key, Object> objects_;
  std::string list_rv_ = "1";
  int64_t last_version_ = 0;
  bool status_subresource_ = false;
  bool require_namespaces_ = false;
  std::shared_ptr<Reader> reads_;
  std::map<std::pair<Verb, std::string>, Error> answers_;
  std::map<std::string, Object> served_;  // by kind
  std::vector<std::pair<Verb, std::string>> calls_;
  std::vector<std::pair<Verb, Object>> sent_;
  GroupVersionKind last_list_kind_;
  ListOptions last_list_;
  WatchOptions last_watch_;
};

}  // namespace kube::testing
