// The descriptions of the built-in kinds' types and fields, for kubesim's
// OpenAPI documents: the doc comments of the Go API types, cleaned as the
// API server's OpenAPI generator cleans them (markers and text after a
// "---" line dropped, lines joined into paragraphs, and the possible values
// of an enum field listed). Generated beside the Go types' table
// (kube/core/api_types.h) by scripts/gen-api-types.py --descriptions, and
// indexed as that table is; only kubesim links them, so the table stays
// small for the operator.
#pragma once

#include <cstdint>

namespace kubesim::api_descriptions {

// The description of the table's type `type` (an index into
// kube::api_types::Generated().types); nullptr when it has none (every type
// but a struct, and a struct without a doc comment).
const char* TypeDescription(int16_t type);

// The description of the field `field_index` of struct type `type` (the
// field at types[type].first_field + field_index of the table's fields);
// nullptr when it has none.
const char* FieldDescription(int16_t type, int16_t field_index);

}  // namespace kubesim::api_descriptions
