// The per-kind mutators of create-or-update: given the live object read from
// the cluster and the desired object, each decides which parts of the
// desired object to carry into the live one and whether an update is due.
//
// Every mutator first tests the live object for the managed marker; a live
// object without it belongs to somebody else and is left exactly as read,
// the mutator answering detectErr. Then:
//
//   namespaceFn       labels: every desired label present with an equal value
//                     (extra live labels allowed), else the live labels become
//                     the desired map; owner references: semantic derivative,
//                     else the desired list
//   serviceFn         labels: semantic equality, else the desired map; spec:
//                     semantic derivative, else the desired ports and selector
//                     (every other live spec field stays)
//   secretFn,         labels: semantic equality, else the desired map; type,
//   serviceAccountFn  data and image-pull secrets are never touched
//   crbFn, rbFn       labels, roleRef and subjects: each by semantic equality,
//                     each copied whole when it differs; owner references
//   clusterRoleFn,    labels and rules: semantic equality, each copied whole;
//   roleFn            owner references; the aggregation rule is not compared
//   crdFn             labels: equality; spec: derivative, else the whole
//                     desired spec; owner references
//   deploymentFn      the hash annotation of desired and live as texts; when
//                     they differ the live object becomes a copy of the
//                     desired one
//   validating-/      the webhooks matched by name (below); owner references
//   mutatingWebhookConfigFn
//   genericFn         the whole objects by semantic equality; when they differ
//                     the live object becomes a copy of the desired one
//
// Before comparing, every mutator but deploymentFn takes out of `desired`
// what the API server would not store of it (kube::DropUnstored: fields
// its kind's Go type lacks, and false, zero or empty values of fields the
// type omits when empty), so a desired value that a real server never
// returns, such as a CRD's "preserveUnknownFields": false, is no difference.
//
// "Owner references" means: when the desired list is not a semantic
// derivative of the live one, the live list becomes the desired list. Parts a
// mutator does not name (annotations, the labels of webhook configurations,
// the data of secrets, ...) are never reconciled.
//
// Webhook configurations: the live and desired webhooks are indexed by name
// (a repeated name: the later webhook stands for it). A change is due when a
// desired webhook has no live webhook of its name; when their rules differ in
// number or, rule by rule, in any element of the operations, apiGroups,
// apiVersions or resources lists (so a live rule that still names an
// operation or a resource the desired rule dropped is rewritten); or when the
// desired webhook is not a semantic derivative of the live one (so a
// certificate bundle filled in on the live side, or a rule's scope defaulted
// by the server, never counts); failing that, when the numbers of distinct
// names differ. When due, each
// desired webhook whose live namesake has a non-empty certificate bundle
// takes that bundle, and the live webhook list becomes the desired list.
//
// Mutators are pure functions of their two arguments and may run on any
// thread; the table behind mutateFnFor is a read-only constant.
#pragma once

#include <string_view>

#include "kube/core/error.h"
#include "kube/core/object.h"
#include "kube/core/result.h"

namespace warden::controllers {

// A mutator. It answers whether it changed the live object, or an error (a
// mutator that fails has changed nothing). It may change `live` in place or
// replace it whole by a copy of `desired`; `desired` is the caller's private
// copy, which the webhook mutators change too (they carry certificate
// bundles into it).
using MutateFn = kube::Result<bool> (*)(kube::Object& live, kube::Object& desired);

// The process-wide sentinel every mutator returns for a live object without
// the managed marker: "unmanaged object is detected". Recognise it with
// Error::Is, also through wraps.
extern const kube::Error detectErr;

kube::Result<bool> namespaceFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> serviceFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> secretFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> serviceAccountFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> crbFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> rbFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> clusterRoleFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> roleFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> crdFn(kube::Object& live, kube::Object& desired);
// Errors: "desired deployment annotation not set" when `desired` lacks the
// hash annotation (after the managed-marker test of `live`).
kube::Result<bool> deploymentFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> validatingWebhookConfigFn(kube::Object& live, kube::Object& desired);
kube::Result<bool> mutatingWebhookConfigFn(kube::Object& live, kube::Object& desired);
// The mutator of every kind without one of its own. The managed-marker test
// is made only when `live` carries object metadata (a JSON object or none).
kube::Result<bool> genericFn(kube::Object& live, kube::Object& desired);

// The mutator for objects of `kind` (the kind name alone): the table above,
// genericFn for any kind it does not list.
MutateFn mutateFnFor(std::string_view kind);

}  // namespace warden::controllers
