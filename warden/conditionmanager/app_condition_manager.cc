/*
 * Keeps a list of typed status conditions behind an accessor and derives two summary conditions,
 * ready and healthy, from the declared others. A condition set names the types; Manage joins it
 * with an accessor and a clock into a manager that holds no copy of the list and reads it afresh
 * for each call. The Mark methods write their condition through SetApplicationCondition and then
 * carry the outcome into the summaries: a derivative bears on both, a health derivative on healthy
 * alone. Initialization should come first, since MarkUnknown fails when a declared derivative is
 * not in the list.
 */
#include "warden/conditionmanager/app_condition_manager.h"

#include <algorithm>

#include "kube/core/api_status.h"

namespace warden::conditionmanager {

namespace {

constexpr const char* kNoAccessor = "condition accessor is not set for this Condition Manager instance";

kube::Error noAccessor() { return kube::Error::New(kNoAccessor); }
// The writing methods report the missing accessor with a trailing newline, the reading one without
// it, so the two texts differ by that character.
kube::Error noAccessorNL() { return kube::Error::New(std::string(kNoAccessor) + "\n"); }

// "<base>: <context>", keeping `base` reachable: the shape of the clearing
// errors, whose context follows the cause.
kube::Error append(const kube::Error& base, const std::string& context) {
  return kube::Error::WithCause(base.message() + ": " + context, base);
}

// Applied before each write, so the stored order depends on the types and not on the order in
// which they were set.
void sortByType(Conditions& list) {
  std::stable_sort(list.begin(), list.end(), [](const Condition& a, const Condition& b) { return a.Type < b.Type; });
}

// Builds the error as an API status, so that callers can classify it by code and reason, as
// kube::IsNotFound is used below, instead of matching text.
kube::Error statusError(int32_t code, const char* reason, std::string message) {
  kube::APIStatus s;
  s.code = code;
  s.status = "Failure";
  s.reason = reason;
  s.message = std::move(message);
  return kube::Error::FromStatus(std::move(s));
}

std::string formatMessage(std::string_view format, std::span<const kube::FormatArg> args) {
  return kube::FormatArgs(format, args);
}

}  // namespace

bool contains(const std::vector<ConditionType>& types, const ConditionType& t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

kube::Error NewConditionNotFound(const ConditionType& t) {
  return statusError(404, kube::reason::kNotFound, kube::Format("%v condition not found", t));
}

kube::Error NewConditionAlreadyExists(const ConditionType& t) {
  return statusError(409, kube::reason::kAlreadyExists, kube::Format("%v condition already exists", t));
}

// --- the set ---

nlohmann::json ApplicationConditionSet::ToJSON() const {
  // Starts as an empty object, so a set with nothing in it gives {} and not null. Empty members
  // are left out.
  nlohmann::json j = nlohmann::json::object();
  if (!Ready.empty()) j["ready"] = Ready;
  if (!Healthy.empty()) j["healthy"] = Healthy;
  if (!Derivatives.empty()) j["derivatives"] = Derivatives;
  if (!HealthDerivatives.empty()) j["healthDerivatives"] = HealthDerivatives;
  return j;
}

std::unique_ptr<ApplicationConditionManager> ApplicationConditionSet::Manage(
    std::shared_ptr<ApplicationConditionsAccessor> accessor, Clock clock) const {
  // The manager gets its own copy of the set, so later changes to this one do not reach it.
  return std::make_unique<conditionsImpl>(*this, std::move(accessor), std::move(clock));
}

// Applies the options in order, then reduces both lists to distinct types. For derivatives A, B, A
// and health derivatives B, C, the result is A, B and C: the first mention wins, and a type in
// both lists stays a plain derivative.
ApplicationConditionSet NewApplicationConditionSet(const std::vector<ApplicationConditionSetOption>& options) {
  ApplicationConditionSet set;
  for (const auto& option : options) {
    // An empty std::function would throw when called, so it is skipped.
    if (option) option(set);
  }
  auto reserved = [](const ConditionType& t) { return t == kConditionReady || t == kConditionHealthy; };
  std::vector<ConditionType> derivatives;
  for (const ConditionType& t : set.Derivatives) {
    // The two summary types may not be derivatives of themselves; MarkFalse and the recomputation
    // treat them as results of the other conditions.
    if (reserved(t) || contains(derivatives, t)) continue;
    derivatives.push_back(t);
  }
  std::vector<ConditionType> health;
  for (const ConditionType& t : set.HealthDerivatives) {
    if (reserved(t) || contains(derivatives, t) || contains(health, t)) continue;
    health.push_back(t);
  }
  set.Derivatives = std::move(derivatives);
  set.HealthDerivatives = std::move(health);
  // Written after the options have run, so an option cannot rename the two summary types.
  set.Ready = kConditionReady;
  set.Healthy = kConditionHealthy;
  return set;
}

ApplicationConditionSetOption WithDerivativeConditions(std::vector<ConditionType> types) {
  // Replaces the list and does not add to it, so of two such options the later one counts. The
  // types are copied out of the closure, which keeps the option usable for more than one set.
  return [types = std::move(types)](ApplicationConditionSet& set) { set.Derivatives = types; };
}

ApplicationConditionSetOption WithHealthDerivativeConditions(std::vector<ConditionType> types) {
  return [types = std::move(types)](ApplicationConditionSet& set) { set.HealthDerivatives = types; };
}

// --- the manager ---

conditionsImpl::conditionsImpl(ApplicationConditionSet set, std::shared_ptr<ApplicationConditionsAccessor> accessor,
                               Clock clock)
    : set_(std::move(set)), accessor_(std::move(accessor)), clock_(std::move(clock)) {
  // Without a clock the current time is used. Passing one gives control over the transition times.
  if (!clock_) clock_ = kube::Time::Now;
}

std::unique_ptr<ApplicationConditionManager> conditionsImpl::Manage(
    std::shared_ptr<ApplicationConditionsAccessor> accessor) const {
  // The new manager shares the set's contents and the clock but works on another accessor's list.
  return std::make_unique<conditionsImpl>(set_, std::move(accessor), clock_);
}

// Terminal means declared in the set: the two summaries and both kinds of derivative. These get
// error severity, cannot be cleared and take part in recomputation; other types are stored with
// info severity and affect nothing else.
bool conditionsImpl::isTerminal(const ConditionType& t) const {
  return t == set_.Ready || t == set_.Healthy || contains(set_.Derivatives, t) ||
         contains(set_.HealthDerivatives, t);
}

std::string conditionsImpl::severityOf(const ConditionType& t) const {
  return isTerminal(t) ? clusters::kConditionSeverityError : clusters::kConditionSeverityInfo;
}

// Returns a copy of the first entry of the type, so changing the result does not change the stored
// list. An absent type is a not-found error, which the initialization code tells apart from other
// errors.
kube::Result<Condition> conditionsImpl::GetApplicationCondition(const ConditionType& t) {
  if (!accessor_) return noAccessor();
  for (const Condition& c : accessor_->GetApplicationConditions()) {
    if (c.Type == t) return c;
  }
  return NewConditionNotFound(t);
}

kube::Result<Condition> conditionsImpl::GetHealthCondition() { return GetApplicationCondition(set_.Healthy); }
kube::Result<Condition> conditionsImpl::GetReadyCondition() { return GetApplicationCondition(set_.Ready); }

// Replaces the entry of the same type, or adds it, by rebuilding the list. The caller's
// LastTransitionTime is ignored: it is set here, from the clock, when something changed.
kube::Error conditionsImpl::SetApplicationCondition(Condition c) {
  if (!accessor_) return noAccessorNL();
  Conditions list = accessor_->GetApplicationConditions();
  Conditions next;
  next.reserve(list.size() + 1);
  for (const Condition& e : list) {
    if (e.Type != c.Type) {
      next.push_back(e);
      continue;
    }
    // Takes over the stored time so that the comparison covers the other fields alone. If they are
    // equal, nothing is written and the old transition time survives, which makes repeated
    // identical calls harmless to it.
    c.LastTransitionTime = e.LastTransitionTime;
    if (c == e) return {};
  }
  // Reached for a new type or for any difference, so a changed reason or message also moves the
  // time, not just a changed status.
  c.LastTransitionTime = clock_();
  next.push_back(std::move(c));
  sortByType(next);
  accessor_->SetApplicationConditions(next);
  return {};
}

// Makes sure the two summaries exist, then adds the derivatives with a status that agrees with
// them. Existing summaries are kept, but a derivative must not be in the list yet. A failure stops
// the work and leaves what was already added.
kube::Error conditionsImpl::InitializeApplicationConditions() {
  if (!accessor_) return noAccessorNL();

  // Looks up `t`, creating it as "Unknown" when it is not found.
  auto ensure = [this](const ConditionType& t, const char* context) -> kube::Result<Condition> {
    kube::Result<Condition> found = GetApplicationCondition(t);
    if (found.ok()) return found;
    if (!kube::IsNotFound(found.error())) return kube::Error::Wrap(context, found.error());
    Condition c{t, clusters::kConditionUnknown, clusters::kConditionSeverityError, {}, "", ""};
    if (kube::Error err = SetApplicationCondition(c)) return kube::Error::Wrap(context, err);
    // This copy lacks the transition time, which was set on the stored one. The code below reads
    // only its status.
    return c;
  };
  kube::Result<Condition> ready = ensure(set_.Ready, "unable to initialize ready condition\n");
  if (!ready.ok()) return ready.error();
  kube::Result<Condition> healthy = ensure(set_.Healthy, "unable to initialize health condition\n");
  if (!healthy.ok()) return healthy.error();

  const bool readyTrue = ready->Status == clusters::kConditionTrue;
  const bool healthyTrue = healthy->Status == clusters::kConditionTrue;
  const std::string derivativeStatus = readyTrue ? clusters::kConditionTrue : clusters::kConditionUnknown;
  // A health derivative may start as true only if both summaries are true. With ready true and
  // healthy unknown, derivatives start as true and health derivatives as unknown.
  const std::string healthStatus = readyTrue && healthyTrue ? clusters::kConditionTrue : clusters::kConditionUnknown;

  for (const ConditionType& d : set_.Derivatives) {
    if (kube::Error err = initializeTerminalCondition(d, derivativeStatus)) {
      return kube::Error::Wrap(kube::Format("unable to initialize derivative condition %s\n", d), err);
    }
  }
  for (const ConditionType& h : set_.HealthDerivatives) {
    if (kube::Error err = initializeTerminalCondition(h, healthStatus)) {
      return kube::Error::Wrap(kube::Format("unable to initialize health-derivative condition %s\n", h), err);
    }
  }
  return {};
}

kube::Error conditionsImpl::initializeTerminalCondition(const ConditionType& t, const std::string& status) {
  kube::Result<Condition> found = GetApplicationCondition(t);
  if (found.ok()) {
    // A type already present is refused and left untouched, so its current status is not
    // overwritten by the starting one.
    return kube::Error::Wrap("unable to initialize terminal condition\n", NewConditionAlreadyExists(t));
  }
  if (kube::IsNotFound(found.error())) {
    Condition c{t, status, clusters::kConditionSeverityError, {}, "", ""};
    if (kube::Error err = SetApplicationCondition(c)) {
      return kube::Error::Wrap(kube::Format("unable to initialize terminal condition %v\n", t), err);
    }
    return {};
  }
  return kube::Error::WithCause(kube::Format("unable to initialize terminal condition: %v\n", found.error()),
                                found.error());
}

// Removes a condition that the set does not declare. Declared ones are refused, because the
// summaries are computed from them.
kube::Error conditionsImpl::ClearApplicationCondition(const ConditionType& t) {
  const std::string context = kube::Format("unable to clear application condition %v\n", t);
  if (!accessor_) return append(noAccessorNL(), context);
  if (isTerminal(t)) {
    return append(kube::Error::New("terminal conditions cannot be removed from the condition list\n"), context);
  }
  // Looked up first so that clearing an absent type is reported as an error instead of passing as
  // a write that changes nothing.
  kube::Result<Condition> found = GetApplicationCondition(t);
  if (!found.ok()) return kube::Error::Wrap(context, found.error());
  Conditions next;
  for (const Condition& c : accessor_->GetApplicationConditions()) {
    if (c.Type != t) next.push_back(c);
  }
  sortByType(next);
  accessor_->SetApplicationConditions(next);
  return {};
}

kube::Result<bool> conditionsImpl::IsHealthy() {
  kube::Result<Condition> c = GetHealthCondition();
  if (!c.ok()) return kube::Error::Wrap("unable to determine the health of application", c.error());
  // An unknown status counts as not healthy; a missing condition is an error, not false. IsReady
  // follows the same rule.
  return c->Status == clusters::kConditionTrue;
}

kube::Result<bool> conditionsImpl::IsReady() {
  kube::Result<Condition> c = GetReadyCondition();
  if (!c.ok()) return kube::Error::Wrap("unable to determine readiness of application", c.error());
  return c->Status == clusters::kConditionTrue;
}

std::optional<Condition> conditionsImpl::findErrorCondition() {
  if (set_.Derivatives.empty() && set_.HealthDerivatives.empty()) return std::nullopt;
  Conditions candidates;
  if (accessor_) {
    for (const Condition& c : accessor_->GetApplicationConditions()) {
      if (c.Severity.empty() && c.Type != set_.Ready && c.Type != set_.Healthy) candidates.push_back(c);
    }
  }
  // Newest first; equal times keep the list order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Condition& a, const Condition& b) {
    return b.LastTransitionTime < a.LastTransitionTime;
  });
  for (const Condition& c : candidates) {
    if (c.Status == clusters::kConditionFalse) return c;
  }
  for (const Condition& c : candidates) {
    if (c.Status == clusters::kConditionUnknown) return c;
  }
  if (candidates.size() < set_.Derivatives.size() + set_.HealthDerivatives.size()) {
    Condition unknown;
    unknown.Status = clusters::kConditionUnknown;
    return unknown;
  }
  return std::nullopt;
}

