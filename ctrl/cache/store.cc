#include "ctrl/cache/store.h"

#include <optional>

#include <zlib.h>

#include "kube/core/format.h"

namespace ctrl {

namespace {

// Texts shorter than this are kept as they are: a frame's own header and the
// lack of repetition in a few hundred bytes leave little to gain.
constexpr size_t kCompressFrom = 256;
// Level 1: the fastest of the standard levels; higher ones buy a few percent
// for several times the time, paid on every event of a large object.
constexpr int kCompressionLevel = 1;

// `json` compressed when that saves at least an eighth, else `json` itself.
std::string Compact(std::string json) {
  if (json.size() < kCompressFrom) return json;
  uLongf n = compressBound(json.size());
  std::string frame(n, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(frame.data()), &n, reinterpret_cast<const Bytef*>(json.data()),
                     json.size(), kCompressionLevel);
  if (rc != Z_OK || n > json.size() - json.size() / 8) return json;
  frame.resize(n);
  frame.shrink_to_fit();
  return frame;
}

}  // namespace

kube::Result<std::string> CachedObject::JSON() const {
  if (data.size() == json_size) return data;
  std::string json(json_size, '\0');
  uLongf n = json_size;
  int rc = uncompress(reinterpret_cast<Bytef*>(json.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                      data.size());
  if (rc != Z_OK) return kube::Errorf("cached %s: decompressing: %s", Key(), zError(rc));
  if (n != json_size) return kube::Errorf("cached %s: decompressed %d bytes, want %d", Key(), n, json_size);
  return json;
}

kube::Result<kube::Object> CachedObject::Decode() const {
  kube::Result<std::string> json = JSON();
  if (!json.ok()) return json.error();
  return kube::Object::Parse(*json);
}

CachedObjectPtr MakeCachedObject(const kube::Object& obj) {
  auto c = std::make_shared<CachedObject>();
  std::string json = obj.Dump();
  c->json_size = json.size();
  c->data = Compact(std::move(json));
  // The dump grows its buffer by doubling; the cache keeps the object for
  // its lifetime, so it holds exactly the text.
  c->data.shrink_to_fit();
  c->namespace_ = obj.GetNamespace();
  c->name = obj.GetName();
  c->resource_version = obj.GetResourceVersion();
  c->labels = obj.GetLabels();
  return c;
}

Store::Store() {
  indexers_.emplace(kNamespaceIndex, [](const kube::Object& o) { return std::vector<std::string>{o.GetNamespace()}; });
  indices_[kNamespaceIndex];
}

void Store::IndexLocked(const std::string& key, Entry& entry, const kube::Object* decoded) {
  std::optional<kube::Object> own;
  for (const auto& [name, fn] : indexers_) {
    if (name == kNamespaceIndex) {
      // Its one value is the object's namespace, which the entry holds
      // already: not kept a second time in `values`.
      indices_[name][entry.obj->namespace_].insert(key);
      continue;
    }
    if (!decoded) {
      auto d = entry.obj->Decode();
      if (!d.ok()) continue;  // stored by MakeCachedObject: always decodes
      own = std::move(*d);
      decoded = &*own;
    }
    std::vector<std::string> values = fn(*decoded);
    auto& index = indices_[name];
    for (const std::string& v : values) index[v].insert(key);
    entry.values[name] = std::move(values);
  }
}

void Store::UnindexLocked(const std::string& key, const Entry& entry) {
  auto remove = [&](auto& index, const std::string& value) {
    auto set = index.find(value);
    if (set == index.end()) return;
    set->second.erase(key);
    if (set->second.empty()) index.erase(set);
  };
  if (auto ns = indices_.find(kNamespaceIndex); ns != indices_.end() && entry.obj) remove(ns->second, entry.obj->namespace_);
  for (const auto& [name, values] : entry.values) {
    auto idx = indices_.find(name);
    if (idx == indices_.end()) continue;
    for (const std::string& v : values) remove(idx->second, v);
  }
}

CachedObjectPtr Store::Upsert(CachedObjectPtr obj, const kube::Object* decoded) {
  std::string key = obj->Key();
  std::lock_guard<std::mutex> lock(mu_);
  CachedObjectPtr old;
  auto it = items_.find(key);
  if (it != items_.end()) {
    old = it->second.obj;
    UnindexLocked(key, it->second);
    it->second.values.clear();
  } else {
    it = items_.emplace(key, Entry{}).first;
  }
  it->second.obj = std::move(obj);
  IndexLocked(key, it->second, decoded);
  return old;
}

CachedObjectPtr Store::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  UnindexLocked(key, it->second);
  CachedObjectPtr old = std::move(it->second.obj);
  items_.erase(it);
  return old;
}

CachedObjectPtr Store::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second.obj;
}

std::vector<CachedObjectPtr> Store::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CachedObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [key, e] : items_) out.push_back(e.obj);
  return out;
}

std::vector<std::string> Store::ListKeys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [key, e] : items_) out.push_back(key);
  return out;
}

size_t Store::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

kube::Result<std::vector<CachedObjectPtr>> Store::ByIndex(std::string_view index_name, std::string_view value) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto idx = indices_.find(index_name);
  if (idx == indices_.end()) return kube::Errorf("Index with name %s does not exist", index_name);
  std::vector<CachedObjectPtr> out;
  auto set = idx->second.find(std::string(value));
  if (set == idx->second.end()) return out;
  out.reserve(set->second.size());
  for (const std::string& key : set->second) {
    auto it = items_.find(key);
    if (it != items_.end()) out.push_back(it->second.obj);
  }
  return out;
}

kube::Error Store::AddIndexers(const Indexers& indexers) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, fn] : indexers) {
    if (indexers_.count(name) > 0) return kube::Errorf("indexer conflict: %s", name);
  }
  for (const auto& [name, fn] : indexers) {
    indexers_.emplace(name, fn);
    auto& index = indices_[name];
    for (auto& [key, entry] : items_) {
      auto decoded = entry.obj->Decode();
      if (!decoded.ok()) continue;  // stored by MakeCachedObject: always decodes
      std::vector<std::string> values = fn(*decoded);
      for (const std::string& v : values) index[v].insert(key);
      entry.values[name] = std::move(values);
    }
  }
  return kube::Error();
}

bool Store::HasIndex(std::string_view index_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return indices_.find(index_name) != indices_.end();
}

}  // namespace ctrl
