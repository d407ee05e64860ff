// YAML and JSON documents decoded into the JSON object model.
//
// The YAML reader builds nlohmann::json values straight from libyaml's event
// stream, without an intermediate node tree, and gives the trees Kubernetes'
// own YAML-to-JSON conversion gives for manifests. The functions keep no
// state between calls and may be called from any number of threads at once.
//
// How plain (unquoted, untagged) scalars are read. Kubernetes decodes
// manifests with a YAML 1.1-flavoured reader, and a manifest must mean here
// what it means to the API server, so that reader's rules win over the YAML
// 1.2 core schema where the two differ:
//   - null:  empty, ~, null, Null, NULL
//   - bool:  true/True/TRUE, false/False/FALSE, and also the YAML 1.1 forms
//            y/Y/yes/Yes/YES, n/N/no/No/NO, on/On/ON, off/Off/OFF (so a label
//            value "yes" must be quoted to stay a string)
//   - int:   underscores are dropped, then an optional sign and decimal
//            digits, or 0x/0X hex, 0o/0O octal, 0b/0B binary, or a leading
//            zero for octal (0777 is 511); beyond int64 a uint64 when it fits
//   - float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? (so 08 and
//            1e3 are floats, kept as JSON floating-point numbers); a value
//            too large for a double stays a string
//   - .inf, -.inf, +.inf, .nan (with their .Inf/.INF/.NaN/.NAN spellings)
//            are errors: "yaml: line N: cannot represent .inf in JSON"
//   - everything else, timestamps included, is a string.
// Quoted and block (| and >) scalars are strings. The explicit tags !!str,
// !!null, !!bool, !!int, !!float, !!timestamp (kept as text) and !!binary
// (base64, decoded to text) are honoured; a value that does not fit its tag
// is an error ("cannot decode !!str `abc` as a !!int"). Other tags are
// ignored and the scalar read as a string.
//
// Mappings become JSON objects. A key that is not a string becomes its text
// as Kubernetes writes it: null gives "null", true "true", 1 "1", 1.5
// "1.5". A mapping or sequence used as a key is an error, and so is a key
// given twice in one mapping ("key \"x\" already set in map"). Merge keys
// ("<<: *base", "<<: [*a, *b]") copy the entries of the merged mappings that
// the mapping does not set itself; with a list, earlier mappings win.
//
// Anchors and aliases are expanded by copying. An alias to an unknown
// anchor, or to the node that contains it, is an error. Expansion is bounded:
// a document whose aliases would copy more than kMaxAliasNodes nodes, or any
// value nested deeper than kMaxDepth levels, is an error, never a crash or
// an exhausted memory.
//
// Every error has Error::Kind::kDecode and a text "yaml: line N: problem"
// (N counted from 1), or "json: line N: problem" for JSON input.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"

namespace kube {

using Json = nlohmann::json;

// Limits that keep hostile input from exhausting the stack or memory.
// Decoding itself is iterative, but copying, comparing and writing a Json
// value recurse once per level: 1,000 levels stay far inside any thread's
// stack, sanitizer builds included (those overflow 8 MB at a few thousand),
// while real manifests nest a few dozen levels deep.
inline constexpr size_t kMaxDepth = 1000;            // nested mappings and sequences
inline constexpr size_t kMaxAliasNodes = 1'000'000;  // nodes copied by aliases, per document
// How far DecodeYAMLOrJSONDocuments looks for the first '{'.
inline constexpr size_t kJSONLookahead = 32768;

// Every document of a YAML stream, in order. A document without any content
// (nothing between two "---", or only comments) is skipped; a document that
// is an explicit null ("~", "null") is kept as JSON null. An empty text gives
// no documents. The first error ends decoding: no partial list is returned.
Result<std::vector<Json>> DecodeYAMLDocuments(std::string_view text);

// Exactly one YAML document: JSON null for a text without content, an error
// when the text holds more than one document with content.
Result<Json> DecodeYAML(std::string_view text);

// YAML or JSON documents. When the first character that is not white space
// within the first kJSONLookahead bytes is '{', the text is read as a
// stream of JSON values separated by white space (or nothing); otherwise it
// is read by DecodeYAMLDocuments.
Result<std::vector<Json>> DecodeYAMLOrJSONDocuments(std::string_view text);

}  // namespace kube
