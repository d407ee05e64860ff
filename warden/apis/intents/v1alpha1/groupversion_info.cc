/*
 * Builds the group's kind names and registers them in a scheme. Register makes one step per kind,
 * build collects the steps, and AddToScheme runs them against the caller's scheme. The group
 * version and the builder are each created on first use and then shared.
 */
#include "warden/apis/intents/v1alpha1/groupversion_info.h"

#include <string>

#include "warden/apis/intents/v1alpha1/intent_types.h"
#include "warden/platform.h"

namespace warden::intents {

const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{kIntentsGroup, "v1alpha1"};
  return gv;
}

namespace {

kube::GroupVersionKind kindOf(const std::string& kind) { return {GroupVersion().group, GroupVersion().version, kind}; }

// A registration step for `kind` and its list kind.
std::function<kube::Error(kube::Scheme&)> Register(std::string kind) {
  // The step owns its copy of the name because it runs after Register has returned.
  return [kind = std::move(kind)](kube::Scheme& scheme) -> kube::Error {
    const kube::GroupVersion& gv = GroupVersion();
    // AddKnownType registers the list kind with the kind.
    scheme.AddKnownType(kindOf(kind));
    // Each step adds the same seven kinds again, so registration relies on AddKnownType accepting
    // repeats.
    for (const char* option : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions", "UpdateOptions",
                               "PatchOptions", "WatchEvent"}) {
      scheme.AddKnownType({gv.group, gv.version, option});
    }
    return {};
  };
}

SchemeBuilder build() {
  SchemeBuilder b{GroupVersion(), {}};
  b.steps.push_back(Register(kOpaPolicyKind));
  b.steps.push_back(Register(kDetachConfigKind));
  for (const char* kind : kOtherIntentKinds) b.steps.push_back(Register(kind));
  return b;
}

}  // namespace

kube::GroupVersionKind OpaPolicyGVK() { return kindOf(kOpaPolicyKind); }
kube::GroupVersionKind OpaPolicyListGVK() { return OpaPolicyGVK().ListGVK(); }
kube::GroupVersionKind DetachConfigGVK() { return kindOf(kDetachConfigKind); }
kube::GroupVersionKind DetachConfigListGVK() { return DetachConfigGVK().ListGVK(); }

kube::Error SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const auto& step : steps) {
    // Stops at the first error; kinds added by earlier steps stay in the scheme.
    if (kube::Error err = step(scheme)) return err;
  }
  return {};
}

const SchemeBuilder& GetSchemeBuilder() {
  // Initialised once, on the first call, so the returned reference stays valid for later callers.
  static const SchemeBuilder builder = build();
  return builder;
}

kube::Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace warden::intents
