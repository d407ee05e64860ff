/*
 * Walks two JSON values in step and decides whether they mean the same, or whether the first is
 * covered by the second. Each question has a dispatcher, Equal or Derive, which tries the rule for
 * the field's kind and falls back to a generic walk when the values do not fit that rule. The
 * walkers call their dispatcher again for each child with depth + 1, and those for records get the
 * child's kind from ClassifyField. The field name handed down is that of the enclosing field,
 * which classification needs as the container.
 */
#include "kube/core/semantic.h"

#include <optional>
#include <string>
#include <utility>

#include "kube/core/labels.h"
#include "kube/core/quantity.h"
#include "kube/core/time.h"

namespace kube {

namespace {

// Bounds the recursion, so that deeply nested input cannot exhaust the stack. The root has depth
// 0, and a value at depth 1000 is still compared.
constexpr int kMaxCompareDepth = 1000;

// Returns a reference to a static so that callers can keep a reference or pointer to it while they
// compare, just as they do with a real element.
const Json& Null() {
  static const Json null_value;
  return null_value;
}

// Absent (read as null), null, [] and {}.
bool IsEmptyValue(const Json& j) { return j.is_null() || ((j.is_array() || j.is_object()) && j.empty()); }

// What a desired value leaves unset: an empty value or "".
bool IsUnset(const Json& j) { return IsEmptyValue(j) || (j.is_string() && j.get_ref<const std::string&>().empty()); }

// Null counts as a scalar, so an object with null values can still pass as a scalar map.
bool IsScalar(const Json& j) { return !j.is_object() && !j.is_array(); }

// An object whose values are all scalars: what a string or quantity map holds.
bool IsScalarMap(const Json& j) {
  if (!j.is_object()) return false;
  for (const auto& v : j) {
    if (!IsScalar(v)) return false;
  }
  return true;
}

// An object of LabelSelector shape: only matchLabels (an object) and
// matchExpressions (a list), either possibly null.
bool IsSelectorShaped(const Json& j) {
  // An empty object passes, null does not; Equal tests for null itself.
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "matchLabels") {
      if (!it->is_object() && !it->is_null()) return false;
    } else if (it.key() == "matchExpressions") {
      if (!it->is_array() && !it->is_null()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Gives nullopt for a selector that does not parse, which makes the callers try their next rule
// instead of reporting a difference.
std::optional<std::string> CanonicalSelector(const Json& j) {
  auto s = SelectorFromJSON(j);
  if (!s.ok()) return std::nullopt;
  return s->String();
}

bool IsQuantityLike(const Json& j) { return j.is_string() || j.is_number(); }

// Equal numeric values when both sides parse as quantities; nullopt otherwise.
std::optional<bool> QuantitiesEqual(const Json& a, const Json& b) {
  if (!IsQuantityLike(a) || !IsQuantityLike(b)) return std::nullopt;
  auto qa = Quantity::FromJSON(a);
  auto qb = Quantity::FromJSON(b);
  if (!qa.ok() || !qb.ok()) return std::nullopt;
  return *qa == *qb;
}

// An instant read from an RFC 3339 text: seconds since the epoch and
// nanoseconds.
std::optional<std::pair<int64_t, int32_t>> ParseInstant(const std::string& text) {
  auto t = Time::Parse(text);
  if (!t.ok()) return std::nullopt;
  // The fraction is read from the text and kept apart from the whole seconds, so two times within
  // the same second still differ.
  int32_t nanos = 0;
  // Time::Parse has checked the layout: a fraction, if any, starts at byte 19.
  if (text.size() > 20 && text[19] == '.') {
    int32_t scale = 100000000;
    // Each digit is worth a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits scale reaches 0 and the loop stops, so finer digits are ignored
    // and nanos stays below one billion.
    for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, scale /= 10) {
      nanos += (text[i] - '0') * scale;
    }
  }
  return std::make_pair(t->Unix(), nanos);
}

// Same instant when both sides parse as timestamps; nullopt otherwise.
std::optional<bool> TimestampsEqual(const Json& a, const Json& b) {
  if (!a.is_string() || !b.is_string()) return std::nullopt;
  auto ia = ParseInstant(a.get_ref<const std::string&>());
  auto ib = ParseInstant(b.get_ref<const std::string&>());
  if (!ia || !ib) return std::nullopt;
  return *ia == *ib;
}

bool ScalarsEqual(const Json& a, const Json& b) {
  // Numbers are handled before the type check because the library stores integers and
  // floating-point values under different types, which that check would call unequal.
  if (a.is_number() && b.is_number()) return a == b;  // 1 == 1.0
  return a.type() == b.type() && a == b;
}

// ---- equality ----------------------------------------------------------------

bool Equal(const Json& a, const Json& b, FieldKind kind, std::string_view field, int depth);

// Equal key sets and equal values; null counts as the empty map.
bool MapsEqual(const Json& a, const Json& b, FieldKind value_kind, int depth) {
  // With equal sizes, finding each key of `a` in `b` proves the key sets equal, so no second pass
  // over `b` is needed. A key holding null still counts here: {"x": null} differs from an empty
  // map, whereas in a record the two are equal.
  if (a.size() != b.size()) return false;  // size() of null is 0
  if (a.is_null()) return true;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !Equal(*it, *other, value_kind, it.key(), depth + 1)) return false;
  }
  return true;
}

// Field by field, walking both (sorted) key sets together; a missing field
// reads as null.
bool RecordsEqual(const Json& a, const Json& b, std::string_view field, int depth) {
  static const Json kEmpty = Json::object();
  const Json& x = a.is_null() ? kEmpty : a;
  const Json& y = b.is_null() ? kEmpty : b;
  auto i = x.begin();
  auto j = y.begin();
  while (i != x.end() || j != y.end()) {
    // A merge step: the side with the smaller key is taken, or both when the keys match. With keys
    // a, c against b, c the loop compares a with null, then null with b, then c with c. It depends
    // on both objects iterating in sorted key order.
    bool take_x = j == y.end() || (i != x.end() && i.key() <= j.key());
    bool take_y = i == x.end() || (j != y.end() && j.key() <= i.key());
    const std::string& key = take_x ? i.key() : j.key();
    const Json& xv = take_x ? *i : Null();
    const Json& yv = take_y ? *j : Null();
    if (!Equal(xv, yv, ClassifyField(key, field), key, depth + 1)) return false;
    if (take_x) ++i;
    if (take_y) ++j;
  }
  return true;
}

bool GenericEqual(const Json& a, const Json& b, std::string_view field, int depth) {
  if (a.is_object() || b.is_object()) {
    // An object may face null, because its fields may all be empty themselves: {"x": null} equals
    // an absent record.
    if (!(a.is_object() || a.is_null()) || !(b.is_object() || b.is_null())) return false;
    return RecordsEqual(a, b, field, depth);
  }
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Elements keep the list's own field name, so a record inside managedFields is walked with
      // that name as container and its "time" is classified as a timestamp.
      if (!Equal(a[i], b[i], FieldKind::kPlain, field, depth + 1)) return false;
    }
    return true;
  }
  return ScalarsEqual(a, b);
}

