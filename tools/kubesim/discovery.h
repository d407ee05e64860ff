// The discovery documents of the simulated API server: /version, /api,
// /apis, /apis/<group> and the per group/version resource lists, in the
// legacy (unaggregated) form, which clients fall back to when the server
// does not offer aggregated discovery.
//
// Pure functions of the registry; the caller holds whatever lock guards it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kube/core/object.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// /version for a server whose git version is `git_version` ("v1.27.3").
kube::Json VersionDocument(std::string_view git_version);
// /api: the core group's versions; `server_address` is "host:port".
kube::Json APIVersionsDocument(std::string_view server_address);
// /apis: every group with its versions and preferred version.
kube::Json APIGroupListDocument(const ResourceRegistry& registry);
// /apis/<group>; nullopt when the group is not served.
std::optional<kube::Json> APIGroupDocument(const ResourceRegistry& registry, std::string_view group);
// /api/v1 or /apis/<group>/<version>; nullopt when not served.
std::optional<kube::Json> APIResourceListDocument(const ResourceRegistry& registry, std::string_view group,
                                                  std::string_view version);

// /openapi/v2: a valid, schema-free OpenAPI v2 document (title and version,
// no paths, no definitions). Clients that validate against it find no schema
// for any kind and leave validation to the server; kubectl needs the document
// to exist before it applies anything. The protobuf form (gnostic's
// openapi.v2.Document) is what kubectl asks for; the JSON form serves others.
std::string OpenAPIV2Protobuf(std::string_view git_version);
kube::Json OpenAPIV2Document(std::string_view git_version);
// The Content-Type of the protobuf form.
inline constexpr const char* kOpenAPIV2ProtobufType = "application/octet-stream";

}  // namespace kubesim