// Brings ready and healthy in line with the other conditions after t was marked true. A remaining
// false or unknown condition decides the outcome; otherwise both become true.
kube::Error conditionsImpl::recomputeHealthAndReadiness(const ConditionType& t) {
  if (!isTerminal(t)) return {};
  std::optional<Condition> failing = findErrorCondition();
  if (failing) {
    std::vector<ConditionType> toUpdate;
    // A failing derivative passes its status, reason and message to both summaries. For a failing
    // health derivative, ready is set to true in the else branch and healthy alone takes them
    // over.
    if (contains(set_.Derivatives, failing->Type)) {
      toUpdate = {set_.Healthy, set_.Ready};
    } else {
      Condition ready{set_.Ready, clusters::kConditionTrue, severityOf(set_.Ready), {}, "", ""};
      if (kube::Error err = SetApplicationCondition(ready)) {
        return kube::Error::Wrap("unable to update ready condition to true after recomputing health/readiness", err);
      }
      toUpdate = {set_.Healthy};
    }
    for (const ConditionType& u : toUpdate) {
      Condition c{u, failing->Status, severityOf(u), {}, failing->Reason, failing->Message};
      if (kube::Error err = SetApplicationCondition(c)) {
        return kube::Error::Wrap("unable to update error information for ready condition after recomputing readiness",
                                 err);
      }
    }
    return {};
  }
  // With nothing failing, a summary that was marked directly keeps what the caller wrote, and the
  // other summary is left alone.
  if (t == set_.Ready || t == set_.Healthy) return {};
  for (const ConditionType& u : {set_.Healthy, set_.Ready}) {
    Condition c{u, clusters::kConditionTrue, severityOf(u), {}, "", ""};
    if (kube::Error err = SetApplicationCondition(c)) {
      return kube::Error::Wrap(kube::Format("unable to update condition: %v to true after recomputation", u), err);
    }
  }
  return {};
}

