// Create-or-update: applying desired objects to the cluster one at a time.
// createOrUpdate reads the live object, creates it when absent and
// otherwise lets the kind's mutator (mutate_functions.h) decide about an
// update. A live object without the managed marker is never changed: the
// meeting is reported as "detected", not as an error, so that the install
// flow can tell the user about a prior installation. Reads and writes go
// through the kube::Client given; this client has no cancellation, so the
// calls run to completion whatever becomes of the reconcile that made them.
//
// Everything here runs synchronously on the calling thread and keeps no
// state between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/log/logger.h"
#include "warden/controllers/mutate_functions.h"

namespace warden::controllers {

// What one create-or-update did.
enum class OperationResult { kUnchanged, kCreated, kUpdated };
// "unchanged", "created", "updated".
const char* ToString(OperationResult result);

// What applying desired objects came to: what was done to the object (for
// a batch, or a whole install pass, kUnchanged); whether a live object
// without the managed marker was met, which is a Gatekeeper installed by
// somebody else and no error; and the failure, if any, in which case the
// result is kUnchanged, or kCreated for a role created without its rules.
struct ApplyResult {
  OperationResult result = OperationResult::kUnchanged;
  bool detected = false;
  kube::Error err;
};

// True for a Role or ClusterRole of rbac.authorization.k8s.io whose rules
// are not empty. Such a role is created without its rules, which follow by
// an update: the API server lets the operator write rights it does not hold
// itself only with the verb "escalate" on the role's name, and checks that
// against the name on the request path, which a create does not carry. So
// "escalate" can be granted on Gatekeeper's roles by name alone.
bool rulesFollowCreate(const kube::Object& obj);

// Applies one desired object with mutator `fn`: reads the live object
// (namespace and name of `desired`); creates `desired` when it is absent
// (kCreated; a role of rulesFollowCreate is created without its rules and
// then goes through `fn` and the update below like a live object, still
// kCreated); otherwise runs `fn` on the live object and a copy of `desired`
// carrying the live resource version, and updates the cluster when `fn`
// reports a change (kUpdated). A live object without the managed marker
// gives (kUnchanged, detected, no error). Read, create, update and mutator
// errors come back unwrapped with kUnchanged (kCreated when the role was
// created and its rules were not written); an update conflict is not
// retried. A null `desired` does nothing.
ApplyResult createOrUpdateHelper(kube::Client& client, const kube::Object* desired, MutateFn fn);

// createOrUpdateHelper with the mutator of the object's kind, then one log
// record of the outcome (printLog); answers what createOrUpdateHelper
// answered. A null `desired` gives (kUnchanged, not detected, no error) and
// no record.
ApplyResult createOrUpdate(kube::Client& client, const kube::log::Logger& log, const kube::Object* desired);

// createOrUpdate of each object strictly in order. Detected is true when any
// object was detected. The first error ends the batch, later objects are not
// attempted, and the answer is (not detected, that error). The result is
// always kUnchanged.
ApplyResult batchCreateOrUpdate(kube::Client& client, const kube::log::Logger& log,
                                const std::vector<kube::Object>& desired);

// One record per object, with "name", "kind" and "namespace":
//   error     error level, "failed to createOrUpdate", "status" first
//   detected  info, "skipped createOrUpdate", "reason" = "resource already
//             exists from prior installation of gatekeeper" first
//   else      info, "successful createOrUpdate", "status" first
void printLog(const kube::log::Logger& log, OperationResult result, bool detected, const kube::Error& err,
              std::string_view name, std::string_view kind, std::string_view ns);

// The kind name createOrUpdate logs: the plain kind, qualified with the
// version when that is not "v1" ("v1beta1.PodSecurityPolicy").
std::string kindNameForLog(const kube::Object& obj);

}  // namespace warden::controllers
