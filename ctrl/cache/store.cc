#include "ctrl/cache/store.h"

#include <algorithm>
#include <cstring>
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
// Texts shorter than this are coded with deflate's fixed Huffman codes: a
// small object's own code tables cost inflate more than the rest of its
// work, on every read (inflating a cached policy took longer than decoding
// its JSON), and save it only a few bytes (a policy's 343 bytes: 191
// compressed with its own codes, 202 with the fixed ones).
constexpr size_t kFixedCodesBelow = 1024;

// Text that the JSON of most Kubernetes objects shares, given to zlib as a
// preset dictionary: a frame can refer back into it from its first byte, so
// small objects (a namespace, a config map, a policy), whose few hundred
// bytes hold little repetition of their own, shrink to about a half or less
// instead of about two thirds. Kept in memory only, never written out, so it
// may change with any build. The commonest strings stand last, where zlib
// reaches them with the shortest distances.
constexpr std::string_view kDictionary =
    R"("type":"","status":"True","lastTransitionTime":"","reason":"","message":"","observedGeneration":)"
    R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)"
    R"("spec":{"containers":[{"image":"","name":"","resources":{"limits":{"cpu":"","memory":""},"requests":{)"
    R"("data":{"apiGroups":[""],"kinds":["Pod"]},{"apiGroups":["apps"],"kinds":["Deployment"]})"
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"annotations":{},"creationTimestamp":"20)"
    R"(-01T00:00:00Z","deletionTimestamp":"","finalizers":[],"generation":1,)"
    R"("labels":{"app.kubernetes.io/name":"","kubernetes.io/metadata.name":""},"name":"","namespace":"",)"
    R"("ownerReferences":[{"apiVersion":"","blockOwnerDeletion":true,"controller":true,"kind":"","name":"",)"
    R"("uid":""}],"resourceVersion":"","uid":""},"spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})";

const Bytef* DictionaryBytes() { return reinterpret_cast<const Bytef*>(kDictionary.data()); }

