// Patches as the API server applies them to stored objects: JSON merge patch
// (RFC 7386), JSON patch (RFC 6902), and strategic merge patch as kubectl
// sends it, approximated by a merge patch that understands the directives
// ("$patch", "$retainKeys", "$setElementOrder/...",
// "$deleteFromPrimitiveList/...") and merges the well-known keyed lists
// (containers, env, volumes, ports, conditions, webhooks, ...) by their keys.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kubesim {

enum class PatchType { kMerge, kStrategicMerge, kJSON, kApply };

// The patch type of a request's Content-Type (parameters ignored). Custom
// resources take no strategic merge patch (`strategic_supported` false).
// Errors: an UnsupportedMediaType (415) Status error naming the accepted
// types.
kube::Result<PatchType> PatchTypeFromContentType(std::string_view content_type, bool strategic_supported);

// Applies `patch` (the request body) to `target`; not for kApply, which
// the field manager merges. Errors: a BadRequest (400)
// Status error when the body is not JSON of the right shape, an Invalid
// (422) Status error when a JSON patch operation cannot be applied.
kube::Result<kube::Json> ApplyPatch(PatchType type, const kube::Json& target, std::string_view patch);

// RFC 7386: objects merge recursively, null deletes, anything else replaces.
kube::Json MergePatch(const kube::Json& target, const kube::Json& patch);
// The strategic merge approximation described above.
kube::Json StrategicMergePatch(const kube::Json& target, const kube::Json& patch);

}  // namespace kubesim
