// Semantic comparison of Kubernetes values in the JSON object model.
//
// Two comparisons decide whether a live object must be rewritten:
//   SemanticEqual(a, b)                 the two values mean the same thing;
//   SemanticDerivative(desired, live)   every part that `desired` sets agrees
//                                       with `live`, unset parts ignored.
// They compare JSON documents, so where a typed comparison would know a
// field's Go type, these look at the field's name (and the name of the field
// holding it) through ClassifyField below, and at the value's shape.
//
// Semantic equality:
//   - absent, null, [] and {} are all equal to each other (an absent list or
//     map equals an empty one); absent is NOT equal to "", 0 or false, which
//     may be set optional values;
//   - quantities are equal when their numeric values are (1Gi == 1024Mi,
//     "1000m" == "1"); timestamps when they denote the same instant
//     ("2024-05-01T12:00:00+02:00" == "2024-05-01T10:00:00Z"); label
//     selectors when their canonical texts (LabelSelector::String) are equal;
//   - string maps and quantity maps need equal key sets and equal values;
//   - other objects (records) are compared field by field, a field missing on
//     one side reading as absent; lists element by element, in order;
//   - strings, numbers (1 == 1.0) and booleans exactly.
//
// Semantic derivative of `desired` against `live`:
//   - in `desired`, absent, null, "", [] and {} are unset and agree with
//     anything; numbers and booleans are set, zero and false included, and
//     must equal the live value (a live value that is absent does not equal
//     a desired 0: JSON cannot tell an omitted zero from an unset pointer);
//   - records: every set desired field must be a derivative of the live field;
//   - maps (string maps and quantity maps): a desired map with more entries
//     than the live one fails; every desired key must exist in the live map
//     (even with an unset desired value) with a value the desired value is a
//     derivative of;
//   - lists: a desired list longer than the live one fails; element i must be
//     a derivative of live element i; extra live elements are allowed;
//   - strings must be equal once set; quantities and timestamps compare as
//     under equality; a selector whose canonical text is empty is unset, a
//     set one must have the live selector's canonical text.
//
// Field-aware rules apply only when the values have the expected shape: a
// quantity rule to strings and numbers, a timestamp rule to strings, a map
// rule to objects whose values are all scalars, a selector rule to objects of
// only matchLabels/matchExpressions. Otherwise (and for values that do not
// parse as quantities, timestamps or valid selectors) the generic rules
// above apply, so a schema property that happens to be called "limits" in a
// custom resource definition is still compared as a record.
//
// Values nested deeper than 1000 levels are reported as different (not
// equal, not a derivative) instead of being walked.
//
// Pure functions of their arguments: safe to call from any number of threads.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kube {

using Json = nlohmann::json;

// What a field's name says about how its value compares.
enum class FieldKind {
  kPlain,        // generic rules
  kStringMap,    // labels, annotations, matchLabels, nodeSelector, data, binaryData, stringData
  kQuantityMap,  // limits, requests, hard, used, capacity, allocatable, overhead: values are quantities
  kQuantity,     // sizeLimit, and the values of a quantity map
  kTimestamp,    // creationTimestamp, lastTransitionTime, ... (see ClassifyField)
  kSelector,     // selector, namespaceSelector, objectSelector, labelSelector
};

// Classifies the field `key` of an object that is itself held by the field
// `container` ("" at the document root; for list elements, the list's field):
//   kStringMap    labels annotations matchLabels nodeSelector data binaryData stringData
//   kQuantityMap  limits requests hard used capacity allocatable overhead
//   kQuantity     sizeLimit
//   kTimestamp    creationTimestamp deletionTimestamp lastTransitionTime lastUpdateTime
//                 lastProbeTime lastHeartbeatTime lastScheduleTime startTime completionTime
//                 startedAt finishedAt renewTime acquireTime eventTime firstTimestamp
//                 lastTimestamp, and "time" inside a managedFields entry
//   kSelector     selector namespaceSelector objectSelector labelSelector; a value that is
//                 not of LabelSelector shape (a Service's spec.selector) follows the
//                 string-map rule
//   kPlain        everything else
// Extend the tables in semantic.cc to teach the comparisons a new field.
FieldKind ClassifyField(std::string_view key, std::string_view container);

// True when `a` and `b` are semantically equal (rules above).
bool SemanticEqual(const Json& a, const Json& b);

// True when `desired` is a semantic derivative of `live` (rules above).
bool SemanticDerivative(const Json& desired, const Json& live);

}  // namespace kube
