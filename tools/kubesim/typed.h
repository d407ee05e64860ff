// The API server's decode of a built-in object into its Go type and the
// encode of what it stores: fields the type lacks go, non-pointer fields
// tagged omitempty that hold their zero value go, absent fields without
// omitempty come back as their zero value, and a value of the wrong JSON
// type is refused. Custom resources are pruned and defaulted by their
// version's structural schema instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/core/api_types.h"
#include "kube/core/error.h"
#include "kube/core/result.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// The object as the server stores it, and the paths of the fields dropped
// because the type lacks them. Error (400): "Deployment in version \"v1\"
// cannot be handled as a Deployment: json: cannot unmarshal ...".
kube::Result<kube::RoundTripped> DecodeTyped(const ResourceInfo& r, const kube::Json& obj);

// The status a new object of `r` is stored with when creation resets it:
// the zero value of its kind's status type as the server encodes it (for
// a PodDisruptionBudget, its counts at 0); nothing for kinds whose zero
// status is not stored, and for custom resources.
std::optional<kube::Json> ZeroStatus(const ResourceInfo& r);

// How a request wants fields the type lacks handled (its fieldValidation).
enum class FieldValidation { kIgnore, kWarn, kStrict };

// Error (400) under Strict when `unknown_fields` is not empty:
// "... cannot be handled as a Deployment: strict decoding error: unknown field \"spec.foo\"";
// under Warn, one warning text per field ("unknown field \"spec.foo\"").
kube::Error CheckUnknownFields(const ResourceInfo& r, const std::vector<std::string>& unknown_fields,
                               FieldValidation mode, std::vector<std::string>& warnings);

}  // namespace kubesim
