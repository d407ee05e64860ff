/*
 * Fills a simulated cluster with the objects the operator expects and measures the JSON size of
 * one resource type. CreatePlatform works in a fixed order: definitions from disk, the two
 * namespaces, then the Extension, its integration and the settings. The Extension must come after
 * the namespaces because it refers to one of them by uid. The first error ends the setup and is
 * returned; objects created before it stay in the simulator.
 */
#include "bench/support/cluster_objects.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kube/core/yaml.h"
#include "tools/kubesim/json_util.h"

namespace bench {

using kube::Json;

kube::Error Create(kubesim::Simulator& sim, const kube::GroupVersionResource& gvr, const Json& obj) {
  auto r = sim.Create(gvr, obj);
  // The created object is dropped; a default kube::Error means success and tests false, which the
  // callers' if statements rely on.
  return r.ok() ? kube::Error() : r.error();
}

kube::Error CreatePlatform(kubesim::Simulator& sim) {
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(PW_SOURCE_DIR) / "deploy" / "crds")) {
    if (entry.path().extension() != ".yaml") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto crd = kube::DecodeYAML(text.str());
    if (!crd.ok()) return crd.error();
    if (kube::Error err = Create(sim, kCRDs, *crd)) return err;
  }
  for (const char* name : {"halden-system-zarn", "platform-owner"}) {
    if (kube::Error err =
            Create(sim, kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}})) {
      return err;
    }
  }
  // The manifest above sets no uid, so the namespace is read back to get the one for the owner
  // reference.
  auto owner = sim.Get(kNamespaces, "", "platform-owner");
  if (!owner.ok()) return owner.error();
  Json ext = {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
              {"kind", "Extension"},
              {"metadata",
               {{"name", "policy-warden"},
                {"namespace", "halden-system-zarn"},
                {"ownerReferences",
                 {{{"apiVersion", "v1"},
                   {"kind", "Namespace"},
                   {"name", "platform-owner"},
                   {"uid", (*owner)["metadata"]["uid"]}}}}}}};
  if (kube::Error err = Create(sim, kExtensions, ext)) return err;
  if (kube::Error err = Create(sim, kExtensionIntegrations,
                               {{"apiVersion", "clusters.zarn.halden.io/v1alpha1"},
                                {"kind", "ExtensionIntegration"},
                                {"metadata", {{"name", "policy-warden"}, {"namespace", "halden-system-zarn"}}}})) {
    return err;
  }
  // The data values of a ConfigMap are strings, so the setting is JSON text inside a string and
  // the generation is "1", not a number.
  return Create(
      sim, kConfigMaps,
      {{"apiVersion", "v1"},
       {"kind", "ConfigMap"},
       {"metadata", {{"name", "policy-settings"}, {"namespace", "halden-system-zarn"}}},
       {"data", {{"setting", R"({"gatekeeper":{"validatingWebhook":{"timeoutSeconds":5}}})"}, {"generation", "1"}}}});
}

size_t JSONBytes(kubesim::Simulator& sim, const kube::GroupVersionResource& gvr, size_t* count) {
  size_t total = 0;
  std::vector<Json> all = sim.List(gvr, "");
  for (Json& crd : all) {
    // Changes only the listed copies in `all`; erasing an absent key does nothing.
    if (crd.contains("metadata") && crd["metadata"].is_object()) crd["metadata"].erase("managedFields");
    total += kubesim::DumpJSON(crd).size();
  }
  *count = all.size();
  return total;
}

}  // namespace bench
