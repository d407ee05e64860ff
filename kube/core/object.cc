/*
 * Gives typed access to a JSON document that stays the single source of truth: getters look the
 * field up on each call and setters edit the document in place. Text passes from Parse to
 * FromJSON, which checks shape and depth before an Object is built. Metadata reads go through
 * Meta(), which leaves the document as it is, and writes through MutableMeta(), which creates the
 * section. A field that is absent or of the wrong type reads as empty, zero or nullopt, not as an
 * error.
 */
#include "kube/core/object.h"

#include "kube/core/format.h"

namespace kube {

Json OwnerReference::ToJSON() const {
  Json j = {{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}};
  // An unset flag is left out, while an explicit false is written, so the two stay distinct after
  // a round trip. The four strings are written even when empty.
  if (controller) j["controller"] = *controller;
  if (block_owner_deletion) j["blockOwnerDeletion"] = *block_owner_deletion;
  return j;
}

Result<OwnerReference> OwnerReference::FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("owner reference is not an object", Error::Kind::kDecode);
  OwnerReference r;
  // A default-constructed Error means success. An absent or null field also counts as success and
  // leaves the output at its default.
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Errorf("owner reference field %q is not a string", key);
    out = it->get<std::string>();
    return Error();
  };
  auto flag = [&](const char* key, std::optional<bool>& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_boolean()) return Errorf("owner reference field %q is not a boolean", key);
    out = it->get<bool>();
    return Error();
  };
  // All six readers run while the list is built, in the order written; the loop then returns the
  // first failure, so with a bad kind and a bad uid the caller hears about kind.
  for (Error e : {str("apiVersion", r.api_version), str("kind", r.kind), str("name", r.name), str("uid", r.uid),
                  flag("controller", r.controller), flag("blockOwnerDeletion", r.block_owner_deletion)}) {
    if (e) return e;
  }
  return r;
}

Object::Object() : j_(Json::object()) {}

// Replaces a non-object silently and checks neither depth nor field types; FromJSON is the entry
// that reports such problems.
Object::Object(Json j) : j_(j.is_object() ? std::move(j) : Json::object()) {}

