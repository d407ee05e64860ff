/*
 * Works out which manager owns which fields of an object. TrackUpdate compares the old and new
 * object and moves every changed path to the writer; Apply merges a configuration into the live
 * object, removes what the applier no longer names, then compares and reports or overrides
 * conflicts. All walks descend through Node, whose Relation tells whether a value is one leaf or
 * is split further. They must build identical path elements ("f:" field, "k:" list key, "v:" set
 * value), because ownership is matched by path. ReadEntries and WriteEntries convert to and from
 * managedFields.
 */
#include "tools/kubesim/field_manager.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "kube/core/api_status.h"
#include "kube/core/api_types.h"
#include "kube/core/error.h"
#include "tools/kubesim/field_set.h"

namespace kubesim {

namespace {

using Json = kube::Json;
using kube::api_types::Shape;
using Path = FieldSet::Path;

// A position in the kind's schema: a row of the type table with the flags
// of the field that holds it, a node of a custom resource's structural
// schema, or neither (the value decides).
struct Node {
  int16_t type = kube::api_types::kNoType;
  // Flags and keys belong to the field that holds the value, not to its type, so nodes for map
  // values and list items start without them.
  uint8_t flags = 0;
  // Comma-separated key names of a list map, each with an optional "=default"; KeysOf parses them.
  const char* keys = nullptr;
  // When set, it is used before `type`. It points into the resource's schema, which must outlive
  // the node.
  const Json* schema = nullptr;
};

// Decides how deep ownership goes. Scalars and atomics are owned whole, structs and maps by field,
// list maps by the item's key fields and sets by the item's value.
enum class Relation { kScalar, kAtomic, kStruct, kMap, kListMap, kListSet };

const kube::api_types::TypeInfo& TypeAt(int16_t t) { return kube::api_types::Generated().types[t]; }

int16_t ObjectMetaType() {
  // Looked up once through ConfigMap, whose metadata field has the type that API objects share.
  // The type table must contain ConfigMap, as the result is dereferenced without a check.
  static const int16_t type = [] {
    int16_t root = kube::api_types::RootType({"", "v1", "ConfigMap"});
    return kube::api_types::FindField(TypeAt(root), "metadata")->type;
  }();
  return type;
}

// With no type information, objects are split by key and arrays are owned whole, since nothing
// says how to tell their items apart.
Relation FromValue(const Json& v) {
  if (v.is_object()) return Relation::kMap;
  if (v.is_array()) return Relation::kAtomic;
  return Relation::kScalar;
}

// A schema's text, tolerating schemas of the wrong shape.
std::string SchemaText(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Relation SchemaRelation(const Json& s, const Json& v) {
  if (!s.is_object()) return FromValue(v);
  auto int_or_string = s.find("x-kubernetes-int-or-string");
  // The value may be a number or a string, so it is settled as a leaf before the type is looked
  // at.
  if (int_or_string != s.end() && *int_or_string == true) return Relation::kScalar;
  const std::string type = SchemaText(s, "type");
  // The value has to agree with the schema. On a mismatch, such as an array where an object is
  // declared, the shape of the value decides.
  if (v.is_object() && (type == "object" || s.contains("properties") || s.contains("additionalProperties"))) {
    if (SchemaText(s, "x-kubernetes-map-type") == "atomic") return Relation::kAtomic;
    return s.contains("properties") ? Relation::kStruct : Relation::kMap;
  }
  if (v.is_array() && type == "array") {
    const std::string list = SchemaText(s, "x-kubernetes-list-type");
    if (list == "map") return Relation::kListMap;
    if (list == "set") return Relation::kListSet;
    // A list that declares neither map nor set is replaced and owned as one unit.
    return Relation::kAtomic;
  }
  return FromValue(v);
}

Relation RelationOf(const Node& n, const Json& v) {
  if (n.schema != nullptr) return SchemaRelation(*n.schema, v);
  if (n.type == kube::api_types::kNoType) return FromValue(v);
  switch (TypeAt(n.type).shape) {
    case Shape::kStruct:
      // A value that does not fit its declared shape, null included, is treated as a leaf, so the
      // walks never iterate over something that is not a container.
      if (!v.is_object()) return Relation::kScalar;
      return n.flags & kube::api_types::kFieldAtomic ? Relation::kAtomic : Relation::kStruct;
    case Shape::kMap:
      if (!v.is_object()) return Relation::kScalar;
      return n.flags & kube::api_types::kFieldAtomic ? Relation::kAtomic : Relation::kMap;
    case Shape::kList:
      if (!v.is_array()) return Relation::kScalar;
      if (n.flags & kube::api_types::kFieldListMap) return Relation::kListMap;
      if (n.flags & kube::api_types::kFieldListSet) return Relation::kListSet;
      return Relation::kAtomic;
    case Shape::kRaw:
    case Shape::kSchemaOrArray:
    case Shape::kSchemaOrBool:
    case Shape::kSchemaOrStringArray:
      return FromValue(v);
    default:
      return Relation::kScalar;
  }
}

// The node of `key` in a struct or map, and whether it is a field the
// struct declares (a map's keys are not).
Node FieldOf(const Node& n, const std::string& key, bool root, bool& declared) {
  declared = false;
  if (n.schema != nullptr) {
    // A custom resource's own metadata follows the built-in type whatever its schema says, so
    // labels and the rest are tracked as they are for other kinds. Only the root gets this; a
    // nested field called metadata uses the schema.
    if (root && key == "metadata") {
      declared = true;
      return Node{ObjectMetaType()};
    }
    auto props = n.schema->find("properties");
    if (props != n.schema->end() && props->is_object()) {
      auto p = props->find(key);
      if (p != props->end() && p->is_object()) {
        declared = true;
        return Node{.schema = &*p};
      }
    }
    auto extra = n.schema->find("additionalProperties");
    // additionalProperties may also be a plain boolean. Then, or for an unknown field, the result
    // is an empty node and the value decides.
    if (extra != n.schema->end() && extra->is_object()) return Node{.schema = &*extra};
    return Node{};
  }
  if (n.type == kube::api_types::kNoType) return Node{};
  const auto& t = TypeAt(n.type);
  if (t.shape == Shape::kMap) return Node{t.elem};
  if (t.shape != Shape::kStruct) return Node{};
  const kube::api_types::FieldInfo* f = kube::api_types::FindField(t, key);
  if (f == nullptr) return Node{};
  declared = true;
  return Node{f->type, f->flags, f->keys};
}

// Gives an empty node when the list's items are not described, so their own values decide how they
// are split.
Node ElementOf(const Node& n) {
  if (n.schema != nullptr) {
    auto items = n.schema->find("items");
    return items != n.schema->end() && items->is_object() ? Node{.schema = &*items} : Node{};
  }
  if (n.type == kube::api_types::kNoType || TypeAt(n.type).shape != Shape::kList) return Node{};
  return Node{TypeAt(n.type).elem};
}

// A list map's key fields, each with its default (null when it has none).
std::vector<std::pair<std::string, Json>> KeysOf(const Node& n) {
  std::vector<std::pair<std::string, Json>> keys;
  if (n.schema != nullptr) {
    auto names = n.schema->find("x-kubernetes-list-map-keys");
    if (names == n.schema->end() || !names->is_array()) return keys;
    const Json* props = nullptr;
    auto items = n.schema->find("items");
    if (items != n.schema->end() && items->is_object()) {
      auto p = items->find("properties");
      if (p != items->end() && p->is_object()) props = &*p;
    }
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      Json def;
      if (props != nullptr) {
        auto prop = props->find(name.get<std::string>());
        if (prop != props->end() && prop->is_object()) def = prop->value("default", Json());
      }
      keys.emplace_back(name.get<std::string>(), def);
    }
    return keys;
  }
  if (n.keys == nullptr) return keys;
  // Splits text such as `containerPort,protocol="TCP"` into containerPort with a null default and
  // protocol with the default "TCP".
  const std::string list = n.keys;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // A default is JSON text; the generator's defaults hold no commas.
    std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t eq = part.find('=');
    if (eq == std::string::npos) {
      keys.emplace_back(part, Json());
    } else {
      // Parsing runs without exceptions; a malformed default comes back discarded, and ItemElement
      // then skips it.
      keys.emplace_back(part.substr(0, eq), Json::parse(part.substr(eq + 1), nullptr, false));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keys;
}

// The path element of a list item: its key values for a list map, its
// value for a set.
std::string ItemElement(Relation rel, const Node& n, const Json& item) {
  // An item that is not an object cannot hold key fields, so even in a list map it is identified
  // by its whole value.
  if (rel == Relation::kListSet || !item.is_object()) return "v:" + item.dump();
  // Defaults are filled in so that leaving out a key equals spelling out its default. With the
  // keys containerPort and protocol="TCP", {"containerPort":80} gives
  // k:{"containerPort":80,"protocol":"TCP"}, the same element as an item that names TCP.
  Json key = Json::object();
  for (const auto& [name, def] : KeysOf(n)) {
    auto it = item.find(name);
    if (it != item.end()) {
      key[name] = *it;
    } else if (!def.is_null() && !def.is_discarded()) {
      key[name] = def;
    }
  }
  return "k:" + key.dump();
}

Path Append(const Path& path, std::string element) {
  Path out = path;
  out.push_back(std::move(element));
  return out;
}

// Collects the paths a configuration claims, whether or not their values differ from the live
// object.
void ToFieldSet(const Node& n, const Json& v, const Path& path, FieldSet& set, bool root = false) {
  Relation rel = RelationOf(n, v);
  switch (rel) {
    case Relation::kScalar:
    case Relation::kAtomic:
      // The root has an empty path and is never owned itself.
      if (!path.empty()) set.Insert(path);
      return;
    case Relation::kStruct:
    case Relation::kMap:
      for (const auto& [key, child] : v.items()) {
        bool declared = false;
        Node cn = FieldOf(n, key, root, declared);
        Path cp = Append(path, "f:" + key);
        ToFieldSet(cn, child, cp, set);
        // A declared container with content is represented by its children alone. It needs its own
        // entry when it is null or an empty object, as it then has no children to record, and when
        // its key is not declared by a struct, as with map keys.
        if (child.is_null() || (child.is_object() && child.empty()) || !declared) set.Insert(cp);
      }
      return;
    case Relation::kListMap:
    case Relation::kListSet: {
      Node en = ElementOf(n);
      for (const Json& item : v) {
        Path cp = Append(path, ItemElement(rel, n, item));
        if (rel == Relation::kListMap) ToFieldSet(en, item, cp, set);
        // The item itself is recorded besides its fields, which lets RemoveOwned drop the whole
        // item once nobody claims it.
        set.Insert(cp);
      }
      return;
    }
  }
}

struct Comparison {
  FieldSet added, modified, removed;
};

void CompareValues(const Node& n, const Json* old, const Json* next, const Path& path, Comparison& c, bool root);

// Differences between `old` and `next` (either may be absent): added,
// modified and removed leaves; a map, struct or list item that appears or
// goes is itself added or removed too.
void Compare(const Node& n, const Json* old, const Json* next, const Path& path, Comparison& c, bool root = false) {
  // The inside is compared first, then the value itself is recorded if one side lacks it. When a
  // label map appears with one label, both the map's path and the label's path count as added.
  CompareValues(n, old, next, path, c, root);
  if (path.empty()) return;
  if (old == nullptr) {
    c.added.Insert(path);
  } else if (next == nullptr) {
    c.removed.Insert(path);
  }
}

void CompareValues(const Node& n, const Json* old, const Json* next, const Path& path, Comparison& c, bool root) {
  // A null stands for the empty value of whatever the other side holds.
  if (old != nullptr && old->is_null() && next != nullptr && !next->is_null()) old = nullptr;
  // Only the local pointers are cleared. Compare still sees both sides as present, so going from
  // null to a filled object reports the new children but not the object itself as added.
  if (next != nullptr && next->is_null() && old != nullptr && !old->is_null()) next = nullptr;
  auto leaf = [&] {
    if (path.empty()) return;
    if (old == nullptr) {
      c.added.Insert(path);
    } else if (next == nullptr) {
      c.removed.Insert(path);
    } else if (*old != *next) {
      c.modified.Insert(path);
    }
  };
  // When the JSON types differ there is nothing to descend into, so the field changes as a whole.
  // Integers stored as signed and unsigned also arrive here, but leaf compares them by value.
  if (old != nullptr && next != nullptr && old->type() != next->type()) return leaf();
  // At least one side must be present. The null handling above keeps this true, since it clears a
  // side only when the other holds a value.
  const Json& v = next != nullptr ? *next : *old;
  Relation rel = RelationOf(n, v);
  auto empty = [](const Json* j) { return j == nullptr || j->empty(); };
  switch (rel) {
    case Relation::kScalar:
    case Relation::kAtomic:
      return leaf();
    case Relation::kStruct:
    case Relation::kMap: {
      // With no children on either side, an empty container that appears or goes must be recorded
      // here or it would go unnoticed.
      if (empty(old) && empty(next)) return leaf();
      // The union of both sides' keys, so that each key is compared once.
      std::vector<std::string> keys;
      if (old != nullptr) {
        for (const auto& [k, _] : old->items()) keys.push_back(k);
      }
      if (next != nullptr) {
        for (const auto& [k, _] : next->items()) {
          if (old == nullptr || !old->contains(k)) keys.push_back(k);
        }
      }
      for (const std::string& k : keys) {
        bool declared = false;
        Node cn = FieldOf(n, k, root, declared);
        const Json* o = old != nullptr && old->contains(k) ? &(*old)[k] : nullptr;
        const Json* x = next != nullptr && next->contains(k) ? &(*next)[k] : nullptr;
        Compare(cn, o, x, Append(path, "f:" + k), c);
      }
      return;
    }
    case Relation::kListMap:
    case Relation::kListSet: {
      if (empty(old) && empty(next)) return leaf();
      Node en = ElementOf(n);
      std::vector<std::string> order;
      std::map<std::string, const Json*> olds, nexts;
      if (old != nullptr) {
        for (const Json& item : *old) {
          std::string pe = ItemElement(rel, n, item);
          // Only the first of several items with the same path element takes part; emplace leaves
          // later duplicates out.
          if (olds.emplace(pe, &item).second) order.push_back(pe);
        }
      }
      if (next != nullptr) {
        for (const Json& item : *next) {
          std::string pe = ItemElement(rel, n, item);
          if (nexts.emplace(pe, &item).second && !olds.count(pe)) order.push_back(pe);
        }
      }
      for (const std::string& pe : order) {
        auto o = olds.find(pe);
        auto x = nexts.find(pe);
        Path cp = Append(path, pe);
        // A set item's path is its value, so an item present on both sides is equal by definition
        // and can only be added or removed.
        if (rel == Relation::kListSet) {
          if (o == olds.end()) c.added.Insert(cp);
          if (x == nexts.end()) c.removed.Insert(cp);
          continue;
        }
        Compare(en, o == olds.end() ? nullptr : o->second, x == nexts.end() ? nullptr : x->second, cp, c);
      }
      return;
    }
  }
}

Json Merge(const Node& n, const Json* live, const Json& config, bool root = false) {
  Relation rel = RelationOf(n, config);
  switch (rel) {
    case Relation::kScalar:
    case Relation::kAtomic:
      // Leaves are replaced by the configuration's value whole, so an atomic list is never mixed
      // with the live one.
      return config;
    case Relation::kStruct:
    case Relation::kMap: {
      // Starting from the live object keeps the fields the configuration does not mention. A live
      // value of another type is dropped in favour of an empty object.
      Json out = live != nullptr && live->is_object() ? *live : Json::object();
      for (const auto& [key, child] : config.items()) {
        bool declared = false;
        Node cn = FieldOf(n, key, root, declared);
        auto it = out.find(key);
        Json merged = Merge(cn, it == out.end() ? nullptr : &*it, child);
        out[key] = std::move(merged);
      }
      return out;
    }
    case Relation::kListMap:
    case Relation::kListSet: {
      Json out = live != nullptr && live->is_array() ? *live : Json::array();
      Node en = ElementOf(n);
      std::map<std::string, size_t> index;  // element -> position in `out`
      for (size_t i = 0; i < out.size(); ++i) index.emplace(ItemElement(rel, n, out[i]), i);
      for (const Json& item : config) {
        // The would-be position is the current size, which is right only because a new item is
        // pushed straight afterwards. Live items keep their order and new ones go to the end: live
        // [a, b] with configured [c, a] gives [a, b, c].
        auto [at, added] = index.emplace(ItemElement(rel, n, item), out.size());
        if (added) {
          out.push_back(item);
        } else if (rel == Relation::kListMap) {
          out[at->second] = Merge(en, &out[at->second], item);
        }
      }
      return out;
    }
  }
  return config;
}

// Removes from `v` what `last` holds and `keep` does not: the fields an
// applier no longer applies that nobody else owns.
void RemoveOwned(const Node& n, Json& v, const FieldSet& last, const FieldSet* keep, bool root = false) {
  // The relation comes from the merged value, so an ownership entry recorded under an older shape
  // of the field finds no match and removes nothing.
  Relation rel = RelationOf(n, v);
  const bool list = rel == Relation::kListMap || rel == Relation::kListSet;
  // A list's elements by path element, computed once; items are marked for
  // removal and erased after the walk, so positions stay valid.
  std::map<std::string, size_t> index;
  std::vector<bool> erase;
  if (list) {
    for (size_t i = 0; i < v.size(); ++i) index.emplace(ItemElement(rel, n, v[i]), i);
    erase.assign(v.size(), false);
  }
  for (const auto& [pe, last_child] : last.Children()) {
    const FieldSet* keep_child = keep != nullptr ? keep->Child(pe) : nullptr;
    if (pe.rfind("f:", 0) == 0 && (rel == Relation::kStruct || rel == Relation::kMap)) {
      std::string key = pe.substr(2);
      auto it = v.find(key);
      if (it == v.end()) continue;
      // The field goes only if the applier owned it as such and `keep` has nothing at or below it.
      // Otherwise the walk goes on inside, so a container shared with another manager loses just
      // the abandoned parts.
      if (last_child.Member() && keep_child == nullptr) {
        v.erase(it);
        continue;
      }
      bool declared = false;
      RemoveOwned(FieldOf(n, key, root, declared), *it, last_child, keep_child);
    } else if (list) {
      auto it = index.find(pe);
      if (it == index.end()) continue;
      if (last_child.Member() && keep_child == nullptr) {
        // Erasing right away would shift the later items and make the positions in `index` wrong.
        erase[it->second] = true;
        continue;
      }
      // Set items have no inside to walk; they are either kept or removed.
      if (rel == Relation::kListMap) RemoveOwned(ElementOf(n), v[it->second], last_child, keep_child);
    }
  }
  if (!list) return;
  Json kept = Json::array();
  for (size_t i = 0; i < v.size(); ++i) {
    if (!erase[i]) kept.push_back(std::move(v[i]));
  }
  v = std::move(kept);
}

// The fields no manager owns: the server's own metadata and the type's.
FieldSet Strip(const FieldSet& set) {
  // Built once on first use and shared by later calls; initialization of a function-local static
  // is thread-safe in C++.
  static const FieldSet kStripped = [] {
    FieldSet s;
    s.Insert({"f:apiVersion"});
    s.Insert({"f:kind"});
    s.Insert({"f:metadata"});
    for (const char* f : {"name", "namespace", "creationTimestamp", "selfLink", "uid", "clusterName", "generation",
                          "managedFields", "resourceVersion"}) {
      s.Insert({"f:metadata", std::string("f:") + f});
    }
    return s;
  }();
  return set.Difference(kStripped);
}

struct Entry {
  std::string manager;
  std::string operation;
  std::string api_version;
  std::string subresource;
  Json time;  // null: none recorded
  FieldSet set;

  // An applier keeps a single entry across API versions, while an updater has one per version. The
  // subresource counts in both cases, so status writes are tracked apart.
  bool SameManager(const Entry& o) const {
    return manager == o.manager && operation == o.operation && subresource == o.subresource &&
           (operation == "Apply" || api_version == o.api_version);
  }
};

std::vector<Entry> ReadEntries(const Json& entries) {
  std::vector<Entry> out;
  if (!entries.is_array()) return out;
  // Missing or wrongly typed fields read as "", so a malformed entry does not stop the write.
  auto text = [](const Json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const Json& e : entries) {
    if (!e.is_object()) continue;
    auto time = e.find("time");
    auto fields = e.find("fieldsV1");
    out.push_back(Entry{text(e, "manager"), text(e, "operation"), text(e, "apiVersion"), text(e, "subresource"),
                        time != e.end() && time->is_string() ? *time : Json(),
                        fields != e.end() ? FieldSet::FromFieldsV1(*fields) : FieldSet()});
  }
  return out;
}

Json WriteEntries(std::vector<Entry> entries) {
  // A manager whose last field was taken over disappears from managedFields here.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.set.Empty(); }),
                entries.end());
  // As the server orders them: by operation, time, manager, version and
  // subresource. The times are RFC 3339 texts in UTC, so they sort as text.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    auto order = [](const Entry& e) {
      // An entry without a time sorts as "", ahead of dated entries of the same operation.
      return std::make_tuple(e.operation, e.time.is_string() ? e.time.get<std::string>() : std::string(), e.manager,
                             e.api_version, e.subresource);
    };
    return order(a) < order(b);
  });
  Json out = Json::array();
  for (const Entry& e : entries) {
    Json j = {{"manager", e.manager},
              {"operation", e.operation},
              {"apiVersion", e.api_version},
              {"fieldsType", "FieldsV1"},
              {"fieldsV1", e.set.ToFieldsV1()}};
    if (!e.time.is_null()) j["time"] = e.time;
    if (!e.subresource.empty()) j["subresource"] = e.subresource;
    out.push_back(std::move(j));
  }
  return out;
}

