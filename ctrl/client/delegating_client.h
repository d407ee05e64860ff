// DelegatingClient: the client reconcilers use. Reads (Get, List) are served
// by the cache, so the first read of a kind starts watching it; writes
// (Create, Update, Patch, Delete, UpdateStatus) go straight to the API server
// through the writer.
//
// Reads wait for the kind's informer to sync, at most until the context given
// at construction is done (the manager's: cancelled when it stops).
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "ctrl/cache/cache.h"
#include "ctrl/context.h"
#include "kube/client/client.h"

namespace ctrl {

class DelegatingClient : public kube::Client {
 public:
  DelegatingClient(std::shared_ptr<CacheReader> reader, std::shared_ptr<kube::Client> writer,
                   Context ctx = Context::Background())
      : reader_(std::move(reader)), writer_(std::move(writer)), ctx_(std::move(ctx)) {}

  // From the cache; IsNotFound when the cache does not hold the object.
  kube::Result<kube::Object> Get(const kube::GroupVersionKind& gvk, std::string_view ns,
                                 std::string_view name) override;
  // From the cache; `gvk` is the items' kind. Continue tokens are not
  // interpreted: every match comes in one answer (up to the limit).
  kube::Result<kube::ObjectList> List(const kube::GroupVersionKind& gvk, const kube::ListOptions& options) override;
  kube::Result<kube::ObjectList> ListEach(const kube::GroupVersionKind& gvk, const kube::ListOptions& options,
                                          const std::function<kube::Error(kube::Object&)>& each) override;

  kube::Error Create(kube::Object& obj) override { return writer_->Create(obj); }
  kube::Error Update(kube::Object& obj) override { return writer_->Update(obj); }
  kube::Error Patch(kube::Object& obj, const kube::Json& merge_patch) override {
    return writer_->Patch(obj, merge_patch);
  }
  kube::Error Delete(const kube::GroupVersionKind& gvk, std::string_view ns, std::string_view name,
                     const kube::DeleteOptions& options = {}) override {
    return writer_->Delete(gvk, ns, name, options);
  }
  kube::Error UpdateStatus(kube::Object& obj) override { return writer_->UpdateStatus(obj); }

 private:
  const std::shared_ptr<CacheReader> reader_;
  const std::shared_ptr<kube::Client> writer_;
  const Context ctx_;
};

}  // namespace ctrl
