// The simulated API server's OpenAPI v3 documents: /openapi/v3, the index of
// the served group-versions, and /openapi/v3/api/v1 and
// /openapi/v3/apis/<group>/<version>, one document per group-version with
// the schemas of its kinds and of every type they reach, and a read path per
// resource carrying the kind (clients such as kubectl explain find a
// resource's kind through its paths, then its schema through the
// x-kubernetes-group-version-kind extension).
//
// Built-in kinds are described from the Go API types' table
// (kube/core/api_types.h), which has each field's JSON name, type, pointer
// and omitempty flags but no descriptions; custom resources by their
// definition's openAPIV3Schema, completed as the API server completes it.
//
// Pure functions of their arguments; the caller copies what it needs from
// the registry under whatever lock guards it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/object.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// One served group-version and its resources, in discovery order.
struct OpenAPIGroupVersion {
  std::string group;
  std::string version;
  std::vector<ResourceInfo> resources;
};

// Every group-version the registry serves: the core group's first, then
// the groups in discovery order.
std::vector<OpenAPIGroupVersion> OpenAPIGroupVersions(const ResourceRegistry& registry);

// The path of a group-version's document below /openapi/v3/: "api/v1",
// "apis/apps/v1".
std::string OpenAPIV3Path(std::string_view group, std::string_view version);

// The document of one group-version, for a server whose git version is
// `git_version`.
kube::Json OpenAPIV3Document(const OpenAPIGroupVersion& gv, std::string_view git_version);

// The hash a document's address carries: the upper-case hexadecimal SHA-512
// of its text, as the API server computes it (and sends as its ETag).
std::string OpenAPIV3Hash(std::string_view text);

// What the server answers for the text of one document and its hash.
struct OpenAPIV3Body {
  std::string text;
  std::string hash;
};

// The index, /openapi/v3: {"paths": {"<path>": {"serverRelativeURL":
// "/openapi/v3/<path>?hash=<hash>"}}} for every group-version in `gvs`.
kube::Json OpenAPIV3Index(const std::vector<OpenAPIGroupVersion>& gvs, std::string_view git_version);

// The document served at /openapi/v3/<path>; nullopt when `path` names no
// group-version in `gvs`.
std::optional<OpenAPIV3Body> OpenAPIV3GroupVersionBody(const std::vector<OpenAPIGroupVersion>& gvs,
                                                       std::string_view path, std::string_view git_version);

}  // namespace kubesim