Node RootOf(const ResourceInfo& r) {
  // The node borrows the schema from `r`, so `r` has to outlive every node derived from it.
  if (r.schema) return Node{.schema = r.schema.get()};
  return Node{kube::api_types::RootType({r.group, r.version, r.kind})};
}

// Ownership records are taken out before comparing, so that a change in them does not count as a
// change to the object.
Json WithoutManagedFields(const Json& obj) {
  Json out = obj;
  auto meta = out.find("metadata");
  if (meta != out.end() && meta->is_object()) meta->erase("managedFields");
  return out;
}

Json EmptyObject(const ResourceInfo& r) {
  Json empty = {{"apiVersion", r.GroupVersion()}, {"kind", r.kind}, {"metadata", Json::object()}};
  auto typed = kube::TypedRoundTrip(empty, {r.group, r.version, r.kind});
  // When the typed round trip fails, the bare object with its version, kind and empty metadata
  // serves as the starting point.
  return typed.ok() ? std::move(typed->object) : empty;
}

// Where status is a subresource, a write of the object leaves status alone
// and a write of the status leaves the rest alone: an apply neither merges
// nor owns what it cannot change.
Json WhatTheWriteCanChange(const ResourceInfo& r, const WriteOwner& owner, const Json& config) {
  if (!r.has_status) return config;
  if (owner.subresource != "status") {
    Json out = config;
    out.erase("status");
    return out;
  }
  // A status write keeps only what identifies the object besides the status; labels or spec sent
  // along are neither merged nor owned.
  Json out = Json::object();
  for (const char* key : {"apiVersion", "kind", "status"}) {
    auto it = config.find(key);
    if (it != config.end()) out[key] = *it;
  }
  Json meta = Json::object();
  auto m = config.find("metadata");
  if (m != config.end() && m->is_object()) {
    for (const char* key : {"name", "namespace"}) {
      auto it = m->find(key);
      if (it != m->end()) meta[key] = *it;
    }
  }
  out["metadata"] = std::move(meta);
  return out;
}

