// Server-side printing: the meta.k8s.io/v1 Table form of objects that
// kubectl asks for when it prints them for people (Accept:
// application/json;as=Table;v=v1;g=meta.k8s.io). The kinds kubectl users
// look at most get the columns the API server prints for them (namespaces:
// Name, Status, Age; deployments: Name, Ready, Up-to-date, Available, Age;
// ...); every other kind gets Name and Age. Each row carries the object's
// metadata (PartialObjectMetadata), from which kubectl takes namespaces and
// labels.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/object.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// True when an Accept header asks for a Table.
bool WantsTable(std::string_view accept);

// The Table of `objects` (decoded, of `resource`) as of `now_unix` (for ages).
// `resource_version` and `continue_token` go into the list metadata.
kube::Json MakeTable(const ResourceInfo& resource, const std::vector<kube::Json>& objects,
                     const std::string& resource_version, const std::string& continue_token, int64_t now_unix);

// How long ago, as the API server prints ages: "45s", "3m20s", "2h5m", "4d".
std::string HumanDuration(int64_t seconds);

}  // namespace kubesim
