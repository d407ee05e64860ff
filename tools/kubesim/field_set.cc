/*
 * Holds a set of field paths as a tree of nodes keyed by path element, and converts it to and from
 * FieldsV1 JSON. Reading walks the JSON recursively and inserts each member path; writing rebuilds
 * the nesting from the tree. The set operations recurse over two trees in step and return new
 * sets, pruning branches left without members, because Empty() and equality look at the tree's
 * shape.
 */
#include "tools/kubesim/field_set.h"

namespace kubesim {

namespace {

using Json = kube::Json;

// `path` is shared by the whole recursion: each level pushes its key and pops it again, so it
// holds the ancestors of `fields` on entry and on return.
void ReadInto(FieldSet& set, FieldSet::Path& path, const Json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) {
    if (key == ".") {
      if (!path.empty()) set.Insert(path);
      continue;
    }
    // Guarantees the two-character prefix that ElementString later cuts off with substr(2).
    if (key.size() < 2 || key[1] != ':') continue;
    path.push_back(key);
    // An empty object marks a member: {"f:spec":{"f:replicas":{}}} inserts only f:spec,
    // f:replicas, and f:spec itself stays a mere ancestor.
    if (value.is_object() && value.empty()) {
      set.Insert(path);
    } else {
      ReadInto(set, path, value);
    }
    path.pop_back();
  }
}

// A key value or a set value as apply prints it: strings quoted, the rest
// as JSON.
std::string ValueText(const Json& v) { return v.dump(); }

std::string ElementString(const std::string& element) {
  std::string body = element.substr(2);
  switch (element[0]) {
    case 'f':
      return "." + body;
    case 'k': {
      // With exceptions off, bad JSON gives a discarded value, which is not an object, so the raw
      // text is printed instead.
      Json keys = Json::parse(body, nullptr, false);
      if (!keys.is_object()) return "[" + body + "]";
      std::string out = "[";
      bool first = true;
      for (const auto& [k, v] : keys.items()) {
        if (!first) out += ",";
        first = false;
        out += k + "=" + ValueText(v);
      }
      return out + "]";
    }
    case 'v': {
      Json v = Json::parse(body, nullptr, false);
      return "[=" + (v.is_discarded() ? body : ValueText(v)) + "]";
    }
    case 'i':
      return "[" + body + "]";
    default:
      return "{{invalid path element}}";
  }
}

}  // namespace

FieldSet FieldSet::FromFieldsV1(const Json& fields) {
  FieldSet set;
  Path path;
  ReadInto(set, path, fields);
  return set;
}

Json FieldSet::ToFieldsV1() const {
  Json out = Json::object();
  for (const auto& [element, child] : children_) {
    Json node = child.ToFieldsV1();
    // A member without children is already written as {}, so only one with children needs the "."
    // key.
    if (child.member_ && !child.children_.empty()) node["."] = Json::object();
    out[element] = std::move(node);
  }
  return out;
}

void FieldSet::Insert(const Path& path) {
  FieldSet* node = this;
  for (const std::string& element : path) node = &node->children_[element];
  // The root stands for the empty path and is never a member.
  if (node != this) node->member_ = true;
}

bool FieldSet::Has(const Path& path) const {
  const FieldSet* node = this;
  for (const std::string& element : path) {
    node = node->Child(element);
    if (node == nullptr) return false;
  }
  return node != this && node->member_;
}

const FieldSet* FieldSet::Child(const std::string& element) const {
  auto it = children_.find(element);
  return it == children_.end() ? nullptr : &it->second;
}

FieldSet FieldSet::Union(const FieldSet& other) const {
  FieldSet out = *this;
  out.member_ = member_ || other.member_;
  for (const auto& [element, child] : other.children_) {
    auto it = out.children_.find(element);
    if (it == out.children_.end()) {
      out.children_.emplace(element, child);
    } else {
      it->second = it->second.Union(child);
    }
  }
  return out;
}

// Compares exact paths, not prefixes: {.spec, .spec.replicas} minus {.spec} leaves .spec.replicas.
FieldSet FieldSet::Difference(const FieldSet& other) const {
  FieldSet out;
  out.member_ = member_ && !other.member_;
  for (const auto& [element, child] : children_) {
    const FieldSet* o = other.Child(element);
    out.children_.emplace(element, o == nullptr ? child : child.Difference(*o));
  }
  // One level is enough, since the recursive calls have already compacted the children they
  // return.
  out.Compact();
  return out;
}

FieldSet FieldSet::Intersection(const FieldSet& other) const {
  FieldSet out;
  out.member_ = member_ && other.member_;
  for (const auto& [element, child] : children_) {
    const FieldSet* o = other.Child(element);
    if (o != nullptr) out.children_.emplace(element, child.Intersection(*o));
  }
  out.Compact();
  return out;
}

void FieldSet::Compact() {
  for (auto it = children_.begin(); it != children_.end();) {
    if (!it->second.member_ && it->second.children_.empty()) {
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

void FieldSet::ForEach(const std::function<void(const Path&)>& visit) const {
  Path path;
  std::function<void(const FieldSet&)> walk = [&](const FieldSet& node) {
    // Members of this level go first, then the descent: .a, .a.b and .c are visited as .a, .c,
    // .a.b.
    for (const auto& [element, child] : node.children_) {
      if (!child.member_) continue;
      path.push_back(element);
      visit(path);
      path.pop_back();
    }
    for (const auto& [element, child] : node.children_) {
      path.push_back(element);
      walk(child);
      path.pop_back();
    }
  };
  walk(*this);
}

std::string FieldSet::PathString(const Path& path) {
  std::string out;
  for (const std::string& element : path) out += ElementString(element);
  return out;
}

}  // namespace kubesim