// How conflict messages name a manager.
std::string ManagerText(const Entry& e) {
  // dump() adds the quotes and escapes that the message needs around the name.
  std::string out = Json(e.manager).dump();
  if (!e.subresource.empty()) out += " with subresource " + Json(e.subresource).dump();
  if (e.operation == "Update") out += " using " + e.api_version;
  return out;
}

kube::Error ConflictError(const std::vector<std::pair<const Entry*, FieldSet>>& conflicts) {
  kube::APIStatus s;
  s.code = 409;
  s.status = "Failure";
  s.reason = "Conflict";
  s.details = kube::StatusDetails{};
  size_t count = 0;
  std::string lines;
  std::string single;
  for (const auto& [entry, set] : conflicts) {
    lines += (lines.empty() ? "" : "\n") + std::string("conflicts with ") + ManagerText(*entry) + ":";
    // `single` is overwritten for each path, but it is read only when the total is 1. The count
    // runs over paths and not managers: one manager clashing on two fields makes 2 conflicts.
    set.ForEach([&](const Path& p) {
      ++count;
      std::string text = FieldSet::PathString(p);
      lines += "\n- " + text;
      single = "conflict with " + ManagerText(*entry) + ": " + text;
      s.details->causes.push_back({"FieldManagerConflict", "conflict with " + ManagerText(*entry), text});
    });
  }
  s.message = count == 1 ? "Apply failed with 1 conflict: " + single
                         : "Apply failed with " + std::to_string(count) + " conflicts: " + lines;
  return kube::Error::FromStatus(std::move(s));
}

}  // namespace

