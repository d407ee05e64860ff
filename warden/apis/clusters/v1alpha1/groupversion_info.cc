/*
 * Registers the group's kinds into a scheme through one shared, constant builder. The free
 * AddToScheme fetches that builder and runs its steps in order; the single step, addKnownTypes,
 * makes the calls on the scheme and itself reports no error. Group and version come from one
 * place, GroupVersion, so the registered kinds agree on both.
 */
#include "warden/apis/clusters/v1alpha1/groupversion_info.h"

#include "warden/platform.h"

namespace warden::clusters {

const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{kClustersGroup, "v1alpha1"};
  return gv;
}

kube::GroupVersionKind ExtensionIntegrationGVK() {
  return {GroupVersion().group, GroupVersion().version, kExtensionIntegrationKind};
}

kube::Error SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const auto& step : steps) {
    // A failing step ends the run; kinds added by earlier steps are not taken out again.
    if (kube::Error err = step(scheme)) return err;
  }
  return {};
}

namespace {

kube::Error addKnownTypes(kube::Scheme& scheme) {
  const kube::GroupVersion& gv = GroupVersion();
  // AddKnownTypes registers the list kind ExtensionIntegrationList with it.
  scheme.AddKnownTypes(gv, {kExtensionIntegrationKind});
  for (const char* kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions", "UpdateOptions",
                           "PatchOptions", "WatchEvent"}) {
    scheme.AddKnownType({gv.group, gv.version, kind});
  }
  return {};
}

}  // namespace

const SchemeBuilder& GetSchemeBuilder() {
  static const SchemeBuilder builder{GroupVersion(), {addKnownTypes}};
  return builder;
}

kube::Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace warden::clusters
