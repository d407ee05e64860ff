// Scheme: which group/version/kinds exist, and their list kinds.
//
// Registration happens at start-up; afterwards a Scheme is only read and may
// be shared between threads without locking (registering while others read is
// not allowed).
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/gvk.h"
#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kube {

class Scheme {
 public:
  explicit Scheme(std::string name = "policy-warden") : name_(std::move(name)) {}

  // Registers `kinds` in `gv`, each with its list kind (kind + "List").
  void AddKnownTypes(const GroupVersion& gv, std::initializer_list<std::string_view> kinds);
  void AddKnownType(const GroupVersionKind& gvk);

  // True when the group/version/kind (or a list kind) is registered.
  bool Recognizes(const GroupVersionKind& gvk) const;
  // A new, empty object of the kind, carrying its apiVersion and kind. Errors:
  // 'no kind "X" is registered for version "g/v" in scheme "name"'.
  Result<Object> New(const GroupVersionKind& gvk) const;
  // All registered kinds (list kinds included), sorted.
  std::vector<GroupVersionKind> AllKnownTypes() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::set<GroupVersionKind> kinds_;
};

// The error New returns for an unregistered kind.
Error NotRegisteredError(const GroupVersionKind& gvk, std::string_view scheme_name);

// Registers every built-in Kubernetes API group (core, apps, batch, rbac,
// admissionregistration, policy, coordination, ...).
Error AddBuiltinKindsToScheme(Scheme& scheme);
// Registers apiextensions.k8s.io/v1 CustomResourceDefinition.
Error AddAPIExtensionsToScheme(Scheme& scheme);

}  // namespace kube