// Writes the condition before recomputing, because the recomputation reads the stored list and
// would otherwise still find the old status of t.
kube::Error conditionsImpl::markTrue(const ConditionType& t, std::string_view reason, std::string message,
                                     bool alwaysRecompute) {
  Condition c{t, clusters::kConditionTrue, severityOf(t), {}, std::string(reason), std::move(message)};
  if (kube::Error err = SetApplicationCondition(c)) {
    return kube::Error::Wrap(kube::Format("unable to set the condition: %v status to true", t), err);
  }
  if (alwaysRecompute || isTerminal(t)) {
    if (kube::Error err = recomputeHealthAndReadiness(t)) {
      return kube::Error::Wrap(
          kube::Format("unable to recompute health and readiness of application while setting condition: %v status to true",
                       t),
          err);
    }
  }
  return {};
}

kube::Error conditionsImpl::MarkTrue(const ConditionType& t) { return markTrue(t, "", "", false); }

kube::Error conditionsImpl::MarkTrueWithReason(const ConditionType& t, std::string_view reason,
                                               std::string_view format, std::span<const kube::FormatArg> args) {
  return markTrue(t, reason, formatMessage(format, args), true);
}

// Writes t first and then the summaries it bears on, all with the same reason and message. The
// other conditions need not be read, since one false derivative is enough to make its summaries
// false. If a write fails, the earlier ones stay.
kube::Error conditionsImpl::MarkFalse(const ConditionType& t, std::string_view reason, std::string_view format,
                                      std::span<const kube::FormatArg> args) {
  std::vector<ConditionType> toUpdate{t};
  if (contains(set_.Derivatives, t)) {
    toUpdate.push_back(set_.Healthy);
    toUpdate.push_back(set_.Ready);
  } else if (contains(set_.HealthDerivatives, t)) {
    toUpdate.push_back(set_.Healthy);
  }
  for (const ConditionType& u : toUpdate) {
    Condition c{u, clusters::kConditionFalse, severityOf(u), {}, std::string(reason), formatMessage(format, args)};
    if (kube::Error err = SetApplicationCondition(c)) {
      return kube::Error::Wrap(kube::Format("unable to update condition %v to false", u), err);
    }
  }
  return {};
}