namespace {

// True when `j` nests deeper than `limit` arrays and objects. Walks with an
// explicit stack: copying or writing a deeper document would recurse that deep.
bool NestsDeeperThan(const Json& j, size_t limit) {
  // The root counts as depth 1. With a limit of 1, {} passes, but {"a":{}} pushes its child at
  // depth 2 and is refused. Scalars add no depth.
  std::vector<std::pair<const Json*, size_t>> stack{{&j, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace

Result<Object> Object::FromJSON(Json j) {
  if (!j.is_object()) {
    return Error::New(Format("decoding object: expected a JSON object, got %s", std::string(j.type_name())),
                      Error::Kind::kDecode);
  }
  for (const char* key : {"apiVersion", "kind"}) {
    auto it = j.find(key);
    // Absent is accepted, but an explicit null is not a string and is refused; "metadata" below is
    // more lenient and may be null.
    if (it != j.end() && !it->is_string()) {
      return Error::New(Format("decoding object: field %q must be a string", key), Error::Kind::kDecode);
    }
  }
  if (NestsDeeperThan(j, kMaxObjectDepth)) {
    return Error::New(Format("decoding object: nesting exceeds %d levels", kMaxObjectDepth), Error::Kind::kDecode);
  }
  auto meta = j.find("metadata");
  if (meta != j.end() && !meta->is_object() && !meta->is_null()) {
    return Error::New("decoding object: field \"metadata\" must be an object", Error::Kind::kDecode);
  }
  return Object(std::move(j));
}

Result<Object> Object::Parse(std::string_view text) {
  // With exceptions off, bad text yields a discarded value instead of a throw, so it must be
  // tested before the document is used.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("decoding object: invalid JSON", Error::Kind::kDecode);
  return FromJSON(std::move(j));
}

// Invalid UTF-8 inside a string is written as the replacement character; the library's default
// handler would throw here.
std::string Object::Dump() const { return j_.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Object::StringAt(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

GroupVersionKind Object::GetGroupVersionKind() const { return GroupVersionKind::From(GetAPIVersion(), GetKind()); }

void Object::SetGroupVersionKind(const GroupVersionKind& gvk) {
  j_["apiVersion"] = gvk.APIVersion();
  j_["kind"] = gvk.kind;
}

const Json* Object::Meta() const {
  auto it = j_.find("metadata");
  if (it == j_.end() || !it->is_object()) return nullptr;
  // Points into j_, so it must not be kept across a change to the document.
  return &*it;
}

Json& Object::MutableMeta() {
  // Indexing inserts null when the key is absent; the next line turns that, or a value of another
  // type, into {} so callers can assign members.
  Json& m = j_["metadata"];
  if (!m.is_object()) m = Json::object();
  return m;
}

std::string Object::MetaString(const char* key) const {
  const Json* m = Meta();
  if (!m) return "";
  auto it = m->find(key);
  if (it == m->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void Object::SetMetaString(const char* key, std::string_view value) {
  Json& m = MutableMeta();
  // Empty means remove, though the section itself is still created: SetName("") on {} leaves
  // {"metadata":{}}.
  if (value.empty()) m.erase(key);
  else m[key] = std::string(value);
}

int64_t Object::GetGeneration() const {
  const Json* m = Meta();
  if (!m) return 0;
  auto it = m->find("generation");
  // A float such as 3.0 is not an integer here and reads as 0.
  if (it == m->end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

void Object::SetGeneration(int64_t g) {
  Json& m = MutableMeta();
  if (g == 0) m.erase("generation");
  else m["generation"] = g;
}

namespace {
Time TimeAt(const Json* m, const char* key) {
  if (!m) return Time();
  auto it = m->find(key);
  if (it == m->end()) return Time();
  auto t = Time::FromJSON(*it);
  return t.ok() ? *t : Time();
}
}  // namespace

Time Object::GetCreationTimestamp() const { return TimeAt(Meta(), "creationTimestamp"); }
void Object::SetCreationTimestamp(const Time& t) { MutableMeta()["creationTimestamp"] = t.ToJSON(); }
Time Object::GetDeletionTimestamp() const { return TimeAt(Meta(), "deletionTimestamp"); }
void Object::SetDeletionTimestamp(const Time& t) {
  // Readers take the zero time as "not being deleted", so zero removes the field rather than being
  // written.
  if (t.IsZero()) MutableMeta().erase("deletionTimestamp");
  else MutableMeta()["deletionTimestamp"] = t.ToJSON();
}

std::vector<std::string> Object::GetFinalizers() const {
  std::vector<std::string> out;
  const Json* m = Meta();
  if (!m) return out;
  auto it = m->find("finalizers");
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    // Entries that are not strings are dropped, so reading ["a",1] and setting the result back
    // leaves ["a"].
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

void Object::SetFinalizers(const std::vector<std::string>& finalizers) {
  if (finalizers.empty()) MutableMeta().erase("finalizers");
  else MutableMeta()["finalizers"] = finalizers;
}

StringMap Object::MetaMap(const char* key) const {
  StringMap out;
  const Json* m = Meta();
  if (!m) return out;
  auto it = m->find(key);
  if (it == m->end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

void Object::SetMetaMap(const char* key, const StringMap& map) {
  Json& m = MutableMeta();
  if (map.empty()) {
    m.erase(key);
    return;
  }
  Json obj = Json::object();
  for (const auto& [k, v] : map) obj[k] = v;
  m[key] = std::move(obj);
}

bool Object::MetaMapHas(const char* key, std::string_view k) const {
  const Json* m = Meta();
  if (!m) return false;
  auto it = m->find(key);
  if (it == m->end() || !it->is_object()) return false;
  // Tests the key alone: for {"a":1} this is true, while MetaMapGet returns nullopt because the
  // value is not a string.
  return it->find(k) != it->end();
}

std::optional<std::string> Object::MetaMapGet(const char* key, std::string_view k) const {
  const Json* m = Meta();
  if (!m) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end() || !it->is_object()) return std::nullopt;
  auto v = it->find(k);
  if (v == it->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void Object::SetLabel(std::string_view key, std::string_view value) {
  // Changes one entry and keeps the others, where SetLabels replaces the whole map. An empty value
  // is stored, not erased.
  Json& l = MutableMeta()["labels"];
  if (!l.is_object()) l = Json::object();
  l[std::string(key)] = std::string(value);
}

void Object::SetAnnotation(std::string_view key, std::string_view value) {
  Json& a = MutableMeta()["annotations"];
  if (!a.is_object()) a = Json::object();
  a[std::string(key)] = std::string(value);
}

std::vector<OwnerReference> Object::GetOwnerReferences() const {
  std::vector<OwnerReference> out;
  const Json* m = Meta();
  if (!m) return out;
  auto it = m->find("ownerReferences");
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    auto r = OwnerReference::FromJSON(e);
    if (r.ok()) out.push_back(std::move(*r));
  }
  return out;
}

void Object::SetOwnerReferences(const std::vector<OwnerReference>& refs) {
  Json& m = MutableMeta();
  if (refs.empty()) {
    m.erase("ownerReferences");
    return;
  }
  Json list = Json::array();
  for (const auto& r : refs) list.push_back(r.ToJSON());
  m["ownerReferences"] = std::move(list);
}

bool Object::HasValidMetadata() const {
  auto it = j_.find("metadata");
  // A null "metadata" gets past FromJSON but gives false here; a setter that goes through
  // MutableMeta() turns it into an object.
  return it == j_.end() || it->is_object();
}

std::string ObjectKey(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

std::string ObjectKey(const Object& o) { return ObjectKey(o.GetNamespace(), o.GetName()); }

}  // namespace kube
