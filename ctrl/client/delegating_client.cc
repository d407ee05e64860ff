#include "ctrl/client/delegating_client.h"

namespace ctrl {

kube::Result<kube::Object> DelegatingClient::Get(const kube::GroupVersionKind& gvk, std::string_view ns,
                                                 std::string_view name) {
  kube::Object obj;
  obj.SetGroupVersionKind(gvk);
  kube::Error err = reader_->Get(ctx_, NamespacedName{std::string(ns), std::string(name)}, obj);
  if (err) return err;
  return obj;
}

kube::Result<kube::ObjectList> DelegatingClient::List(const kube::GroupVersionKind& gvk,
                                                      const kube::ListOptions& options) {
  kube::ObjectList list;
  list.gvk = kube::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"};
  kube::Error err = reader_->List(ctx_, list, options);
  if (err) return err;
  return list;
}

kube::Result<kube::ObjectList> DelegatingClient::ListEach(const kube::GroupVersionKind& gvk,
                                                          const kube::ListOptions& options,
                                                          const std::function<kube::Error(kube::Object&)>& each) {
  kube::ObjectList list;
  list.gvk = kube::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"};
  kube::Error err = reader_->ListEach(ctx_, list, options, each);
  if (err) return err;
  return list;
}

}  // namespace ctrl
