// The application condition manager: keeps the condition list of one
// application and derives its two top-level conditions, "Ready" (ready for
// use) and "Healthy" (working), from the conditions the caller reports.
//
// The caller declares which condition types readiness depends on (the
// derivatives; health depends on them too) and which types only health
// depends on (the health derivatives), then marks conditions true, false or
// unknown. The manager writes the reported condition and brings "Ready" and
// "Healthy" into line, copying the status, reason and message of the
// condition that fails. It never talks to the API server: it reads and
// replaces the list through an accessor the caller supplies, and never
// changes a list it has read in place.
//
// The terminal types of a set are Ready, Healthy and every derivative and
// health derivative. Conditions the manager composes get the error severity
// ("") when their type is terminal and "Info" otherwise; Info conditions never
// affect readiness or health. The list is kept ordered by type, ascending
// byte-wise, with at most one condition per type. A condition's
// LastTransitionTime is the moment it first appeared or last changed its
// status, severity, reason or message; writing the same values again changes
// nothing.
//
// Not thread-safe: each operation reads and replaces the list several times,
// so calls on one manager, or on managers sharing an accessor, must not
// overlap.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/format.h"
#include "kube/core/result.h"
#include "kube/core/time.h"
#include "warden/apis/clusters/v1alpha1/condition_types.h"

namespace warden::conditionmanager {

using clusters::Condition;
using clusters::Conditions;
using clusters::ConditionType;

inline constexpr const char* kConditionReady = "Ready";
inline constexpr const char* kConditionHealthy = "Healthy";

// Reaches the list the manager works on. The operations cannot fail.
class ApplicationConditionsAccessor {
 public:
  virtual ~ApplicationConditionsAccessor() = default;
  // The current list, in its stored order.
  virtual Conditions GetApplicationConditions() = 0;
  // Replaces the whole stored list with `conditions`.
  virtual void SetApplicationConditions(const Conditions& conditions) = 0;
};

// The manager's operations. Every operation returns an error value, empty on
// success; conditions returned are copies. See the file comment for the rules.
class ApplicationConditionManager {
 public:
  virtual ~ApplicationConditionManager() = default;

