/*
 * Counts simulated API requests and decides which are delayed or failed. A request thread calls
 * OnRequest, which walks the rules queued by FailNext, InjectConflict and Delay and returns a
 * Decision; the serving side then passes its delay to Hold, which sleeps until the time is up or
 * ReleaseDelayed wakes it. One mutex guards the counters, the rules, the watch counts and the
 * release counter, so a method holding it must not call another that locks it.
 */
#include "tools/kubesim/control.h"

#include "kube/core/format.h"

namespace kubesim {

bool RequestMatcher::Matches(const RequestInfo& r) const {
  return (verb.empty() || verb == r.verb) && (resource.empty() || resource == r.ResourcePath()) &&
         (ns.empty() || ns == r.ns) && (name.empty() || name == r.name);
}

kube::Error InjectedFailure(int code, int retry_after_seconds, const RequestInfo& r) {
  kube::APIStatus s;
  s.code = code;
  s.status = "Failure";
  switch (code) {
    case 429:
      return kube::NewTooManyRequests(
          "the server has received too many requests and has asked us to try again later", retry_after_seconds);
    case 500:
      return kube::NewInternalError("injected failure");
    case 503:
      s.reason = kube::reason::kServiceUnavailable;
      s.message = "the server is currently unable to handle the request";
      break;
    case 504:
      s.reason = kube::reason::kTimeout;
      s.message = "the server was unable to return a response in the time allotted, but may still be processing the request";
      break;
    case 409:
      return kube::NewConflict(r.group, r.resource, r.name,
                               "the object has been modified; please apply your changes to the latest version and "
                               "try again");
    default:
      s.message = kube::Format("the server responded with the status code %d but did not return more information",
                               code);
      break;
  }
  if (retry_after_seconds > 0) {
    s.details = kube::StatusDetails{};
    s.details->retry_after_seconds = retry_after_seconds;
  }
  return kube::Error::FromStatus(std::move(s));
}

Control::Decision Control::OnRequest(const RequestInfo& r) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[{r.verb, r.ResourcePath()}];
  Decision d;
  // Rules apply in the order they were added. Delays add up while at most one failure is chosen:
  // delays of 100 ms and 200 ms with one failure rule give a 300 ms wait and then the failure.
  for (auto it = rules_.begin(); it != rules_.end();) {
    Rule& rule = *it;
    bool applies = rule.matcher.Matches(r);
    if (applies && rule.type == Rule::Type::kConflict) applies = r.verb == "update" || r.verb == "patch";
    // Once a failure is chosen, later failure and conflict rules are passed over without being
    // used up, so two FailNext calls with a count of 1 fail two successive requests.
    if (applies && rule.type != Rule::Type::kDelay && d.failure) applies = false;
    if (!applies) {
      ++it;
      continue;
    }
    switch (rule.type) {
      case Rule::Type::kFail:
        d.failure = InjectedFailure(rule.code, rule.retry_after_seconds, r);
        break;
      case Rule::Type::kConflict:
        d.failure = InjectedFailure(409, 0, r);
        break;
      case Rule::Type::kDelay:
        d.delay += rule.delay;
        break;
    }
    // A negative count skips the decrement, so the rule stays until ClearFaults. A count of 2 goes
    // to 1, then to 0 on the second match, when the rule is erased.
    if (rule.remaining > 0 && --rule.remaining == 0) {
      it = rules_.erase(it);
    } else {
      ++it;
    }
  }
  return d;
}

int64_t Control::RequestCount(std::string_view verb, std::string_view resource) const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& [key, count] : counts_) {
    if ((verb.empty() || key.first == verb) && (resource.empty() || key.second == resource)) n += count;
  }
  return n;
}

std::map<std::string, int64_t> Control::RequestCounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [key, count] : counts_) out[key.first + " " + key.second] = count;
  return out;
}

void Control::ResetRequestCounts() {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.clear();
}

void Control::FailNext(const RequestMatcher& m, int count, int code, int retry_after_seconds) {
  // A stored count of 0 or less would never run down in OnRequest and would fail requests without
  // end.
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{Rule::Type::kFail, m, count, code, retry_after_seconds, {}});
}

void Control::InjectConflict(const RequestMatcher& m) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{Rule::Type::kConflict, m, 1, 409, 0, {}});
}

void Control::Delay(const RequestMatcher& m, std::chrono::milliseconds delay, int count) {
  // Only 0 is turned away here, since a negative count is how a caller asks for an unlimited
  // delay.
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{Rule::Type::kDelay, m, count, 0, 0, delay});
}

void Control::ClearFaults() {
  {
    // The inner scope drops the lock before ReleaseDelayed takes it again; std::mutex is not
    // recursive, so holding it across the call would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
  }
  ReleaseDelayed();
}

void Control::Hold(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  // Comparing with the counter's value at entry ends the wait only for a release made after it
  // began, and ignores spurious wakeups. The wait gives up the mutex, so other requests go on.
  const uint64_t releases = releases_;
  released_.wait_for(lock, delay, [&] { return releases_ != releases; });
}

void Control::ReleaseDelayed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++releases_;
  }
  released_.notify_all();
}

void Control::WatchOpened(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  ++open_watches_[key];
}

void Control::WatchClosed(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // The entry stays at 0 instead of being erased, which is how UnwatchedResources can list it
  // later.
  --open_watches_[key];
}

int Control::OpenWatches(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_watches_.find(key);
  return it == open_watches_.end() ? 0 : it->second;
}

std::vector<std::string> Control::UnwatchedResources() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, open] : open_watches_) {
    if (open <= 0) out.push_back(key);
  }
  return out;
}

}  // namespace kubesim
