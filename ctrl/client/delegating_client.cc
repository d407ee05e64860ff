/*
 * Answers reads by filling a local object or list through the reader and returning either it or
 * the error. Each call runs under the caller's context joined with the client's own, so whichever
 * ends first ends the wait.
 */
#include "ctrl/client/delegating_client.h"

namespace ctrl {

kube::Result<kube::Object> DelegatingClient::Get(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                 std::string_view ns, std::string_view name) {
  kube::Object obj;
  // The reader gets no separate kind argument, so the empty object must carry the kind before the
  // call.
  obj.SetGroupVersionKind(gvk);
  kube::Error err = reader_->Get(Context::Joined(ctx, ctx_), NamespacedName{std::string(ns), std::string(name)}, obj);
  if (err) return err;
  return obj;
}

kube::Result<kube::ObjectList> DelegatingClient::List(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                      const kube::ListOptions& options) {
  kube::ObjectList list;
  list.gvk = gvk.ListGVK();
  kube::Error err = reader_->List(Context::Joined(ctx, ctx_), list, options);
  if (err) return err;
  return list;
}

kube::Result<kube::ObjectList> DelegatingClient::ListEach(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                          const kube::ListOptions& options,
                                                          const std::function<kube::Error(kube::Object&)>& each) {
  kube::ObjectList list;
  list.gvk = gvk.ListGVK();
  // `each` goes to the reader unchanged; an error drops the list.
  kube::Error err = reader_->ListEach(Context::Joined(ctx, ctx_), list, options, each);
  if (err) return err;
  return list;
}

}  // namespace ctrl
