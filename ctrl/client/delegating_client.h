// DelegatingClient: the client reconcilers use. Reads (Get, List) are served
// by the cache, so the first read of a kind starts watching it; writes
// (Create, Update, Patch, Delete, UpdateStatus) go straight to the API server
// through the writer.
//
// Reads wait for the kind's informer to sync, at most until the caller's
// context or the one given at construction (the manager's: cancelled when it
// stops) is done, whichever comes first.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "ctrl/cache/cache.h"
#include "ctrl/context.h"
#include "kube/client/client.h"
#include "kube/client/forwarding_client.h"

namespace ctrl {

class DelegatingClient : public kube::ForwardingClient {
 public:
  DelegatingClient(std::shared_ptr<CacheReader> reader, std::shared_ptr<kube::Client> writer,
                   Context ctx = Context::Background())
      : reader_(std::move(reader)), writer_(std::move(writer)), ctx_(std::move(ctx)) {}

  // From the cache; IsNotFound when the cache does not hold the object.
  kube::Result<kube::Object> Get(const Context& ctx, const kube::GroupVersionKind& gvk, std::string_view ns,
                                 std::string_view name) override;
  // From the cache; `gvk` is the items' kind. Continue tokens are not
  // interpreted: every match comes in one answer (up to the limit).
  kube::Result<kube::ObjectList> List(const Context& ctx, const kube::GroupVersionKind& gvk,
                                      const kube::ListOptions& options) override;
  kube::Result<kube::ObjectList> ListEach(const Context& ctx, const kube::GroupVersionKind& gvk,
                                          const kube::ListOptions& options,
                                          const std::function<kube::Error(kube::Object&)>& each) override;

 protected:
  // Writes go to the API server unchanged.
  kube::Client& Target() override { return *writer_; }

 private:
  const std::shared_ptr<CacheReader> reader_;
  const std::shared_ptr<kube::Client> writer_;
  const Context ctx_;
};

}  // namespace ctrl
