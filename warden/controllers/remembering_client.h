// RememberingClient: the Gatekeeper controller's client. It reads through
// the manager's cache and writes to the API server like the client it
// wraps, and remembers what the server last showed it of each object (the
// answer to its own writes, and its own reads of the server), so that a
// read of an object the cache is known to be behind on is answered from
// that instead.
//
// A watch that is down, or slow, would otherwise have a reconcile compare
// the desired state with an older copy, find nothing to do, and leave the
// cluster as it was; the webhook configurations' watch reacts to deletions
// only, so nothing would bring the correcting reconcile. Servers order the
// resourceVersions of one resource (see kube/core/resource_version.h), so
// the cache is behind on an object when it shows an older version than the
// one remembered, or when it lacks the object while its informer has not
// followed the server up to that version. A remembered object is forgotten
// once the cache shows it as new or newer, or shows its absence.
//
// Reads go to the server only when the cache cannot be judged: versions
// that are not ordered, an object remembered from an earlier pass that the
// cache lacks when the cache cannot say how far it has followed; after a
// write the server refused because the copy read was out of date ("already
// exists", a conflict, "not found"). A delete is remembered as the object
// gone after the version deleted: a cached copy no newer is the past, a
// newer one (the deletion under way, or a new object) answers again. Each
// server read is remembered in turn, so a cache
// that stays behind for a while (a watch relisting after a restart of the
// server) costs one read of each object rather than one in every pass. In
// a steady state the cache shows every last write and no extra request is
// made. Without a server reader every read goes to the wrapped client.
//
// Threads: used by the controller's one worker only; no locks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "ctrl/cache/cache.h"
#include "kube/client/client.h"
#include "kube/client/forwarding_client.h"

namespace warden::controllers {

class RememberingClient : public kube::ForwardingClient {
 public:
  // `client` reads through the cache and writes; `server` (may be null)
  // reads from the API server; `cache` (may be null) is the cache `client`
  // reads, asked how far it has followed the server.
  RememberingClient(std::shared_ptr<kube::Client> client, std::shared_ptr<kube::Reader> server,
                    std::shared_ptr<ctrl::CacheReader> cache = nullptr)
      : client_(std::move(client)), server_(std::move(server)), cache_(std::move(cache)) {}

  // Whether this wraps exactly `client`, `server` and `cache`.
  bool Wraps(const std::shared_ptr<kube::Client>& client, const std::shared_ptr<kube::Reader>& server,
             const std::shared_ptr<ctrl::CacheReader>& cache) const {
    return client_ == client && server_ == server && cache_ == cache;
  }

  // Forgets what the previous pass wrote and deleted; what the server
  // showed of each object is kept.
  void BeginPass();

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

  // What the server last showed of one object.
  struct Known {
    std::optional<kube::Object> copy;  // none: the object was gone
    // The copy's resourceVersion; for a gone object the newest version
    // seen of it before (may be empty).
    std::string version;
    bool thisPass = true;  // learnt in the current pass
  };
  // How a cached answer stands against what the server last showed.
  enum class Standing { kCurrent, kBehind, kUnknown };
  Standing Judge(const kube::GroupVersionKind& gvk, std::string_view ns, const kube::Result<kube::Object>& cached,
                 const Known& known);
  // Reads the object from the server and remembers the answer; `cached` is
  // the cache's answer, when it was asked.
  kube::Result<kube::Object> ReadServer(const kube::Context& ctx, const ObjectKey& key, const kube::GroupVersionKind& gvk,
                                        const kube::Result<kube::Object>* cached);
  // Records the object as gone, after the newest version known or cached.
  void RememberGone(const ObjectKey& key, const kube::Result<kube::Object>* cached);
  // Records the outcome of a write of `obj` other than a create.
  void Remember(const kube::Object& obj, const kube::Error& err);
  void RememberWrite(const kube::Object& obj);

  const std::shared_ptr<kube::Client> client_;
  const std::shared_ptr<kube::Reader> server_;
  const std::shared_ptr<ctrl::CacheReader> cache_;

  // What this pass has written (true) or deleted (false), for
  // ExistsAfterThisPass.
  std::map<ObjectKey, bool> writtenThisPass_;
  // Objects whose next read goes to the server: a write refused them as out
  // of date. Each stays here until that read, whichever pass makes it.
  std::set<ObjectKey> readServerNext_;
  // What the server last showed of each object the cache may be behind on;
  // an entry goes once the cache is judged current on it.
  std::map<ObjectKey, Known> known_;
};

}  // namespace warden::controllers
