#include "warden/controllers/dynamicconfig/dynamicconfig.h"

#include <string>

namespace warden::dynamicconfig {

namespace {

// The defaults are literals that always parse.
kube::Quantity MustQuantity(std::string_view text) { return kube::Quantity::Parse(text).value(); }

nlohmann::json StringList(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

nlohmann::json RuleWithOperations::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Operations.empty()) j["operations"] = StringList(Operations);
  if (!APIGroups.empty()) j["apiGroups"] = StringList(APIGroups);
  if (!APIVersions.empty()) j["apiVersions"] = StringList(APIVersions);
  if (!Resources.empty()) j["resources"] = StringList(Resources);
  if (Scope.has_value()) j["scope"] = *Scope;
  return j;
}

Config DefaultConfig(std::string_view image) {
  std::string repository(image);
  if (image.empty() || image.substr(0, 2) == "{{") repository = DefaultGatekeeperRepository;

  Config c;
  c.ManagerCPULimit = MustQuantity("1000m");
  c.ManagerMemLimit = MustQuantity("512Mi");
  c.ManagerCPUReq = MustQuantity("100m");
  c.ManagerMemReq = MustQuantity("256Mi");
  c.ManagerReplica = 3;
  c.AuditCPULimit = MustQuantity("1000m");
  c.AuditMemLimit = MustQuantity("512Mi");
  c.AuditCPUReq = MustQuantity("100m");
  c.AuditMemReq = MustQuantity("256Mi");
  c.AuditReplica = 1;
  c.WebhookFailurePolicy = kFailurePolicyIgnore;
  c.WebhookTimeout = 10;
  c.Image = repository + "@sha256:" + DefaultGatekeeperDigest;
  return c;
}

}  // namespace warden::dynamicconfig