  // Removes the condition of type `t`, which must not be terminal; "Ready" and
  // "Healthy" are not recomputed. Errors: no accessor; a terminal type
  // ("terminal conditions cannot be removed from the condition list\n: unable
  // to clear application condition <t>\n"); a type not in the list
  // ("unable to clear application condition <t>\n" around the not-found
  // error).
  virtual kube::Error ClearApplicationCondition(const ConditionType& t) = 0;
  // A copy of the first condition of type `t`. Errors: "condition accessor is
  // not set for this Condition Manager instance"; the not-found status error
  // "<t> condition not found" (kube::IsNotFound holds).
  virtual kube::Result<Condition> GetApplicationCondition(const ConditionType& t) = 0;
  virtual kube::Result<Condition> GetHealthCondition() = 0;
  virtual kube::Result<Condition> GetReadyCondition() = 0;
  // Creates "Ready" and "Healthy" as "Unknown" when absent (present ones stay),
  // then every derivative ("True" when Ready is "True", else "Unknown") and
  // every health derivative ("True" when Ready and Healthy are both "True",
  // else "Unknown"). A derivative or health derivative already in the list
  // fails with the already-exists status error (kube::IsAlreadyExists holds)
  // wrapped twice; conditions created before stay. Readiness is not
  // recomputed.
  virtual kube::Error InitializeApplicationConditions() = 0;
  // Whether Healthy (Ready) has status "True". A failed look-up (no such
  // condition, no accessor) is the error, wrapped with "unable to determine
  // the health of application" ("unable to determine readiness of
  // application"); the answer is then false.
  virtual kube::Result<bool> IsHealthy() = 0;
  virtual kube::Result<bool> IsReady() = 0;
  // Sets `t` to "False" with `reason` and the message `format` filled with
  // `args` (printf manner, kube/core/format.h), and copies that to Healthy and
  // Ready when `t` is a derivative, to Healthy when it is a health
  // derivative. Stops at the first failed write: "unable to update condition
  // <type> to false" around it.
  virtual kube::Error MarkFalse(const ConditionType& t, std::string_view reason, std::string_view format,
                                std::span<const kube::FormatArg> args) = 0;
  // Sets `t` to "True" (no reason, no message), then, for a terminal type,
  // recomputes Ready and Healthy from the failing condition if any.
  virtual kube::Error MarkTrue(const ConditionType& t) = 0;
  // As MarkTrue, with a reason and a message.
  virtual kube::Error MarkTrueWithReason(const ConditionType& t, std::string_view reason, std::string_view format,
                                         std::span<const kube::FormatArg> args) = 0;
  // Sets `t` to "Unknown", then, for a terminal type, re-evaluates: a false
  // derivative (the first in declared order) makes Ready and Healthy false
  // with its reason and message; failing that, a false health derivative
  // makes Healthy false; otherwise Ready and Healthy follow `t` to "Unknown"
  // when `t` is a derivative, Healthy alone when it is a health derivative.
  // Every derivative and health derivative must be in the list.
  virtual kube::Error MarkUnknown(const ConditionType& t, std::string_view reason, std::string_view format,
                                  std::span<const kube::FormatArg> args) = 0;
  // Writes `c` with the caller's values (the severity included), replacing
  // the condition of its type; the time given is never kept. Writing values
  // equal to the stored ones changes nothing and writes nothing. Error: "condition
  // accessor is not set for this Condition Manager instance\n".
  virtual kube::Error SetApplicationCondition(Condition c) = 0;

  // Formatting conveniences: the message is Format(format, args...).
  template <typename... A>
  kube::Error MarkFalse(const ConditionType& t, std::string_view reason, std::string_view format, const A&... args) {
    const kube::FormatArg list[] = {kube::FormatArg(args)..., kube::FormatArg("")};
    return MarkFalse(t, reason, format, std::span<const kube::FormatArg>(list, sizeof...(A)));
  }
  template <typename... A>
  kube::Error MarkTrueWithReason(const ConditionType& t, std::string_view reason, std::string_view format,
                                 const A&... args) {
    const kube::FormatArg list[] = {kube::FormatArg(args)..., kube::FormatArg("")};
    return MarkTrueWithReason(t, reason, format, std::span<const kube::FormatArg>(list, sizeof...(A)));
  }
  template <typename... A>
  kube::Error MarkUnknown(const ConditionType& t, std::string_view reason, std::string_view format, const A&... args) {
    const kube::FormatArg list[] = {kube::FormatArg(args)..., kube::FormatArg("")};
    return MarkUnknown(t, reason, format, std::span<const kube::FormatArg>(list, sizeof...(A)));
  }
};

// The source of LastTransitionTime; kube::Time::Now when none is given.
using Clock = std::function<kube::Time()>;

// The declared condition types of one application.
struct ApplicationConditionSet {
  ConditionType Ready;                          // "ready", left out when empty
  ConditionType Healthy;                        // "healthy", left out when empty
  std::vector<ConditionType> Derivatives;       // "derivatives", left out when empty
  std::vector<ConditionType> HealthDerivatives;  // "healthDerivatives", left out when empty

  // A manager over a copy of this set, reading and writing the list through
  // `accessor`. A null accessor is allowed; every operation then fails.
  // `clock` stamps LastTransitionTime (null: the real time).
  std::unique_ptr<ApplicationConditionManager> Manage(std::shared_ptr<ApplicationConditionsAccessor> accessor,
                                                      Clock clock = nullptr) const;

