#include "warden/controllers/remembering_client.h"

#include <utility>

#include "kube/core/resource_version.h"

namespace warden::controllers {

// The key leaves out the API version, so a write and a read of one object through different
// versions share an entry.
RememberingClient::ObjectKey RememberingClient::KeyOf(const kube::Object& obj) {
  kube::GroupVersionKind gvk = obj.GetGroupVersionKind();
  return {gvk.group, gvk.kind, obj.GetNamespace(), obj.GetName()};
}

void RememberingClient::BeginPass() {
  writtenThisPass_.clear();
  for (auto& [key, known] : known_) known.thisPass = false;
}

RememberingClient::Standing RememberingClient::Judge(const kube::GroupVersionKind& gvk, std::string_view ns,
                                                     const kube::Result<kube::Object>& cached, const Known& known) {
  if (cached.ok()) {
    const std::string shown = cached->GetResourceVersion();
    std::optional<int> order = kube::CompareResourceVersions(shown, known.version);
    if (known.copy) {
      if (order) return *order >= 0 ? Standing::kCurrent : Standing::kBehind;
      return shown == known.version ? Standing::kCurrent : Standing::kUnknown;
    }
    // Gone on the server: a newer version is an object made since.
    if (order) return *order > 0 ? Standing::kCurrent : Standing::kBehind;
    return Standing::kUnknown;
  }
  if (!known.copy) return Standing::kCurrent;  // both say it is gone
  // The cache lacks an object the server had: it has not seen it yet, or
  // has seen it go.
  std::optional<std::string> followed = cache_ ? cache_->LastSeenVersion(gvk, ns) : std::nullopt;
  std::optional<int> order =
      followed ? kube::CompareResourceVersions(*followed, known.version) : std::optional<int>();
  if (order) return *order >= 0 ? Standing::kCurrent : Standing::kBehind;
  // Within one pass what the server showed a moment ago stands.
  return known.thisPass ? Standing::kBehind : Standing::kUnknown;
}

kube::Result<kube::Object> RememberingClient::Get(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                                  std::string_view ns, std::string_view name) {
  if (!server_) return client_->Get(ctx, gvk, ns, name);
  ObjectKey key{gvk.group, gvk.kind, std::string(ns), std::string(name)};
  kube::Result<kube::Object> cached = client_->Get(ctx, gvk, ns, name);
  if (readServerNext_.erase(key) > 0) return ReadServer(ctx, key, gvk, &cached);
  if (!cached.ok() && !kube::IsNotFound(cached.error())) return cached;
  auto known = known_.find(key);
  if (known == known_.end()) return cached;
  switch (Judge(gvk, ns, cached, known->second)) {
    case Standing::kCurrent:
      known_.erase(known);
      // An absence judged by how far the cache had followed: read again,
      // so that an event applied between the two answers counts.
      if (!cached.ok()) return client_->Get(ctx, gvk, ns, name);
      return cached;
    case Standing::kBehind:
      if (known->second.copy) return *known->second.copy;
      return kube::NewNotFound(gvk.group, gvk.kind, name);
    case Standing::kUnknown:
      break;
  }
  return ReadServer(ctx, key, gvk, &cached);
}

kube::Result<kube::Object> RememberingClient::ReadServer(const kube::Context& ctx, const ObjectKey& key,
                                                         const kube::GroupVersionKind& gvk,
                                                         const kube::Result<kube::Object>* cached) {
  const auto& [group, kind, ns, name] = key;
  kube::Result<kube::Object> fresh = server_->Get(ctx, gvk, ns, name);
  if (fresh.ok()) {
    known_[key] = Known{*fresh, fresh->GetResourceVersion()};
  } else if (kube::IsNotFound(fresh.error())) {
    if (cached != nullptr && !cached->ok()) {
      known_.erase(key);  // the cache agrees
    } else {
      RememberGone(key, cached);
    }
  }
  return fresh;
}

void RememberingClient::RememberGone(const ObjectKey& key, const kube::Result<kube::Object>* cached) {
  // The newest version seen of it tells a later object from the cache's
  // old copy.
  std::string seen;
  if (auto it = known_.find(key); it != known_.end()) seen = it->second.version;
  if (cached != nullptr && cached->ok()) {
    const std::string shown = (*cached)->GetResourceVersion();
    std::optional<int> order = kube::CompareResourceVersions(shown, seen);
    if (seen.empty() || (order && *order > 0)) seen = shown;
  }
  known_[key] = Known{std::nullopt, seen};
}

kube::Error RememberingClient::Create(const kube::Context& ctx, kube::Object& obj) {
  kube::Error err = client_->Create(ctx, obj);
  if (!err) RememberWrite(obj);
  if (kube::IsAlreadyExists(err)) readServerNext_.insert(KeyOf(obj));
  // "not found" for a create is the object's namespace: the cache still
  // shows one the server no longer has (deleted while the watch was down),
  // so the namespace was never created again. The next read of it goes to
  // the server, which makes the next pass create it.
  if (kube::IsNotFound(err) && !obj.GetNamespace().empty()) {
    readServerNext_.insert({"", "Namespace", "", obj.GetNamespace()});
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
    readServerNext_.erase(key);
    // Gone, or going (finalizers): a cached copy no newer than the one
    // deleted is the past; one newer (the deletion under way, or a new
    // object) answers again.
    if (server_) {
      kube::Result<kube::Object> cached = client_->Get(ctx, gvk, ns, name);
      RememberGone(key, &cached);
    }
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
  if (kube::IsConflict(err) || kube::IsNotFound(err)) readServerNext_.insert(KeyOf(obj));
}

void RememberingClient::RememberWrite(const kube::Object& obj) {
  ObjectKey key = KeyOf(obj);
  writtenThisPass_[key] = true;
  readServerNext_.erase(key);
  if (server_ && !obj.GetResourceVersion().empty()) known_[key] = Known{obj, obj.GetResourceVersion()};
}

}  // namespace warden::controllers
