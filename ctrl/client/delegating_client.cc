/*
 * Each read makes an empty object or list, stamps it with its kind, hands it to the reader to
 * fill, and returns either the reader's error or the filled value. The three reads run under a
 * context from Joined, which ends with the caller's context or the client's own.
 */
#include "ctrl/client/delegating_client.h"

namespace ctrl {

std::pair<Context, CallbackHandle> DelegatingClient::Joined(const Context& ctx) const {
  auto [joined, cancel] = Context::WithCancel(ctx);
  // WithCancel already ties the child to the caller's context; this adds ctx_ as the second
  // trigger.
  CallbackHandle stop = ctx_.OnDone(cancel);
  return {std::move(joined), std::move(stop)};
}

kube::Result<kube::Object> DelegatingClient::Get(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                 std::string_view ns, std::string_view name) {
  kube::Object obj;
  obj.SetGroupVersionKind(gvk);
  auto [joined, stop] = Joined(ctx);
  kube::Error err = reader_->Get(joined, NamespacedName{std::string(ns), std::string(name)}, obj);
  if (err) return err;
  return obj;
}

kube::Result<kube::ObjectList> DelegatingClient::List(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                      const kube::ListOptions& options) {
  kube::ObjectList list;
  // Callers pass the items' kind, while the list carries the matching list kind.
  list.gvk = gvk.ListGVK();
  auto [joined, stop] = Joined(ctx);
  kube::Error err = reader_->List(joined, list, options);
  if (err) return err;
  return list;
}

kube::Result<kube::ObjectList> DelegatingClient::ListEach(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                          const kube::ListOptions& options,
                                                          const std::function<kube::Error(kube::Object&)>& each) {
  kube::ObjectList list;
  list.gvk = gvk.ListGVK();
  auto [joined, stop] = Joined(ctx);
  kube::Error err = reader_->ListEach(joined, list, options, each);
  if (err) return err;
  return list;
}

}  // namespace ctrl
