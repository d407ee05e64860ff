/*
 * Publishes the controller's state, rule count and last success as gauges in the runtime's
 * registry. The first Record call, whichever it is, builds and registers all of them through one
 * shared instance; later calls only write values through the stored pointers.
 */
#include "warden/controllers/operator_metrics.h"

#include <chrono>
#include <utility>
#include <vector>

#include <prometheus/gauge.h>

#include "ctrl/metrics/metrics.h"

namespace warden::controllers {
namespace {

// The states as the label names them: the constants' names.
constexpr std::pair<state::GatekeeperState, const char*> kStateLabels[] = {
    {state::Unknown, "Unknown"},
    {state::GatekeeperDeleting, "GatekeeperDeleting"},
    {state::GatekeeperDeleted, "GatekeeperDeleted"},
    {state::GatekeeperInstalling, "GatekeeperInstalling"},
    {state::WebhookEnabling, "WebhookEnabling"},
    {state::WebhookEnabled, "WebhookEnabled"},
};

// The pointers are borrowed: each gauge belongs to its family, which the registry owns.
struct Gauges {
  std::vector<std::pair<state::GatekeeperState, prometheus::Gauge*>> states;
  prometheus::Gauge* rules;
  prometheus::Gauge* lastSuccess;

  Gauges() {
    auto& family = prometheus::BuildGauge()
                       .Name("policy_warden_gatekeeper_state")
                       .Help("The state of the Gatekeeper installation: 1 for the current state, 0 for the others")
                       .Register(ctrl::metrics::Registry());
    for (const auto& [s, label] : kStateLabels) {
      prometheus::Gauge& gauge = family.Add({{"state", label}});
      // If rules or a success are recorded before any state, a scrape still finds one state at 1.
      if (s == state::Unknown) gauge.Set(1);
      states.emplace_back(s, &gauge);
    }
    rules = &prometheus::BuildGauge()
                 .Name("policy_warden_webhook_rules")
                 .Help("Admission rules of the validating webhook configuration kept in force")
                 .Register(ctrl::metrics::Registry())
                 .Add({});
    lastSuccess = &prometheus::BuildGauge()
                        .Name("policy_warden_last_successful_reconcile_timestamp_seconds")
                        .Help("Unix time of the last reconcile of Gatekeeper that ended without error")
                        .Register(ctrl::metrics::Registry())
                        .Add({});
  }
};

Gauges& gauges() {
  // The language runs this initialisation once even when several threads arrive together, so
  // nothing is registered twice.
  static Gauges* g = new Gauges();  // never destroyed: used until exit
  return *g;
}

}  // namespace

void RecordGatekeeperState(state::GatekeeperState current) {
  // Every series is rewritten on each call, so the previous state need not be remembered.
  // Recording WebhookEnabled sets the last series to 1 and the five before it to 0.
  for (auto& [s, gauge] : gauges().states) gauge->Set(s == current ? 1 : 0);
}

void RecordWebhookRules(size_t rules) { gauges().rules->Set(static_cast<double>(rules)); }

void RecordSuccessfulReconcile() {
  gauges().lastSuccess->Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace warden::controllers
