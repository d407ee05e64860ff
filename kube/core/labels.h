// Label selectors and field selectors.
//
// A LabelSelector is a conjunction of requirements on an object's labels,
// read from the selector text of list and watch requests ("app=x,tier in
// (a,b),!legacy") or from the JSON of a LabelSelector field ({matchLabels,
// matchExpressions}). A FieldSelector is a conjunction of equality tests on
// object fields ("metadata.name=x,metadata.namespace!=y"). Both keep their
// requirements in a canonical order, so String() gives one text for every
// spelling of the same selector, and equal texts mean equal selectors.
//
// Selectors are immutable values once built: share them between threads
// freely.
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kube {

// Validation of label keys and values as the API server applies it. Each
// returns the list of problems, empty when the text is valid; the texts are
// the API server's own.
//
// A qualified name: an optional DNS-1123 subdomain prefix (at most 253
// characters) and "/", then a name of 1 to 63 characters, alphanumeric with
// '-', '_' or '.' inside.
std::vector<std::string> IsQualifiedName(std::string_view value);
// A label value: empty, or at most 63 characters, alphanumeric with '-', '_'
// or '.' inside.
std::vector<std::string> IsValidLabelValue(std::string_view value);
// A lowercase DNS-1123 subdomain of at most 253 characters.
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);

enum class SelectorOperator {
  kEquals,        // "=" and "=="
  kNotEquals,     // "!="
  kIn,            // "in"
  kNotIn,         // "notin"
  kExists,        // a bare key
  kDoesNotExist,  // "!key"
  kGreaterThan,   // ">", integer values only
  kLessThan,      // "<", integer values only
};

// One requirement on one label key. `values` is sorted and free of
// duplicates.
struct LabelRequirement {
  std::string key;
  SelectorOperator op = SelectorOperator::kExists;
  std::vector<std::string> values;

  // Equals/In: the key is present with one of the values. NotEquals/NotIn:
  // the key is absent or its value is none of the values. Exists and
  // DoesNotExist test presence. GreaterThan/LessThan: the key is present and
  // its value, read as a 64-bit integer, compares so with the requirement's.
  bool Matches(const StringMap& labels) const;
  // "k=v", "k!=v", "k in (a,b)", "k notin (a,b)", "k", "!k", "k>5", "k<5".
  std::string String() const;

  auto operator<=>(const LabelRequirement&) const = default;
};

// Builds one requirement, checking the key, the number of values the operator
// takes and every value. Values are sorted and duplicates dropped. The errors
// are the API server's texts, for example
//   key: Invalid value: "-a": name part must consist of ...
//   values: Invalid value: null: for 'in', 'notin' operators, values set can't be empty
// with several problems listed as "[first, second]".
Result<LabelRequirement> NewLabelRequirement(std::string key, SelectorOperator op, std::vector<std::string> values);

class LabelSelector {
 public:
  static constexpr const char* kTypeName = "labels.Selector";

  // The selector without requirements: it matches every label set.
  LabelSelector() = default;
  static LabelSelector Everything() { return LabelSelector(); }
  // A selector of the given requirements, put in canonical order (by key,
  // then operator, then values); identical requirements appear once.
  explicit LabelSelector(std::vector<LabelRequirement> requirements);

  // True when every requirement matches `labels`; always true when empty.
  bool Matches(const StringMap& labels) const;
  // True when the selector has no requirements.
  bool Empty() const { return requirements_.empty(); }
  // The canonical text: the requirements' texts joined by ","; "" when empty.
  std::string String() const;
  const std::vector<LabelRequirement>& Requirements() const { return requirements_; }
  // The value the selector demands for `key` through "=" or a one-value "in",
  // or nullopt.
  std::optional<std::string> RequiresExactMatch(std::string_view key) const;

  bool operator==(const LabelSelector&) const = default;

 private:
  std::vector<LabelRequirement> requirements_;
};

