// ForwardingClient: a Client that hands every call, unchanged, to the client
// Target() names. A type that must answer the client operations as its own
// (a reconciler that exposes the client it works with), or a client that
// changes a few of them (where reads go, what writes leave behind), derives
// from it and overrides only those, instead of forwarding each operation by
// hand.
#pragma once

#include <functional>
#include <string_view>

#include "kube/client/client.h"

namespace kube {

class ForwardingClient : public Client {
 public:
  Result<Object> Get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                     std::string_view name) override {
    return Target().Get(ctx, gvk, ns, name);
  }
  Result<ObjectList> List(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options) override {
    return Target().List(ctx, gvk, options);
  }
  Result<ObjectList> ListEach(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options,
                              const std::function<Error(Object&)>& each) override {
    return Target().ListEach(ctx, gvk, options, each);
  }
  Error Create(const Context& ctx, Object& obj) override { return Target().Create(ctx, obj); }
  Error Update(const Context& ctx, Object& obj) override { return Target().Update(ctx, obj); }
  Error Patch(const Context& ctx, Object& obj, const Json& merge_patch) override {
    return Target().Patch(ctx, obj, merge_patch);
  }
  Error Delete(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
               const DeleteOptions& options = {}) override {
    return Target().Delete(ctx, gvk, ns, name, options);
  }
  Error UpdateStatus(const Context& ctx, Object& obj) override { return Target().UpdateStatus(ctx, obj); }

 protected:
  // The client every call goes to; called on every operation.
  virtual Client& Target() = 0;
};

}  // namespace kube
