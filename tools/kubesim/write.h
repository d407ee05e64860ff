// What every create and update of the simulated cluster passes before its
// kind's rules apply, whoever makes it (an API request, a test's direct write,
// a background controller): the object is a JSON object of the resource's
// kind whose metadata holds strings where the server expects them, it is
// addressed where the write says, and it is decoded once, as its kind's Go
// type would decode it, into what the server goes on to store.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "tools/kubesim/field_manager.h"
#include "tools/kubesim/rbac.h"
#include "tools/kubesim/resources.h"
#include "tools/kubesim/typed.h"

namespace kubesim {

// How a create or update is made, and by whom.
struct WriteOptions {
  // An update of the status subresource: only the status changes.
  bool status_only = false;
  bool dry_run = false;
  // Recorded in managedFields.
  WriteOwner owner;
  // What becomes of fields the kind's type lacks; direct writes drop them.
  FieldValidation field_validation = FieldValidation::kIgnore;
  // The namespace and name the request was sent to (its URL). An object
  // without a namespace is put in `ns`, one with another is refused; an
  // update's object must carry `name`. Unset: the object's own.
  std::optional<std::string> ns;
  std::optional<std::string> name;
  // The request, when its identity is not all-powerful: a write of an RBAC
  // object must not grant more than it holds (CheckEscalation).
  std::optional<Attributes> requester;
};

// A direct write (no request behind it) recorded under `owner`; of the
// status subresource with StatusWriteBy.
WriteOptions WriteBy(WriteOwner owner);
WriteOptions StatusWriteBy(WriteOwner owner);

// A create or update that took place (or would have, under dry run).
struct WriteResult {
  ObjectPtr object;
  // Under FieldValidation::kWarn, one text per field the type lacks.
  std::vector<std::string> warnings;
};

// `obj` as an object of `resource`: a JSON object whose apiVersion and kind,
// when given, are the resource's (then set to them), whose metadata is an
// object (an absent or null one becomes empty) holding strings as name,
// namespace, resourceVersion, uid and generateName (null ones are dropped).
// Errors are BadRequest with the API server's texts, such as "the kind in the
// data (Pod) does not match the expected kind (ConfigMap)".
kube::Result<kube::Json> CheckObjectKind(kube::Json obj, const ResourceInfo& resource);

// The object of a write, checked (kind and address, as above) and decoded
// by its kind's type, with the warnings its field validation asks for.
// Errors: BadRequest for a mismatched kind, namespace or name, a value of the
// wrong type, and unknown fields under FieldValidation::kStrict.
struct DecodedWrite {
  kube::Json object;
  std::vector<std::string> warnings;
  // metadata.managedFields as sent (null when absent): the decode drops an
  // empty list, by which a client clears them.
  kube::Json sent_managed_fields;
};
kube::Result<DecodedWrite> DecodeWrite(const ResourceInfo& resource, kube::Json obj, const WriteOptions& options);

}  // namespace kubesim
