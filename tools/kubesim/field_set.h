// Sets of field paths, as server-side apply records who owns what in
// metadata.managedFields ("fieldsType: FieldsV1").
//
// A path is a list of elements, each written as in FieldsV1:
//   "f:replicas"            a field of a struct or a key of a map
//   "k:{\"name\":\"app\"}"  the element of a list map with these key values
//   "v:\"a\""               the element of a set with this value
// A set is a tree of such elements. A node is a member when the path that
// ends there is in the set; a node can be a member and hold members below
// it (FieldsV1 marks that with a "." key).
//
// Values, not shared state: safe from any thread as long as each set is used
// by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kube/core/object.h"

namespace kubesim {

class FieldSet {
 public:
  using Path = std::vector<std::string>;

  // Reads a FieldsV1 value. Malformed parts are skipped.
  static FieldSet FromFieldsV1(const kube::Json& fields);
  // The FieldsV1 form.
  kube::Json ToFieldsV1() const;

  void Insert(const Path& path);
  bool Empty() const { return children_.empty(); }
  bool Has(const Path& path) const;

  // Members in either, in this and not in `other`, in both.
  FieldSet Union(const FieldSet& other) const;
  FieldSet Difference(const FieldSet& other) const;
  FieldSet Intersection(const FieldSet& other) const;

  // Every member, parents before what lies below them, each level in the
  // order of its elements.
  void ForEach(const std::function<void(const Path&)>& visit) const;

  // The node a path element leads to, or null.
  const FieldSet* Child(const std::string& element) const;
  const std::map<std::string, FieldSet>& Children() const { return children_; }
  bool Member() const { return member_; }

  bool operator==(const FieldSet& other) const = default;

  // A path as apply's error messages print it: ".spec.replicas",
  // ".spec.containers[name=\"app\"].image", ".metadata.finalizers[=\"a\"]".
  static std::string PathString(const Path& path);

 private:
  // Drops children that hold no member.
  void Compact();

  bool member_ = false;
  std::map<std::string, FieldSet> children_;
};

}  // namespace kubesim
