#include "warden/controllers/remembering_client.h"

#include <utility>

namespace warden::controllers {

RememberingClient::ObjectKey RememberingClient::KeyOf(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  return {gvk.group, gvk.kind, obj.GetNamespace(), obj.GetName()};
}

kube::Result<kube::Object> RememberingClient::Get(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                                  std::string_view ns, std::string_view name) {
  if (!server_) return client_->Get(ctx, gvk, ns, name);
  ObjectKey key{gvk.group, gvk.kind, std::string(ns), std::string(name)};
  auto written = writtenThisPass_.find(key);
  const bool stale = cacheBehind_.erase(key) > 0 || (written != writtenThisPass_.end() && !written->second);
  if (!stale) {
    kube::Result<kube::Object> cached = client_->Get(ctx, gvk, ns, name);
    auto known = lastKnownVersion_.find(key);
    if (known == lastKnownVersion_.end()) return cached;
    if (cached.ok() && cached->GetResourceVersion() == known->second) {
      lastKnownVersion_.erase(known);  // the cache has caught up
      return cached;
    }
    if (!cached.ok() && !kube::IsNotFound(cached.error())) return cached;
  }
  kube::Result<kube::Object> fresh = server_->Get(ctx, gvk, ns, name);
  if (fresh.ok()) {
    lastKnownVersion_[key] = fresh->GetResourceVersion();
  } else if (kube::IsNotFound(fresh.error())) {
    lastKnownVersion_.erase(key);
  }
  return fresh;
}

kube::Error RememberingClient::Create(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = client_->Create(ctx, obj);
  if (!err) RememberWrite(obj);
  if (kube::IsAlreadyExists(err)) cacheBehind_.insert(KeyOf(obj));
  // "not found" for a create is the object's namespace: the cache still
  // shows one the server no longer has (deleted while the watch was down),
  // so the namespace was never created again. The next read of it goes to
  // the server, which makes the next pass create it.
  if (kube::IsNotFound(err) && !obj.GetNamespace().empty()) {
    cacheBehind_.insert({"", "Namespace", "", obj.GetNamespace()});
  }
  return err;
}

kube::Error RememberingClient::Update(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = client_->Update(ctx, obj);
  Remember(obj, err);
  return err;
}

kube::Error RememberingClient::Patch(const kube::Context& ctx, kube::Object& obj, const kube::Json& merge_patch) {
  kube::Error err = client_->Patch(ctx, obj, merge_patch);
  Remember(obj, err);
  return err;
}

kube::Error RememberingClient::UpdateStatus(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = client_->UpdateStatus(ctx, obj);
  Remember(obj, err);
  return err;
}

kube::Error RememberingClient::Delete(const kube::Context& ctx, const kube::GroupVersionKind& gvk, std::string_view ns,
                                      std::string_view name, const kube::DeleteOptions& options) {
  kube::Error err = client_->Delete(ctx, gvk, ns, name, options);
  if (!err || kube::IsNotFound(err)) {
    ObjectKey key{gvk.group, gvk.kind, std::string(ns), std::string(name)};
    writtenThisPass_[key] = false;
    lastKnownVersion_.erase(key);
  }
  return err;
}

bool RememberingClient::ExistsAfterThisPass(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                            std::string_view ns, std::string_view name) {
  auto it = writtenThisPass_.find({gvk.group, gvk.kind, std::string(ns), std::string(name)});
  if (it != writtenThisPass_.end()) return it->second;
  return Get(ctx, gvk, ns, name).ok();
}

void RememberingClient::Remember(const kube::Object& obj, const kube::Error& err) {
  if (!err) RememberWrite(obj);
  if (kube::IsConflict(err) || kube::IsNotFound(err)) cacheBehind_.insert(KeyOf(obj));
}

void RememberingClient::RememberWrite(const kube::Object& obj) {
  ObjectKey key = KeyOf(obj);
  writtenThisPass_[key] = true;
  if (server_ && !obj.GetResourceVersion().empty()) lastKnownVersion_[key] = obj.GetResourceVersion();
}

}  // namespace warden::controllers