Json TrackUpdate(const ResourceInfo& r, const Json* old, const Json& next, const Json& entries, const WriteOwner& owner,
                 const std::string& now) {
  std::vector<Entry> managers = ReadEntries(entries);
  // Without a manager name nobody's ownership changes; the existing entries are just written back
  // in normal form.
  if (owner.manager.empty()) return WriteEntries(std::move(managers));
  // A create starts from the kind's empty object: its Go type's zero value
  // as encoded, where fields that are not omitempty are present (spec: {}).
  Json o = old != nullptr ? WithoutManagedFields(*old) : EmptyObject(r);
  Json n = WithoutManagedFields(next);
  Comparison c;
  Compare(RootOf(r), &o, &n, {}, c, true);
  FieldSet changed = c.modified.Union(c.added);
  // Changed and removed paths are taken from every entry, the writer's included. The writer gets
  // the changed ones back below: if one manager owns replicas and another updates it, the path
  // moves to the second.
  for (Entry& e : managers) e.set = e.set.Difference(changed).Difference(c.removed);
  FieldSet current = Strip(changed);
  // A write that changes no ownable field adds no entry and leaves the times alone, so repeating
  // an update does not alter managedFields.
  if (!current.Empty()) {
    Entry self{owner.manager, "Update", r.GroupVersion(), owner.subresource, Json(now), {}};
    auto it = std::find_if(managers.begin(), managers.end(), [&](const Entry& e) { return e.SameManager(self); });
    if (it == managers.end()) {
      self.set = std::move(current);
      managers.push_back(std::move(self));
    } else {
      // An update adds to what the manager already owns, unlike Apply, where the new configuration
      // replaces the applier's set.
      it->set = it->set.Union(current);
      it->time = Json(now);
    }
  }
  return WriteEntries(std::move(managers));
}

