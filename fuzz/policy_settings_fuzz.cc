// Reads arbitrary bytes as the platform's policy-settings document, then runs
// every value the document gives through the validity rules of the tuning
// configuration. Nothing may crash, hang or exhaust memory; a decoded document
// must flatten to a map whose every entry is a value the document gave.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/core/quantity.h"
#include "warden/controllers/dynamicconfig/dynamicconfig.h"
#include "warden/controllers/dynamicconfig/setting.h"

namespace dc = warden::dynamicconfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The value parsers see raw flag bytes as well.
  (void)dc::ParseInt32(text);
  (void)dc::ParseFailurePolicy(text);

  kube::Result<dc::GatekeeperSetting> setting = dc::DecodeGatekeeperSetting(text);
  if (!setting.ok()) {
    if (setting.error().message().empty()) std::abort();
    return 0;
  }
  const dc::SettingsMap flat = dc::convertGatekeeperSettingToMap(&*setting);
  for (const auto& [key, value] : flat) {
    if (value.empty()) std::abort();
    if (key == dc::kManagerReplicaKey || key == dc::kAuditReplicaKey || key == dc::kWebhookTimeoutKey) {
      if (value[0] == '-' || value[0] == '0') std::abort();  // only counts above zero are given
      (void)dc::ParseInt32(value);
    } else if (key == dc::kWebhookFailurePolicyKey) {
      (void)dc::ParseFailurePolicy(value);
    } else {
      kube::Result<kube::Quantity> q = kube::Quantity::Parse(value);
      if (q.ok()) (void)q->String();
    }
  }
  kube::Result<std::vector<dc::RuleWithOperations>> rules = dc::readWebhookRulesFromPolicySetting(&*setting);
  if (!rules.ok() || rules->size() != setting->Gatekeeper.ValidatingWebhook.Rules.size()) std::abort();
  for (const dc::RuleWithOperations& r : *rules) (void)r.ToJSON();
  return 0;
}