// Parses the selector text of list and watch requests:
//   k=v  k==v  k!=v  k in (a,b)  k notin (a,b)  k  !k  k>5  k<5
// comma-separated, with blanks allowed between the parts. "" is the empty
// selector. Errors carry the API server's texts, for example
//   found ')', expected: !, identifier, or 'end of string'
//   unable to parse requirement: found '', expected: in, notin, =, ==, !=, gt, lt
//   unable to parse requirement: <nil>: Invalid value: "-a": name part must ...
Result<LabelSelector> ParseSelector(std::string_view text);

// The selector demanding exactly these labels ("k=v" per entry); the empty
// map gives the empty selector. Keys and values are validated as in
// NewLabelRequirement.
Result<LabelSelector> SelectorFromSet(const StringMap& labels);

// Converts the JSON of a LabelSelector field: matchLabels entries become "="
// requirements, matchExpressions entries ({key, operator, values}) with
// operator In, NotIn, Exists or DoesNotExist become the matching
// requirements.
//
// null (an absent field) and {} both give the empty selector, which matches
// everything. The API's own conversion turns a nil selector into one that
// matches nothing; here null means "not set", because in a JSON document an
// absent selector field and a defaulted empty one cannot be told apart, and
// the fields this serves (webhook namespace and object selectors, list
// filters) treat an absent selector as "no restriction".
//
// Errors: a value of the wrong JSON type ("label selector: matchLabels must
// be an object", ...), an unknown operator ("\"Foo\" is not a valid label
// selector operator"), and NewLabelRequirement's validation errors.
Result<LabelSelector> SelectorFromJSON(const Json& label_selector);

// One equality test of a field selector.
struct FieldRequirement {
  std::string field;
  SelectorOperator op = SelectorOperator::kEquals;  // kEquals or kNotEquals
  std::string value;

  // "field=value" or "field!=value", with '\', ',' and '=' in the value
  // escaped by a backslash.
  std::string String() const;
  auto operator<=>(const FieldRequirement&) const = default;
};

class FieldSelector {
 public:
  static constexpr const char* kTypeName = "fields.Selector";

  // Looks up a field by its path ("metadata.name"); nullopt when absent.
  using FieldGetter = std::function<std::optional<std::string>(std::string_view field)>;

  // The selector without requirements: it matches everything.
  FieldSelector() = default;
  // A selector of the given requirements in canonical order (by field, then
  // operator, then value).
  explicit FieldSelector(std::vector<FieldRequirement> requirements);

  // True when every requirement holds; an absent field reads as "", so
  // "f=" matches an object without f and "f!=x" matches it too.
  bool Matches(const FieldGetter& get) const;
  // Matches against the object's JSON: a field path is a dotted walk from the
  // document root ("metadata.name", "spec.nodeName"); a string field reads as
  // itself, a number or boolean as its JSON text, anything else as absent.
  bool Matches(const Object& obj) const;
  bool Empty() const { return requirements_.empty(); }
  // The canonical text: the requirements' texts joined by ","; "" when empty.
  std::string String() const;
  const std::vector<FieldRequirement>& Requirements() const { return requirements_; }
  // The value an "=" requirement demands for `field`, or nullopt.
  std::optional<std::string> RequiresExactMatch(std::string_view field) const;

  bool operator==(const FieldSelector&) const = default;

 private:
  std::vector<FieldRequirement> requirements_;
};

// Parses a field selector text: terms separated by unescaped commas, each
// "field=value", "field==value" or "field!=value", the field taken up to the
// first operator and the value unescaped ("\\", "\,", "\="). Empty terms, and
// terms with an empty field and an empty value, are skipped. Errors carry the
// API server's texts:
//   invalid selector: 'x'; can't understand 'x'
//   invalid field selector: invalid escape sequence: \q
//   invalid field selector: unescaped character in value: 61
Result<FieldSelector> ParseFieldSelector(std::string_view text);

// `value` with '\', ',' and '=' prefixed by a backslash, for a field
// selector text.
std::string EscapeFieldValue(std::string_view value);

}  // namespace kube