kube::Result<Applied> Apply(const ResourceInfo& r, const Json* live, const Json& whole_config, const WriteOwner& owner,
                            bool force, const std::string& now) {
  const Node root = RootOf(r);
  const Json config = WhatTheWriteCanChange(r, owner, whole_config);
  std::vector<Entry> managers;
  Json live_obj;
  if (live != nullptr) {
    auto meta = live->find("metadata");
    if (meta != live->end() && meta->is_object()) managers = ReadEntries(meta->value("managedFields", Json()));
    live_obj = WithoutManagedFields(*live);
  }
  // What is merged is what the kind's type stores of the configuration; what
  // is owned is every field the configuration names, zero values included.
  Json stored_config = config;
  // Only built-in kinds are trimmed this way, since a custom resource has no type in the table to
  // trim by. `config` stays whole because ownership is computed from it below.
  if (!r.schema) kube::DropUnstored(stored_config, {r.group, r.version, r.kind});
  Json merged = Merge(root, live != nullptr ? &live_obj : nullptr, stored_config, true);

  FieldSet applied;
  ToFieldSet(root, config, {}, applied, true);
  applied = Strip(applied);

  Entry self{owner.manager, "Apply", r.GroupVersion(), owner.subresource, Json(), {}};
  auto mine = std::find_if(managers.begin(), managers.end(), [&](const Entry& e) { return e.SameManager(self); });
  if (mine != managers.end()) {
    // Fields to spare are those applied now plus those any other manager owns. What remains of the
    // applier's previous set has been dropped from its configuration and is removed from the
    // merged object.
    FieldSet keep = applied;
    for (const Entry& e : managers) {
      if (&e != &*mine) keep = keep.Union(e.set);
    }
    RemoveOwned(root, merged, mine->set, &keep, true);
    // The old time is kept for now and is replaced only if the object turns out to have changed.
    self.time = mine->time;
    managers.erase(mine);
  }

  Comparison c;
  Compare(root, live != nullptr ? &live_obj : nullptr, &merged, {}, c, true);
  FieldSet changed = c.modified.Union(c.added);
  std::vector<std::pair<const Entry*, FieldSet>> conflicts;
  for (const Entry& e : managers) {
    // Only paths whose value would change can clash. Applying the value another manager already
    // set raises no conflict, and both then own the field.
    FieldSet clash = e.set.Intersection(changed);
    // These pointers refer into `managers`, which must not grow or shrink until the conflicts have
    // been reported.
    if (!clash.Empty()) conflicts.emplace_back(&e, std::move(clash));
  }
  if (!conflicts.empty() && !force) {
    // Sorted so that the same conflicts give the same message whatever order the stored entries
    // had.
    std::sort(conflicts.begin(), conflicts.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first->manager, a.first->operation, a.first->api_version, a.first->subresource) <
             std::tie(b.first->manager, b.first->operation, b.first->api_version, b.first->subresource);
    });
    return ConflictError(conflicts);
  }
  // Reached without conflicts or with `force`; the forced case is where other managers lose the
  // fields being overwritten. Paths that left the object are dropped from all of them.
  for (Entry& e : managers) e.set = e.set.Difference(changed).Difference(c.removed);

  // Compared before managedFields is added back, so a repeated identical apply reports no change
  // and keeps its earlier time.
  const bool changed_object = live == nullptr || merged != live_obj;
  if (changed_object) self.time = Json(now);
  self.set = std::move(applied);
  managers.push_back(std::move(self));
  merged["metadata"]["managedFields"] = WriteEntries(std::move(managers));
  return Applied{std::move(merged), changed_object};
}

}  // namespace kubesim