bool Equal(const Json& a, const Json& b, FieldKind kind, std::string_view field, int depth) {
  if (depth > kMaxCompareDepth) return false;
  // Runs before the kind is looked at, so [] equals {} or null under any rule.
  if (IsEmptyValue(a) && IsEmptyValue(b)) return true;
  auto map_like = [](const Json& j) { return j.is_null() || IsScalarMap(j); };
  switch (kind) {
    case FieldKind::kQuantity:
      // The test asks whether the optional holds an answer, not whether the answer is true: a
      // definite "different" is returned at once, and nullopt leads to the generic rules.
      if (auto r = QuantitiesEqual(a, b)) return *r;
      break;
    case FieldKind::kTimestamp:
      if (auto r = TimestampsEqual(a, b)) return *r;
      break;
    case FieldKind::kSelector:
      if ((a.is_null() || IsSelectorShaped(a)) && (b.is_null() || IsSelectorShaped(b))) {
        auto ta = CanonicalSelector(a);
        auto tb = CanonicalSelector(b);
        if (ta && tb) return *ta == *tb;
      }
      // A flat selector such as {"app": "web"} fails the shape test above because of its key, and
      // is compared as a string map here.
      if (map_like(a) && map_like(b)) return MapsEqual(a, b, FieldKind::kPlain, depth);
      break;
    case FieldKind::kStringMap:
      if (map_like(a) && map_like(b)) return MapsEqual(a, b, FieldKind::kPlain, depth);
      break;
    case FieldKind::kQuantityMap:
      if (map_like(a) && map_like(b)) return MapsEqual(a, b, FieldKind::kQuantity, depth);
      break;
    case FieldKind::kPlain:
      break;
  }
  return GenericEqual(a, b, field, depth);
}

// ---- derivative --------------------------------------------------------------

bool Derive(const Json& d, const Json& l, FieldKind kind, std::string_view field, int depth);

// The map rule: no more desired entries than live ones, every desired key
// present in the live map with a value the desired one is a derivative of.
bool MapDerive(const Json& d, const Json& l, FieldKind value_kind, int depth) {
  // Derive has already accepted an empty desired map, so a null live value rightly fails here. The
  // size test merely saves the walk, since a larger desired map must have a key that the live one
  // lacks.
  if (!l.is_object() || d.size() > l.size()) return false;
  for (auto it = d.begin(); it != d.end(); ++it) {
    auto other = l.find(it.key());
    if (other == l.end() || !Derive(*it, *other, value_kind, it.key(), depth + 1)) return false;
  }
  return true;
}