  nlohmann::json ToJSON() const;
  bool operator==(const ApplicationConditionSet&) const = default;
};

// An option changes a set under construction.
using ApplicationConditionSetOption = std::function<void(ApplicationConditionSet&)>;

// A set built from `options`, applied in order, then cleaned: "Ready" and
// "Healthy" and repeated types are dropped from the derivatives; from the
// health derivatives likewise, and types already derivatives; first-seen
// order is kept. Ready is "Ready" and Healthy is "Healthy" whatever the
// options put there.
ApplicationConditionSet NewApplicationConditionSet(const std::vector<ApplicationConditionSetOption>& options = {});
template <typename... O>
ApplicationConditionSet NewApplicationConditionSet(O... options) {
  return NewApplicationConditionSet(std::vector<ApplicationConditionSetOption>{ApplicationConditionSetOption(options)...});
}

// An option that replaces the set's Derivatives with `types`.
ApplicationConditionSetOption WithDerivativeConditions(std::vector<ConditionType> types);
// An option that replaces the set's HealthDerivatives with `types`.
ApplicationConditionSetOption WithHealthDerivativeConditions(std::vector<ConditionType> types);

// The manager of a set over an accessor (what ApplicationConditionSet::Manage
// returns), exposed so that a manager can be rebound to another accessor.
class conditionsImpl : public ApplicationConditionManager {
 public:
  conditionsImpl(ApplicationConditionSet set, std::shared_ptr<ApplicationConditionsAccessor> accessor,
                 Clock clock = nullptr);

  // A new manager with the same set and clock over `accessor`.
  std::unique_ptr<ApplicationConditionManager> Manage(std::shared_ptr<ApplicationConditionsAccessor> accessor) const;
  const ApplicationConditionSet& set() const { return set_; }

  using ApplicationConditionManager::MarkFalse;
  using ApplicationConditionManager::MarkTrueWithReason;
  using ApplicationConditionManager::MarkUnknown;

  kube::Error ClearApplicationCondition(const ConditionType& t) override;
  kube::Result<Condition> GetApplicationCondition(const ConditionType& t) override;
  kube::Result<Condition> GetHealthCondition() override;
  kube::Result<Condition> GetReadyCondition() override;
  kube::Error InitializeApplicationConditions() override;
  kube::Result<bool> IsHealthy() override;
  kube::Result<bool> IsReady() override;
  kube::Error MarkFalse(const ConditionType& t, std::string_view reason, std::string_view format,
                        std::span<const kube::FormatArg> args) override;
  kube::Error MarkTrue(const ConditionType& t) override;
  kube::Error MarkTrueWithReason(const ConditionType& t, std::string_view reason, std::string_view format,
                                 std::span<const kube::FormatArg> args) override;
  kube::Error MarkUnknown(const ConditionType& t, std::string_view reason, std::string_view format,
                          std::span<const kube::FormatArg> args) override;
  kube::Error SetApplicationCondition(Condition c) override;

 private:
  bool isTerminal(const ConditionType& t) const;
  std::string severityOf(const ConditionType& t) const;
  kube::Error initializeTerminalCondition(const ConditionType& t, const std::string& status);
  std::optional<Condition> findErrorCondition();
  kube::Error recomputeHealthAndReadiness(const ConditionType& t);
  kube::Error markTrue(const ConditionType& t, std::string_view reason, std::string message, bool alwaysRecompute);

  ApplicationConditionSet set_;
  std::shared_ptr<ApplicationConditionsAccessor> accessor_;
  Clock clock_;
};

// The status errors of the manager: code 404, reason "NotFound", message
// "<t> condition not found"; and reason "AlreadyExists" (code 409), message
// "<t> condition already exists". Both have status "Failure".
kube::Error NewConditionNotFound(const ConditionType& t);
kube::Error NewConditionAlreadyExists(const ConditionType& t);

// Whether `t` is in `types`.
bool contains(const std::vector<ConditionType>& types, const ConditionType& t);

}  // namespace warden::conditionmanager