// Unlike MarkFalse, this has to look at the other derivatives, because a false one outweighs an
// unknown one. With A false and B now marked unknown, ready and healthy become false with A's
// reason and message, not unknown with B's.
kube::Error conditionsImpl::MarkUnknown(const ConditionType& t, std::string_view reason, std::string_view format,
                                        std::span<const kube::FormatArg> args) {
  Condition marked{t, clusters::kConditionUnknown, severityOf(t), {}, std::string(reason), formatMessage(format, args)};
  if (kube::Error err = SetApplicationCondition(marked)) {
    return kube::Error::Wrap(kube::Format("unable to mark condition %v to Unknown", t), err);
  }
  // A type the set does not declare has no bearing on the summaries, so the work ends here.
  if (!isTerminal(t)) return {};

  // Copies a false condition's reason and message to `targets`.
  auto copyFalse = [&](const Condition& failing, std::initializer_list<ConditionType> targets) -> kube::Error {
    for (const ConditionType& target : targets) {
      // The stored message goes in as an argument to "%s", so a percent sign in it is not read as
      // formatting. In a set from NewApplicationConditionSet the targets are not derivatives, so
      // each call writes one condition.
      if (kube::Error err = MarkFalse(target, failing.Reason, "%s", failing.Message)) {
        return kube::Error::Wrap(kube::Format("error while updating condition: %v to false after re-evaluation", t),
                                 err);
      }
    }
    return {};
  };

  // The summaries that t bears on. They are only collected here, since a false derivative found
  // later in the loops still takes precedence.
  std::vector<ConditionType> noted;
  for (const ConditionType& d : set_.Derivatives) {
    kube::Result<Condition> dc = GetApplicationCondition(d);
    // A declared derivative absent from the list ends the evaluation with an error. The write of t
    // itself has already happened and stays.
    if (!dc.ok()) {
      return kube::Error::Wrap(
          kube::Format("error while re-evaluating ready/health condition after setting condition: %v to Unknown", t),
          dc.error());
    }
    if (d == t) {
      noted.push_back(set_.Ready);
      noted.push_back(set_.Healthy);
    }
    if (dc->Status == clusters::kConditionFalse) return copyFalse(*dc, {set_.Ready, set_.Healthy});
  }
  for (const ConditionType& h : set_.HealthDerivatives) {
    kube::Result<Condition> hc = GetApplicationCondition(h);
    if (!hc.ok()) {
      return kube::Error::Wrap(
          kube::Format("error while re-evaluating health condition after setting condition: %v to Unknown", t),
          hc.error());
    }
    if (h == t) noted.push_back(set_.Healthy);
    if (hc->Status == clusters::kConditionFalse) return copyFalse(*hc, {set_.Healthy});
  }
  // Reached when no declared derivative is false. The summaries then take over the unknown status
  // with the caller's reason and message; if t is itself a summary, the list is empty and nothing
  // more is written.
  for (const ConditionType& u : noted) {
    Condition c{u, clusters::kConditionUnknown, severityOf(u), {}, std::string(reason), formatMessage(format, args)};
    if (kube::Error err = SetApplicationCondition(c)) {
      return kube::Error::Wrap(kube::Format("error while updating condition: %v to Unknown after re-evaluation", u),
                               err);
    }
  }
  return {};
}

}  // namespace warden::conditionmanager
