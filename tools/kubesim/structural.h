// Custom resources against the structural schema of their version, as the
// API server treats them: before storing, fields the schema does not declare
// are pruned (unless x-kubernetes-preserve-unknown-fields keeps them), null
// values of fields that are not nullable are dropped, and `default` values
// fill absent fields; then the object must match the schema's types, enums
// and required fields.
//
// The schema is a version's openAPIV3Schema as the CustomResourceDefinition
// holds it. The root's apiVersion, kind and metadata are the server's own
// and never pruned.
#pragma once

#include <string>
#include <vector>

#include "kube/core/api_status.h"
#include "kube/core/object.h"

namespace kubesim {

// Prunes, drops non-nullable nulls and applies defaults, in place. Returns
// the paths of the pruned fields ("spec.color", "spec.items[0].x").
std::vector<std::string> PruneAndDefault(const kube::Json& schema, kube::Json& obj);
// The same without the defaults: what a partial object (an apply's
// configuration) keeps.
std::vector<std::string> Prune(const kube::Json& schema, kube::Json& obj);

// The schema's complaints about `obj`, as the Invalid causes the server
// gives: FieldValueTypeInvalid "Invalid value: \"three\": spec.size in body
// must be of type integer: \"string\"", FieldValueNotSupported
// "Unsupported value: \"pink\": supported values: \"red\", \"blue\"", and
// FieldValueRequired "Required value".
std::vector<kube::StatusCause> ValidateAgainstSchema(const kube::Json& schema, const kube::Json& obj);

}  // namespace kubesim
