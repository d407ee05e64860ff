// The platform's resource definitions shipped under deploy/crds: each loads
// into kubesim, and the kinds are served with the scope and subresources
// the operator expects, ExtensionIntegration in both of its forms.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/discovery/discovery_client.h"
#include "tools/kubesim/simulator.h"

namespace warden {
namespace {

const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};

// Paths start from PW_SOURCE_DIR. A decoding failure is recorded here and a null Json goes back to
// the caller, whose own check of the create then decides whether the test stops.
kube::Json Load(const std::string& relative) {
  std::ifstream in(std::filesystem::path(PW_SOURCE_DIR) / "deploy" / "crds" / relative);
  std::stringstream text;
  text << in.rdbuf();
  auto j = kube::DecodeYAML(text.str());
  // EXPECT, since gtest's ASSERT macros return void and cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(j.ok()) << relative;
  return j.ok() ? *j : kube::Json();
}

TEST(CRDFilesTest, KindsScopesAndStatus) {
  struct Case {
    const char* extension_integration_file;
    bool ei_status;
  } forms[] = {
      {"clusters.zarn.halden.io_extensionintegrations.yaml", false},
      {"variants/clusters.zarn.halden.io_extensionintegrations_status.yaml", true},
  };
  // Both forms define the same resource, and a CRD's name is its plural plus its group, so they
  // cannot coexist in one cluster: each form gets a fresh simulator.
  for (const Case& form : forms) {
    SCOPED_TRACE(form.extension_integration_file);
    kubesim::Simulator sim{kubesim::Options{}};
    ASSERT_FALSE(sim.Start());
    for (const char* file : {"intents.zarn.halden.io_opapolicies.yaml", "intents.zarn.halden.io_detachconfigs.yaml",
                             "clusters.zarn.halden.io_extensions.yaml", form.extension_integration_file}) {
      auto created = sim.Create(kCRDs, Load(file));
      ASSERT_TRUE(created.ok()) << file << ": " << created.error().message();
    }
    // Built inside the loop because the last row's status depends on the form under test.
    struct Kind {
      std::string group, resource, kind;
      bool namespaced, status;
    } kinds[] = {
        {"intents.zarn.halden.io", "opapolicies", "OpaPolicy", false, true},
        {"intents.zarn.halden.io", "detachconfigs", "DetachConfig", false, true},
        {"clusters.zarn.halden.io", "extensions", "Extension", true, false},
        {"clusters.zarn.halden.io", "extensionintegrations", "ExtensionIntegration", true, form.ei_status},
    };
    auto text = sim.Kubeconfig();
    ASSERT_TRUE(text.ok());
    auto rc = kube::RestConfigFromKubeconfig(*text, "", "");
    ASSERT_TRUE(rc.ok());
    auto discovery = kube::DiscoveryClient::New(*rc);
    ASSERT_TRUE(discovery.ok());
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.kind);
      auto list = (*discovery)->ServerResourcesForGroupVersion(k.group + "/v1alpha1");
      ASSERT_TRUE(list.ok()) << list.error().message();
      // Points into list->resources, so it is valid only within this iteration.
      const kube::APIResource* main = nullptr;
      bool status = false;
      // Discovery lists a subresource as an entry of its own: "opapolicies" sets main,
      // "opapolicies/status" sets status.
      for (const kube::APIResource& r : list->resources) {
        if (r.name == k.resource) main = &r;
        if (r.name == k.resource + "/status") status = true;
      }
      ASSERT_NE(main, nullptr);
      EXPECT_EQ(main->kind, k.kind);
      EXPECT_EQ(main->namespaced, k.namespaced);
      // Compared both ways: a status subresource that turns up on Extension fails just as a
      // missing one on OpaPolicy does.
      EXPECT_EQ(status, k.status);
    }
  }
}

}  // namespace
}  // namespace warden
