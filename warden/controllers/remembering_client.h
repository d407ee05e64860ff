// RememberingClient: the Gatekeeper controller's client. It reads through
// the manager's cache and writes to the API server like the client it
// wraps, and remembers what its own writes left on the server, so that a
// read of an object the cache is known to be behind on goes to the server
// instead.
//
// A read goes to the server when: this pass deleted the object; the server
// refused a create or update of it because the copy read was out of date
// ("already exists", a conflict: the next read, in this pass or a later
// one); or the cache does not show the version that the last write of it
// left (remembered across passes until the cache shows it). A watch that is
// down, or slow, would otherwise have a reconcile compare the desired state
// with an older copy, find nothing to do, and leave the cluster as it was;
// the webhook configurations' watch reacts to deletions only, so nothing
// would bring the correcting reconcile. In a steady state the cache shows
// every last write and no extra request is made. Without a server reader
// every read goes to the wrapped client.
//
// Threads: used by the controller's one worker only; no locks.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "kube/client/client.h"
#include "kube/client/forwarding_client.h"

namespace warden::controllers {

class RememberingClient : public kube::ForwardingClient {
 public:
  // `client` reads through the cache and writes; `server` (may be null)
  // reads from the API server.
  RememberingClient(std::shared_ptr<kube::Client> client, std::shared_ptr<kube::Reader> server)
      : client_(std::move(client)), server_(std::move(server)) {}

  // Whether this wraps exactly `client` and `server`.
  bool Wraps(const std::shared_ptr<kube::Client>& client, const std::shared_ptr<kube::Reader>& server) const {
    return client_ == client && server_ == server;
  }

  // Forgets what the previous pass wrote and deleted; what the cache is
  // behind on is kept.
  void BeginPass() { writtenThisPass_.clear(); }

  // Whether the object exists: as this pass's own successful write or delete
  // left it, else as Get answers (the cache, which may not have caught up
  // with those writes yet). A failed read counts as absent.
  bool ExistsAfterThisPass(const kube::Context& ctx, const kube::GroupVersionKind& gvk, std::string_view ns,
                           std::string_view name);

  kube::Result<kube::Object> Get(const kube::Context& ctx, const kube::GroupVersionKind& gvk, std::string_view ns,
                                 std::string_view name) override;
  kube::Error Create(const kube::Context& ctx, kube::Object& obj) override;
  kube::Error Update(const kube::Context& ctx, kube::Object& obj) override;
  kube::Error Patch(const kube::Context& ctx, kube::Object& obj, const kube::Json& merge_patch) override;
  kube::Error Delete(const kube::Context& ctx, const kube::GroupVersionKind& gvk, std::string_view ns,
                     std::string_view name, const kube::DeleteOptions& options = {}) override;
  kube::Error UpdateStatus(const kube::Context& ctx, kube::Object& obj) override;

 protected:
  // Lists, and whatever is not overridden here, go to the wrapped client.
  kube::Client& Target() override { return *client_; }

 private:
  using ObjectKey = std::tuple<std::string, std::string, std::string, std::string>;  // group, kind, ns, name
  static ObjectKey KeyOf(const kube::Object& obj);
  // Records the outcome of a write of `obj` other than a create.
  void Remember(const kube::Object& obj, const kube::Error& err);
  void RememberWrite(const kube::Object& obj);

  const std::shared_ptr<kube::Client> client_;
  const std::shared_ptr<kube::Reader> server_;

  // What this pass has written (true) or deleted (false). The status step
  // reads the webhook configurations right after the pass may have created
  // them, and their watch reacts to deletions only: a status computed from
  // a cache that lags behind would stay wrong until some unrelated event.
  std::map<ObjectKey, bool> writtenThisPass_;
  // Objects whose cached copy a write found out of date (refused as
  // "already exists" or a conflict); each stays here until the next read
  // of it from the server, whichever pass makes it.
  std::set<ObjectKey> cacheBehind_;
  // The resourceVersion the server last gave each object written (or read
  // from the server because the cache was behind); an entry goes once the
  // cache shows that version, or the object is gone.
  std::map<ObjectKey, std::string> lastKnownVersion_;
};

}  // namespace warden::controllers
