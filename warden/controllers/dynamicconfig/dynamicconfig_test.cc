/*
 * Pins down the fallback configuration that DefaultConfig builds from an image option, and the
 * JSON text that RuleWithOperations produces. Tuning defaults are compared with literal values, so
 * changing one in the code means changing it here too. The digest is taken from its constant and
 * checked only for its form.
 */
#include "warden/controllers/dynamicconfig/dynamicconfig.h"

#include <string>

#include <gtest/gtest.h>

namespace warden::dynamicconfig {
namespace {

// An empty option and the options beginning with "{{" fall back to the default repository, while a
// single brace does not, so "{x" is kept.
TEST(DefaultConfigTest, Image) {
  const std::string digest = std::string("@sha256:") + DefaultGatekeeperDigest;
  struct Case {
    const char* option;
    std::string want;
  } cases[] = {
      {"", std::string(DefaultGatekeeperRepository) + digest},
      {"{{ .Values.image }}", std::string(DefaultGatekeeperRepository) + digest},
      {"{{", std::string(DefaultGatekeeperRepository) + digest},
      {"{x", "{x" + digest},
      {"example.com/mirror/gatekeeper", "example.com/mirror/gatekeeper" + digest},
  };
  for (const Case& c : cases) {
    // Names the failing option, since the expectation below is shared by the whole table.
    SCOPED_TRACE(c.option);
    EXPECT_EQ(DefaultConfig(c.option).Image, c.want);
  }
}

TEST(DefaultConfigTest, TuningDefaults) {
  Config c = DefaultConfig("");
  EXPECT_EQ(c.ManagerCPULimit.String(), "1");
  EXPECT_EQ(c.ManagerMemLimit.String(), "512Mi");
  EXPECT_EQ(c.ManagerCPUReq.String(), "100m");
  EXPECT_EQ(c.ManagerMemReq.String(), "256Mi");
  EXPECT_EQ(c.ManagerReplica, 3);
  EXPECT_EQ(c.AuditCPULimit.String(), "1");
  EXPECT_EQ(c.AuditMemLimit.String(), "512Mi");
  EXPECT_EQ(c.AuditCPUReq.String(), "100m");
  EXPECT_EQ(c.AuditMemReq.String(), "256Mi");
  EXPECT_EQ(c.AuditReplica, 1);
  EXPECT_EQ(c.WebhookFailurePolicy, "Ignore");
  EXPECT_EQ(c.WebhookTimeout, 10);
  EXPECT_TRUE(c.WebhookRules.empty());
}

TEST(DefaultConfigTest, DigestIsSha256Hex) {
  std::string digest = DefaultGatekeeperDigest;
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RuleWithOperationsTest, ToJSON) {
  RuleWithOperations full{{"CREATE", "UPDATE"}, {""}, {"*"}, {"pods"}, "Namespaced"};
  EXPECT_EQ(full.ToJSON().dump(),
            R"({"apiGroups":[""],"apiVersions":["*"],"operations":["CREATE","UPDATE"],"resources":["pods"],"scope":"Namespaced"})");
  // Empty lists and an absent scope drop their keys, whereas {""} above stays as [""].
  RuleWithOperations bare{{"CREATE"}, {}, {}, {"pods"}, std::nullopt};
  EXPECT_EQ(bare.ToJSON().dump(), R"({"operations":["CREATE"],"resources":["pods"]})");
}

}  // namespace
}  // namespace warden::dynamicconfig
