// Comparing what kubesim and a real kube-apiserver recorded for the same
// sequence of requests: the normalisation that takes out what either server
// assigns on its own (identifiers, times, allocated addresses) or what the
// real cluster's controllers write, the walk that lists every difference
// between the two records, and the list of differences known and explained.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "kube/core/object.h"

namespace systest {

// An object as either server stores it, less what may differ for reasons
// other than the server's behaviour:
//   - metadata.uid, resourceVersion, creationTimestamp, deletionTimestamp,
//     and the time of each managedFields entry (managers, operations,
//     subresources and fieldsV1 stay);
//   - the managedFields entries of controllers (kControllerManagers);
//   - the uid in a Status's details;
//   - allocated Service addresses (spec.clusterIP, spec.clusterIPs), each
//     replaced by "<allocated>";
//   - what controllers of the real cluster write, not compared: a
//     Deployment's status and its "deployment.kubernetes.io/revision"
//     annotation, the status of ResourceQuotas and PodDisruptionBudgets, the
//     conditions of a CustomResourceDefinition's status, the data of the
//     Secret "gatekeeper-webhook-server-cert", and the caBundle of the
//     webhooks of the configurations named "gatekeeper-..." and their
//     generation (which that write raises): all written by the Gatekeeper
//     webhook stand-in.
// Anything not an object is returned as it is.
kube::Json NormalizeObject(kube::Json obj);

// Managers whose managedFields entries NormalizeObject drops: controllers of
// the real cluster, none of which kubesim runs.
extern const std::vector<std::string> kControllerManagers;

struct Difference {
  std::string path;     // "<label>.metadata.labels.app", "<label>.webhooks[0].name"
  std::string kubesim;  // the value, as JSON, or "<absent>"
  std::string real;
};

// Every difference between two records: objects key by key, arrays element
// by element (a missing element is one difference), any other value by
// equality. A value present on one side only is one difference, however
// large.
std::vector<Difference> Compare(const kube::Json& kubesim, const kube::Json& real);

// A difference that is understood: `pattern` (an ECMAScript regular
// expression) matches the whole path of each difference it covers.
struct KnownDifference {
  std::string pattern;
  std::string reason;
};

// The first entry of `known` whose pattern matches `path`; nullptr when none
// does.
const KnownDifference* FindKnown(const std::vector<KnownDifference>& known, const std::string& path);

// The differences as a table, one row each: path, kubesim's value, the real
// one, and the reason for a known one ("UNEXPLAINED" otherwise).
std::string DifferenceTable(const std::vector<Difference>& diffs, const std::vector<KnownDifference>& known);

}  // namespace systest
