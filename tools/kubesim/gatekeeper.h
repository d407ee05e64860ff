// A stand-in for a running Gatekeeper, for tests of what installs it: no
// pods run here, so this plays the parts of the cluster that react to
// Gatekeeper's objects.
//
// - Readiness: once the Deployment gatekeeper-system/gatekeeper-controller-manager
//   has existed for the configured delay, its status reports all replicas
//   ready with the condition "Available" = "True", and the Endpoints of the
//   Service gatekeeper-system/gatekeeper-webhook-service get one ready
//   address (they exist, without addresses, as long as the Service does).
// - Admission: while a ValidatingWebhookConfiguration holds a webhook named
//   "check-ignore-label.gatekeeper.sh", adding the label
//   "admission.gatekeeper.sh/ignore" to a namespace its namespaceSelector
//   covers is denied the way the API server reports a webhook denial (403,
//   `admission webhook "check-ignore-label.gatekeeper.sh" denied the
//   request: ...`).
//
// Both entry points run under the caller's store transaction; the stand-in's
// own memory (when it first saw each deployment) is guarded by that lock too.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "kube/core/error.h"
#include "tools/kubesim/cluster.h"

namespace kubesim {

class GatekeeperStandin {
 public:
  explicit GatekeeperStandin(std::chrono::milliseconds ready_delay) : delay_(ready_delay) {}

  // The admission check described above; an empty error admits the write.
  kube::Error Admit(Store::Tx& tx, const Cluster& cluster, const AdmissionRequest& request);
  // Brings the deployment status and the webhook endpoints up to date.
  void Reconcile(Store::Tx& tx, Cluster& cluster);

 private:
  std::chrono::milliseconds delay_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen_;  // by deployment uid
};

// The denial the check-ignore-label webhook answers with.
kube::Error IgnoreLabelDenied();

}  // namespace kubesim
