// The simulator's test controls: request counters by verb and resource, and
// faults injected into matching requests (failures with a chosen HTTP code,
// conflicts on updates, delays).
//
// Thread-safe: every request consults the controls from its own thread
// while tests change them from theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/error.h"

namespace kubesim {

// What a resource request does, in the API server's own words.
struct RequestInfo {
  std::string verb;         // get, list, watch, create, update, patch, delete, deletecollection
  std::string group;
  std::string resource;     // plural
  std::string subresource;  // "" or "status"
  std::string ns;
  std::string name;

  // "deployments/status", "configmaps": how counters and matchers name it.
  std::string ResourcePath() const { return subresource.empty() ? resource : resource + "/" + subresource; }
};

// Selects requests; an empty field matches anything.
struct RequestMatcher {
  std::string verb;
  std::string resource;  // plural, "/status" appended for the subresource
  std::string ns;
  std::string name;

  bool Matches(const RequestInfo& r) const;
};

class Control {
 public:
  // Counts `r` and decides what happens to it: a delay to wait first, and a
  // failure to answer with instead of serving it. Consumes one use of every
  // fault rule that matches.
  struct Decision {
    std::chrono::milliseconds delay{0};
    kube::Error failure;  // empty: serve the request
  };
  Decision OnRequest(const RequestInfo& r);

  // Requests counted for a verb ("" for all verbs) on a resource path
  // ("configmaps", "deployments/status"; "" for all).
  int64_t RequestCount(std::string_view verb, std::string_view resource) const;
  // Every counter, keyed "<verb> <resource path>".
  std::map<std::string, int64_t> RequestCounts() const;
  void ResetRequestCounts();

  // The next `count` matching requests fail with HTTP `code` (500, 503, 429 or
  // any other) and the API server's Status for it; `retry_after_seconds` > 0
  // adds Retry-After (and details.retryAfterSeconds).
  void FailNext(const RequestMatcher& m, int count, int code, int retry_after_seconds = 0);
  // The next matching update or patch fails with the API server's conflict:
  // "the object has been modified; please apply your changes to the latest
  // version and try again".
  void InjectConflict(const RequestMatcher& m);
  // Matching requests wait `delay` before being served; `count` < 0 means
  // every one of them until ClearFaults. A long delay holds a request until
  // it is released.
  void Delay(const RequestMatcher& m, std::chrono::milliseconds delay, int count = -1);
  // Forgets every fault rule and releases the requests being delayed: they
  // are served at once.
  void ClearFaults();
  // Waits `delay`, or until ClearFaults or ReleaseDelayed; the serving side
  // calls it with a Decision's delay.
  void Hold(std::chrono::milliseconds delay);
  // Releases the requests being delayed, keeping the rules (a server that
  // stops serving).
  void ReleaseDelayed();

  // Watches served, by "<resource> <namespace>" (namespace "" for all):
  // the server calls WatchOpened when a watch starts and WatchClosed when it
  // ends.
  void WatchOpened(const std::string& key);
  void WatchClosed(const std::string& key);
  // What was watched at some time but has no open watch now, in order: for
  // a client that keeps one watch per resource (an informer), those it has
  // not opened again yet.
  std::vector<std::string> UnwatchedResources() const;
  // How many watches of "<resource> <namespace>" are open now.
  int OpenWatches(const std::string& key) const;

 private:
  struct Rule {
    enum class Type { kFail, kConflict, kDelay } type;
    RequestMatcher matcher;
    int remaining;  // < 0: unlimited
    int code = 0;
    int retry_after_seconds = 0;
    std::chrono::milliseconds delay{0};
  };

  mutable std::mutex mu_;
  std::condition_variable released_;
  uint64_t releases_ = 0;  // counts ReleaseDelayed calls
  std::map<std::pair<std::string, std::string>, int64_t> counts_;
  std::deque<Rule> rules_;
  std::map<std::string, int> open_watches_;  // ever opened, with how many are open
};

// The Status error the API server answers with for HTTP `code`.
kube::Error InjectedFailure(int code, int retry_after_seconds, const RequestInfo& r);

}  // namespace kubesim
