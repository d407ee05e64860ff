// The informer's store: the cached objects of one kind, by key
// ("namespace/name", or "name" when cluster-scoped), with named indexes.
//
// Objects are held compactly: as minified JSON text, compressed when that
// makes it notably smaller (JSON of Kubernetes objects shrinks to a fifth or
// less; inflating costs a fraction of what parsing the text costs; zlib, as
// libcurl loads it anyway), with the fields that keys need (namespace, name,
// resourceVersion) packed in front of it in the same block, and decoded again
// on every read. Labels are not kept beside the text: a label selector is
// matched on the decoded object, as a field selector is. The store's map and indexes
// refer to an entry's key inside that block instead of copying it.
// Entries are shared immutable values (CachedObjectPtr), so a snapshot or a
// pending event costs a pointer, not a copy.
//
// Indexes: the index "namespace" always exists; AddIndexers adds more, each a
// function from an object to the values it is found under.
//
// One writer: the store's contents change only through a StoreWriter, which
// the informer that fills the store holds; everyone else is handed the Store,
// whose public operations only read.
//
// Thread-safe: readers and the writer take the store's own lock; index
// functions run under it and must not call back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace ctrl {

// One cached object, immutable once made: its text and the few fields
// selection needs, in one block.
class CachedObject {
 public:
  // A cached object from its parts: `stored` is the JSON text itself when
  // its size is `json_size`, else that text compressed (zlib format).
  static std::shared_ptr<const CachedObject> Make(std::string_view ns, std::string_view name,
                                                  std::string_view resource_version, std::string_view stored,
                                                  size_t json_size);

  std::string_view Namespace() const { return {buf_.get(), ns_len_}; }
  std::string_view Name() const { return {buf_.get() + NameAt(), name_len_}; }
  // "namespace/name", or "name" when cluster-scoped.
  std::string_view Key() const { return {buf_.get(), static_cast<size_t>(NameAt() + name_len_)}; }
  std::string_view ResourceVersion() const { return {buf_.get() + NameAt() + name_len_, rv_len_}; }
  // The labels, from the object decoded on every call (none when it does
  // not decode).
  kube::StringMap Labels() const;
  // The size of the JSON text, and of what is kept of it.
  size_t JSONSize() const { return json_size_; }
  size_t StoredSize() const { return stored_len_; }
  // The object's minified JSON text. Errors: compressed text that does not
  // inflate to JSONSize() bytes.
  kube::Result<std::string> JSON() const;
  // A fresh object decoded from the stored text; every call gives a new copy.
  kube::Result<kube::Object> Decode() const;
  // What is kept of the text (the text itself, or compressed).
  std::string_view Stored() const { return {buf_.get() + NameAt() + name_len_ + rv_len_, stored_len_}; }

 private:
  struct Private {};

 public:
  explicit CachedObject(Private) {}

 private:
  uint32_t NameAt() const { return ns_len_ == 0 ? 0 : ns_len_ + 1; }

  // namespace, "/" (when there is a namespace), name, resourceVersion, then
  // the stored text.
  std::unique_ptr<char[]> buf_;
  uint32_t ns_len_ = 0, name_len_ = 0, rv_len_ = 0, stored_len_ = 0, json_size_ = 0;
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

class StoreWriter;

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The entry under `key`, null when there is none.
  CachedObjectPtr Get(std::string_view key) const;
  // Every entry, in key order.
  std::vector<CachedObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Size() const;
  // The entries whose index `index_name` holds `value`, in key order.
  // Error: "Index with name %s does not exist".
  kube::Result<std::vector<CachedObjectPtr>> ByIndex(std::string_view index_name, std::string_view value) const;

  bool HasIndex(std::string_view index_name) const;

 private:
  friend class StoreWriter;
  CachedObjectPtr Upsert(CachedObjectPtr obj, const kube::Object* decoded);
  CachedObjectPtr Delete(std::string_view key);
  kube::Error AddIndexers(const Indexers& indexers);

  // Keys (std::string_view) point into the block of the entry's object, and
  // are replaced together with it.
  struct Entry {
    CachedObjectPtr obj;
    // Values per index name beyond "namespace", as indexed.
    std::vector<std::pair<std::string, std::vector<std::string>>> values;
  };
  using Keys = std::set<std::string_view>;
  // Caller holds mu_.
  void IndexLocked(Entry& entry, const kube::Object* decoded);
  void UnindexLocked(const Entry& entry);

  mutable std::mutex mu_;
  std::map<std::string_view, Entry, std::less<>> items_;
  Indexers indexers_;
  // index name -> value -> keys
  std::map<std::string, std::unordered_map<std::string, Keys>, std::less<>> indices_;
};

// The one handle that changes a Store. Not thread-safe itself: one thread
// writes (the informer's); the store it writes stays safe to read from any.
class StoreWriter {
 public:
  explicit StoreWriter(Store& store) : store_(store) {}
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Inserts or replaces the object under its key; `decoded`, when given, is
  // the same object decoded (for the index functions, which otherwise decode
  // it themselves when there are any beyond "namespace"). Returns the entry
  // replaced, null when there was none.
  CachedObjectPtr Upsert(CachedObjectPtr obj, const kube::Object* decoded = nullptr) {
    return store_.Upsert(std::move(obj), decoded);
  }
  // Removes the entry under `key`; returns it, null when there was none.
  CachedObjectPtr Delete(std::string_view key) { return store_.Delete(key); }
  // Adds index functions and indexes what is stored already. Error, with
  // nothing added: "indexer conflict: %s" naming an index that exists.
  kube::Error AddIndexers(const Indexers& indexers) { return store_.AddIndexers(indexers); }

  // The store written, to read from.
  const Store& Reader() const { return store_; }

 private:
  Store& store_;
};

}  // namespace ctrl