bool GenericDerive(const Json& d, const Json& l, std::string_view field, int depth) {
  if (d.is_object()) {
    // Null is let through because a desired object may hold nothing but unset fields: {"x": ""} is
    // a derivative of an absent record.
    if (!l.is_object() && !l.is_null()) return false;
    for (auto it = d.begin(); it != d.end(); ++it) {
      if (IsUnset(*it)) continue;
      const Json* lv = &Null();
      if (l.is_object()) {
        auto other = l.find(it.key());
        if (other != l.end()) lv = &*other;
      }
      if (!Derive(*it, *lv, ClassifyField(it.key(), field), it.key(), depth + 1)) return false;
    }
    return true;
  }
  if (d.is_array()) {
    // Matching goes by position: [1, 2] is a derivative of [1, 2, 3], but [2] is not a derivative
    // of [1, 2].
    if (!l.is_array() || d.size() > l.size()) return false;
    for (size_t i = 0; i < d.size(); ++i) {
      if (!Derive(d[i], l[i], FieldKind::kPlain, field, depth + 1)) return false;
    }
    return true;
  }
  return ScalarsEqual(d, l);
}

bool Derive(const Json& d, const Json& l, FieldKind kind, std::string_view field, int depth) {
  if (depth > kMaxCompareDepth) return false;
  // From here on `d` is neither null nor empty, so the cases below need to check its shape but not
  // for null.
  if (IsUnset(d)) return true;
  switch (kind) {
    case FieldKind::kQuantity:
      if (auto r = QuantitiesEqual(d, l)) return *r;
      break;
    case FieldKind::kTimestamp:
      if (auto r = TimestampsEqual(d, l)) return *r;
      break;
    case FieldKind::kSelector:
      if (IsSelectorShaped(d)) {
        if (auto td = CanonicalSelector(d)) {
          // An object such as {"matchLabels": {}} has a key and so gets past the unset test; if
          // its canonical text is empty, it agrees with any live value.
          if (td->empty()) return true;
          if (l.is_null() || IsSelectorShaped(l)) {
            // The texts must match in full, so an extra requirement in the live selector fails,
            // unlike an extra label in a map.
            if (auto tl = CanonicalSelector(l)) return *td == *tl;
          }
        }
      }
      if (IsScalarMap(d)) return MapDerive(d, l, FieldKind::kPlain, depth);
      break;
    case FieldKind::kStringMap:
      if (IsScalarMap(d)) return MapDerive(d, l, FieldKind::kPlain, depth);
      break;
    case FieldKind::kQuantityMap:
      if (IsScalarMap(d)) return MapDerive(d, l, FieldKind::kQuantity, depth);
      break;
    case FieldKind::kPlain:
      break;
  }
  return GenericDerive(d, l, field, depth);
}

// ---- classification ----------------------------------------------------------

template <size_t N>
bool OneOf(std::string_view key, const std::string_view (&names)[N]) {
  // The match is exact and case-sensitive. N is deduced from the table, so a new name needs no
  // count to be updated.
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

constexpr std::string_view kStringMapFields[] = {"labels",     "annotations", "matchLabels", "nodeSelector",
                                                 "data",       "binaryData",  "stringData"};
constexpr std::string_view kQuantityMapFields[] = {"limits",      "requests",    "hard",    "used",
                                                   "capacity",    "allocatable", "overhead"};
constexpr std::string_view kQuantityFields[] = {"sizeLimit"};
constexpr std::string_view kTimestampFields[] = {
    "creationTimestamp", "deletionTimestamp", "lastTransitionTime", "lastUpdateTime", "lastProbeTime",
    "lastHeartbeatTime", "lastScheduleTime",  "startTime",          "completionTime", "startedAt",
    "finishedAt",        "renewTime",         "acquireTime",        "eventTime",      "firstTimestamp",
    "lastTimestamp"};
constexpr std::string_view kSelectorFields[] = {"selector", "namespaceSelector", "objectSelector", "labelSelector"};

}  // namespace

// The tables share no name, so the order of the tests does not affect the result. The container
// matters for "time" alone.
FieldKind ClassifyField(std::string_view key, std::string_view container) {
  if (OneOf(key, kStringMapFields)) return FieldKind::kStringMap;
  if (OneOf(key, kQuantityMapFields)) return FieldKind::kQuantityMap;
  if (OneOf(key, kQuantityFields)) return FieldKind::kQuantity;
  if (OneOf(key, kTimestampFields)) return FieldKind::kTimestamp;
  if (key == "time" && container == "managedFields") return FieldKind::kTimestamp;
  if (OneOf(key, kSelectorFields)) return FieldKind::kSelector;
  return FieldKind::kPlain;
}

// The root is compared as a plain record whatever it holds. Two bare maps {"cpu": "1"} and {"cpu":
// "1000m"} therefore differ, while the same maps under a "limits" field are equal, since the
// quantity rule is chosen by the name of the enclosing field.
bool SemanticEqual(const Json& a, const Json& b) { return Equal(a, b, FieldKind::kPlain, "", 0); }

// The order of the arguments matters: extra content in `live` is tolerated, extra content in
// `desired` is not.
bool SemanticDerivative(const Json& desired, const Json& live) {
  return Derive(desired, live, FieldKind::kPlain, "", 0);
}

}  // namespace kube
