// metadata.managedFields and server-side apply, as the API server keeps
// them.
//
// Every write records who changed what: a create, update or patch gives its
// manager ("Update" operation) the fields it set or changed and takes them
// from every other manager. An apply (PATCH application/apply-patch+yaml)
// merges a partial object, its configuration, into the live one: its manager
// ("Apply" operation) then owns exactly the fields of that configuration;
// fields it applied last time and no longer applies are removed unless
// another manager owns them; changing a field another manager owns is a
// conflict (409) unless the apply forces it, which moves the field to the
// applier.
//
// How lists and maps merge follows the kind's types: a list is atomic, a
// set, or a map keyed by some fields of its elements; structs and maps merge
// field by field unless marked atomic. Built-in kinds take this from the
// generated type table, custom resources from their structural schema
// (x-kubernetes-list-type, x-kubernetes-list-map-keys,
// x-kubernetes-map-type); what neither describes is taken from the value:
// objects merge, lists are atomic.
//
// Not modelled: the cap on the number of update managers, conversion of
// owned fields between versions, and the client-side apply annotation's
// part in conflicts.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>

#include "kube/core/object.h"
#include "kube/core/result.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// The manager of a write, as the request names it (its fieldManager, or
// the first part of its User-Agent), and the subresource written.
// An empty manager leaves managedFields as they are. `applied`: the
// object comes from Apply and carries its managedFields already.
struct WriteOwner {
  std::string manager;
  std::string subresource;
  bool applied = false;
};

// managedFields after a create (`old` null) or an update from `old` to
// `next`, given the entries before it. `old` and `next` are the objects as
// stored, their managedFields ignored. `now` is the time to record.
kube::Json TrackUpdate(const ResourceInfo& r, const kube::Json* old, const kube::Json& next, const kube::Json& entries,
                       const WriteOwner& owner, const std::string& now);

struct Applied {
  kube::Json object;  // the merged object, with its new managedFields
  bool changed;       // false: the apply changed nothing but, maybe, ownership
};

// Applies `config` (the request's object, unknown fields already dropped)
// to `live` (the stored object, or null when there is none). The writer
// comes to own every field `config` names, also those holding a zero value
// that the kind's type does not store (a definition's
// "preserveUnknownFields": false), as the API server's field manager works
// on the configuration as sent; what is merged is only what is stored. Where status
// is a subresource, an apply to the object takes no part of the
// configuration's status, and an apply to the status (`owner.subresource`)
// only its status. Errors: a
// Conflict (409) Status error naming each conflicting field and its
// manager, when `force` is false.
kube::Result<Applied> Apply(const ResourceInfo& r, const kube::Json* live, const kube::Json& config,
                            const WriteOwner& owner, bool force, const std::string& now);

}  // namespace kubesim