// `json` compressed when that saves at least an eighth, else `json` itself.
// The compressor's state is sized to the text: a window no larger than the
// dictionary and the text need (at least 512 bytes) and tables to match.
// With zlib's defaults every object, however small, allocates and frees a
// quarter megabyte of compressor state; sized to a namespace or a policy it
// is a few kilobytes. A smaller window loses nothing on a text that fits in
// it, and inflating reads the window from the header.
std::string Compact(std::string json) {
  if (json.size() < kCompressFrom) return json;
  int window_bits = 9;
  while (window_bits < 15 && (size_t{1} << window_bits) < json.size() + kDictionary.size()) ++window_bits;
  // zlib's default memory level, 8, goes with its largest window, 15.
  const int mem_level = std::max(2, window_bits - 7);
  z_stream z{};
  const int strategy = json.size() < kFixedCodesBelow ? Z_FIXED : Z_DEFAULT_STRATEGY;
  if (deflateInit2(&z, kCompressionLevel, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK) {
    return json;
  }
  if (deflateSetDictionary(&z, DictionaryBytes(), static_cast<uInt>(kDictionary.size())) != Z_OK) {
    deflateEnd(&z);
    return json;
  }
  std::string frame(deflateBound(&z, json.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(json.data());
  z.avail_in = static_cast<uInt>(json.size());
  z.next_out = reinterpret_cast<Bytef*>(frame.data());
  z.avail_out = static_cast<uInt>(frame.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END || n > json.size() - json.size() / 8) return json;
  frame.resize(n);
  return frame;
}

}  // namespace

CachedObjectPtr CachedObject::Make(std::string_view ns, std::string_view name, std::string_view resource_version,
                                   std::string_view stored, size_t json_size) {
  const size_t key_len = ns.empty() ? name.size() : ns.size() + 1 + name.size();
  auto c = std::make_shared<CachedObject>(Private{});
  c->buf_ = std::make_unique_for_overwrite<char[]>(key_len + resource_version.size() + stored.size());
  char* at = c->buf_.get();
  auto put = [&at](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
  put(ns);
  if (!ns.empty()) put("/");
  put(name);
  put(resource_version);
  put(stored);
  c->ns_len_ = static_cast<uint32_t>(ns.size());
  c->name_len_ = static_cast<uint32_t>(name.size());
  c->rv_len_ = static_cast<uint32_t>(resource_version.size());
  c->stored_len_ = static_cast<uint32_t>(stored.size());
  c->json_size_ = static_cast<uint32_t>(json_size);
  return c;
}

kube::StringMap CachedObject::Labels() const {
  kube::Result<kube::Object> decoded = Decode();
  if (!decoded.ok()) return {};
  return decoded->GetLabels();
}

kube::Result<std::string> CachedObject::JSON() const {
  std::string_view stored = Stored();
  if (stored.size() == json_size_) return std::string(stored);
  std::string json(json_size_, '\0');
  // In one call into a buffer that holds the whole text, inflate needs no
  // window of its own (uncompress would allocate 32 KB for every read); the
  // dictionary, which the frame asks for first, takes one of the frame's
  // window size.
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) return kube::Errorf("cached %s: decompressing: %s", Key(), zError(rc));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  z.next_out = reinterpret_cast<Bytef*>(json.data());
  z.avail_out = static_cast<uInt>(json.size());
  rc = inflate(&z, Z_FINISH);
  if (rc == Z_NEED_DICT) {
    rc = inflateSetDictionary(&z, DictionaryBytes(), static_cast<uInt>(kDictionary.size()));
    if (rc == Z_OK) rc = inflate(&z, Z_FINISH);
  }
  const size_t n = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return kube::Errorf("cached %s: decompressing: %s", Key(), zError(rc == Z_OK ? Z_BUF_ERROR : rc));
  if (n != json_size_) return kube::Errorf("cached %s: decompressed %d bytes, want %d", Key(), n, json_size_);
  return json;
}

kube::Result<kube::Object> CachedObject::Decode() const {
  // Text kept as it is parses in place, without a copy.
  if (stored_len_ == json_size_) return kube::Object::Parse(Stored());
  kube::Result<std::string> json = JSON();
  if (!json.ok()) return json.error();
  return kube::Object::Parse(*json);
}

CachedObjectPtr MakeCachedObject(const kube::Object& obj) {
  std::string json = obj.Dump();
  const size_t json_size = json.size();
  std::string stored = Compact(std::move(json));
  return CachedObject::Make(obj.GetNamespace(), obj.GetName(), obj.GetResourceVersion(), stored, json_size);
}

Store::Store() {
  indexers_.emplace(kNamespaceIndex, [](const kube::Object& o) { return std::vector<std::string>{o.GetNamespace()}; });
  indices_[kNamespaceIndex];
}

void Store::IndexLocked(Entry& entry, const kube::Object* decoded) {
  const std::string_view key = entry.obj->Key();
  std::optional<kube::Object> own;
  for (const auto& [name, fn] : indexers_) {
    if (name == kNamespaceIndex) {
      // Its one value is the object's namespace, which the entry holds
      // already: not kept a second time in `values`. Objects without one
      // (every object of a cluster-scoped kind) are not indexed at all:
      // ByIndex finds them by walking the entries, which costs no more than
      // a set of every key would, and such a set would cost a node per object.
      if (!entry.obj->Namespace().empty()) indices_[name][std::string(entry.obj->Namespace())].insert(key);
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
    entry.values.emplace_back(name, std::move(values));
  }
}

void Store::UnindexLocked(const Entry& entry) {
  const std::string_view key = entry.obj->Key();
  auto remove = [&](auto& index, std::string_view value) {
    auto set = index.find(std::string(value));
    if (set == index.end()) return;
    set->second.erase(key);
    if (set->second.empty()) index.erase(set);
  };
  if (auto ns = indices_.find(kNamespaceIndex); ns != indices_.end() && !entry.obj->Namespace().empty()) {
    remove(ns->second, entry.obj->Namespace());
  }
  for (const auto& [name, values] : entry.values) {
    auto idx = indices_.find(name);
    if (idx == indices_.end()) continue;
    for (const std::string& v : values) remove(idx->second, v);
  }
}

CachedObjectPtr Store::Upsert(CachedObjectPtr obj, const kube::Object* decoded) {
  std::lock_guard<std::mutex> lock(mu_);
  CachedObjectPtr old;
  auto it = items_.find(obj->Key());
  if (it != items_.end()) {
    // The map's key points into the old object: the node is taken out and
    // put back under the new object's copy of the same key.
    UnindexLocked(it->second);
    auto node = items_.extract(it);
    old = std::move(node.mapped().obj);
    node.mapped().values.clear();
    node.key() = obj->Key();
    node.mapped().obj = std::move(obj);
    it = items_.insert(std::move(node)).position;
  } else {
    std::string_view key = obj->Key();
    it = items_.emplace(key, Entry{std::move(obj), {}}).first;
  }
  IndexLocked(it->second, decoded);
  return old;
}

CachedObjectPtr Store::Delete(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  UnindexLocked(it->second);
  CachedObjectPtr old = std::move(it->second.obj);
  items_.erase(it);
  return old;
}

CachedObjectPtr Store::Get(std::string_view key) const {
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
  for (const auto& [key, e] : items_) out.emplace_back(key);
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
  if (index_name == kNamespaceIndex && value.empty()) {
    for (const auto& [key, e] : items_) {
      if (e.obj->Namespace().empty()) out.push_back(e.obj);
    }
    return out;
  }
  auto set = idx->second.find(std::string(value));
  if (set == idx->second.end()) return out;
  out.reserve(set->second.size());
  for (std::string_view key : set->second) {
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
      entry.values.emplace_back(name, std::move(values));
    }
  }
  return kube::Error();
}

bool Store::HasIndex(std::string_view index_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return indices_.find(index_name) != indices_.end();
}

}  // namespace ctrl
