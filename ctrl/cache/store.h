// The informer's store: the cached objects of one kind, by key
// ("namespace/name", or "name" when cluster-scoped), with named indexes.
//
// Objects are held compactly: as minified JSON text, compressed when that
// makes it notably smaller (JSON of Kubernetes objects shrinks to a fifth or
// less; inflating costs a fraction of what parsing the text costs; zlib, as
// libcurl loads it anyway), with the few fields that selection needs
// (namespace, name, resourceVersion, labels) kept beside it, and decoded again
// on every read.
// Entries are shared immutable values (CachedObjectPtr), so a snapshot or a
// pending event costs a pointer, not a copy.
//
// Indexes: the index "namespace" always exists; AddIndexers adds more, each a
// function from an object to the values it is found under.
//
// Thread-safe: readers and the one writer (the informer) take the store's
// own lock; index functions run under it and must not call back into the
// store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace ctrl {

struct CachedObject {
  // The object's minified JSON, or that compressed (zlib format) when
  // json_size differs from data.size(): compressed text is kept only when
  // smaller.
  std::string data;
  size_t json_size = 0;
  std::string namespace_;
  std::string name;
  std::string resource_version;
  kube::StringMap labels;

  // "namespace/name" or "name".
  std::string Key() const { return kube::ObjectKey(namespace_, name); }
  // The object's minified JSON text. Errors: a frame that does not
  // decompress to json_size bytes.
  kube::Result<std::string> JSON() const;
  // A fresh object decoded from the stored text; every call gives a new copy.
  kube::Result<kube::Object> Decode() const;
};
using CachedObjectPtr = std::shared_ptr<const CachedObject>;

// The compact form of `obj`, taken as it is (drop fields before).
CachedObjectPtr MakeCachedObject(const kube::Object& obj);

// Values an object is indexed under.
using IndexFunc = std::function<std::vector<std::string>(const kube::Object&)>;
// Index functions by index name.
using Indexers = std::map<std::string, IndexFunc>;

// The index every store has: objects by metadata.namespace.
inline constexpr const char* kNamespaceIndex = "namespace";

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Inserts or replaces the object under its key; `decoded`, when given, is
  // the same object decoded (for the index functions, which otherwise decode
  // it themselves when there are any beyond "namespace"). Returns the entry
  // replaced, null when there was none.
  CachedObjectPtr Upsert(CachedObjectPtr obj, const kube::Object* decoded = nullptr);
  // Removes the entry under `key`; returns it, null when there was none.
  CachedObjectPtr Delete(const std::string& key);

  // The entry under `key`, null when there is none.
  CachedObjectPtr Get(const std::string& key) const;
  // Every entry, in key order.
  std::vector<CachedObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Size() const;
  // The entries whose index `index_name` holds `value`, in key order.
  // Error: "Index with name %s does not exist".
  kube::Result<std::vector<CachedObjectPtr>> ByIndex(std::string_view index_name, std::string_view value) const;

  // Adds index functions and indexes what is stored already. Error, with
  // nothing added: "indexer conflict: %s" naming an index that exists.
  kube::Error AddIndexers(const Indexers& indexers);
  bool HasIndex(std::string_view index_name) const;

 private:
  struct Entry {
    CachedObjectPtr obj;
    // Values per index name, as indexed.
    std::map<std::string, std::vector<std::string>, std::less<>> values;
  };
  // Caller holds mu_.
  void IndexLocked(const std::string& key, Entry& entry, const kube::Object* decoded);
  void UnindexLocked(const std::string& key, const Entry& entry);

  mutable std::mutex mu_;
  std::map<std::string, Entry> items_;
  Indexers indexers_;
  // index name -> value -> keys
  std::map<std::string, std::unordered_map<std::string, std::set<std::string>>, std::less<>> indices_;
};

}  // namespace ctrl
