// The Gatekeeper installation the operator carries: the 30 objects of
// Gatekeeper v3.19.1, adapted for the platform, as one YAML text compiled into
// the program (gatekeeper.yaml beside this header), and the operations that
// decode it, filter the decoded list and look objects up by group, version
// and kind.
//
// The text is the only source of desired state for Gatekeeper. Callers decode
// it afresh for every use, so no decoded copy is ever shared: every call of
// DecodeManifests builds new objects that belong to the caller. The text is
// an immutable constant and every function here may be called from any
// number of threads at once; the object lists passed in belong to the calling
// thread.
//
// Kind triples. An object's group, version and kind are those its own
// "apiVersion" and "kind" fields declare: decoded ("untyped") and typed
// objects alike are kube::Object documents, and a typed object carries the
// kind it is registered under. An object without a kind or without a version
// has no resolvable triple.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"

namespace warden::assets {

// The manifest text: 30 YAML documents separated by "---" lines.
extern const std::string_view manifests;

// A test of one object: true keeps it, false drops it.
using Predicate = std::function<bool(const kube::Object&)>;

// The objects of the manifest text, in document order, each kept only when
// every predicate answers true; predicates are asked in their order and the
// first false drops the object without asking the rest. With no predicates
// every object is kept. A document that does not decode gives no list and the
// error "decoding manifests: <cause>".
kube::Result<std::vector<kube::Object>> DecodeManifests(const std::vector<Predicate>& predicates = {});

// DecodeManifests over any YAML or JSON text instead of the embedded one.
kube::Result<std::vector<kube::Object>> DecodeManifestText(std::string_view text,
                                                           const std::vector<Predicate>& predicates = {});

// A predicate that keeps every object whose triple differs from `gvk` in
// any of its three parts, and keeps an object whose triple cannot be
// resolved.
Predicate ExcludeGVKPredicate(kube::GroupVersionKind gvk);

// The objects of `objects` for which `predicate` answers true, copied, in
// their order.
std::vector<kube::Object> FilterByPredicate(const std::vector<kube::Object>& objects, const Predicate& predicate);

// The resolved triple of `obj`. Errors: "Object 'Kind' is missing in
// '<json>'" or "Object 'apiVersion' is missing in '<json>'".
kube::Result<kube::GroupVersionKind> ResolveGVK(const kube::Object& obj);

// The objects of `objects` grouped by triple, each group in input order. The
// groups point into `objects` (no copies): a change made through the index
// shows in the list, and the index is valid while the list is neither
// resized nor destroyed. An object without a resolvable triple is a
// programming error that stops the process with "unrecoverable error
// resolving gvk for type <type>: <cause>".
std::map<kube::GroupVersionKind, std::vector<kube::Object*>> IndexByGVK(std::vector<kube::Object>& objects);

// The first object of `objects` whose triple is (group, version, kind);
// objects without a resolvable triple are passed over. nullptr when none
// matches. The pointer is into `objects`.
kube::Object* ByGVK(std::vector<kube::Object>& objects, std::string_view group, std::string_view version,
                    std::string_view kind);
const kube::Object* ByGVK(const std::vector<kube::Object>& objects, std::string_view group,
                          std::string_view version, std::string_view kind);

// The type name printed for an object where messages name types with %T:
// "*<version>.<Kind>" for an object declaring a kind ("*v1.Deployment"),
// "*unstructured.Unstructured" for one that declares none.
std::string TypeName(const kube::Object& obj);

}  // namespace warden::assets
