/*
 * Checks which errors count as an unserved kind, and when a ServerVersionTracker reads, keeps or
 * replaces its version. Most timing is tested with Scripted, which supplies prepared answers,
 * counts reads and owns the clock. The last test runs the tracker through a real DiscoveryClient
 * against a simulated server that is upgraded midway.
 */
#include "kube/discovery/server_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kube/discovery/rest_mapper.h"
#include "tools/kubesim/simulator.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Code, reason and message are fixed, so cases built from this differ in their details alone:
// absent, or present with an empty name.
Error NotFoundStatus(std::optional<StatusDetails> details) {
  APIStatus s;
  s.code = 404;
  s.status = "Failure";
  s.reason = reason::kNotFound;
  s.message = "the server could not find the requested resource";
  s.details = std::move(details);
  return Error::FromStatus(std::move(s));
}

TEST(IsKindNotServedTest, Cases) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", Error(), false},
      {"no match for the kind", NoKindMatchError({"policy", "PodSecurityPolicy"}, {"v1beta1"}), true},
      {"no match, wrapped", Error::Wrap("creating", NoKindMatchError({"policy", "PodSecurityPolicy"}, {})), true},
      {"no match for the resource", NoResourceMatchError({"policy", "v1beta1", "podsecuritypolicies"}), true},
      {"resource path not served (empty details)", NotFoundStatus(StatusDetails{}), true},
      {"resource path not served (no details)", Error::Wrap("updating", NotFoundStatus(std::nullopt)), true},
      {"an object not found", NewNotFound("apps", "deployments", "gatekeeper-audit"), false},
      {"a conflict", NewConflict("", "configmaps", "x", "changed"), false},
      {"anything else", Error::New("no matches for kind, said nobody"), false},
  };
  // The last case has a text that resembles a no-match error but is a plain one, so the decision
  // must not rest on the message.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsKindNotServed(tc.err), tc.want);
  }
}

// A tracker over a scripted server: each read answers the next entry of
// `answers` (the last one repeats), on a clock the test moves.
struct Scripted {
  // Needs at least one entry, since the index below is capped at size() - 1, which wraps round for
  // an empty vector.
  std::vector<Result<std::string>> answers;
  int reads = 0;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000s);

  std::unique_ptr<ServerVersionTracker> Tracker(std::string version) {
    // Both functions capture this, so the Scripted must stay in place and outlive the tracker.
    return std::make_unique<ServerVersionTracker>(
        std::move(version),
        [this]() -> Result<std::string> {
          // With two answers, reads 0 and 1 take entries 0 and 1, and read 5 takes entry 1 again.
          size_t i = std::min(static_cast<size_t>(reads), answers.size() - 1);
          ++reads;
          return answers[i];
        },
        30s, [this] { return now; });
  }
};

TEST(ServerVersionTrackerTest, ReadsAgainOnlyWhenAskedAndAtMostOncePerInterval) {
  Scripted server{{std::string("v1.24.17"), std::string("v1.25.0")}};
  auto tracker = server.Tracker("v1.24.17");
  EXPECT_EQ(tracker->Current(), "v1.24.17");
  EXPECT_EQ(server.reads, 0);

  // The first re-read is made at once: not yet upgraded.
  auto first = tracker->Refresh();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->read);
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(server.reads, 1);

  // Within the interval nothing is read, however often it is asked.
  server.now += 29s;
  for (int i = 0; i < 5; ++i) {
    auto again = tracker->Refresh();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->read);
    EXPECT_FALSE(again->changed);
  }
  EXPECT_EQ(server.reads, 1);

  // Now exactly 30s after the first re-read, which is no longer inside the interval. The five
  // calls in between did not push it back.
  server.now += 1s;
  auto upgraded = tracker->Refresh();
  ASSERT_TRUE(upgraded.ok());
  EXPECT_TRUE(upgraded->read);
  EXPECT_TRUE(upgraded->changed);
  EXPECT_EQ(upgraded->previous, "v1.24.17");
  EXPECT_EQ(upgraded->current, "v1.25.0");
  EXPECT_EQ(tracker->Current(), "v1.25.0");
  EXPECT_EQ(server.reads, 2);
}

// Both failures, an error and an empty text, must leave v1.24.17 in place and use up the interval.
TEST(ServerVersionTrackerTest, AFailedReadKeepsTheVersionAndCountsAsARead) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::string want;
  } cases[] = {
      {"the server cannot answer", Error::New("connection refused"), "reading the server version: connection refused"},
      {"an empty version", std::string(), "reading the server version: the server reported an empty version"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scripted server{{tc.answer, std::string("v1.25.0")}};
    auto tracker = server.Tracker("v1.24.17");
    auto failed = tracker->Refresh();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), tc.want);
    EXPECT_EQ(tracker->Current(), "v1.24.17");
    server.now += 10s;
    auto waiting = tracker->Refresh();
    // Inside the interval the earlier failure is not repeated: the call succeeds with read false,
    // so ok() alone does not mean the server was asked.
    ASSERT_TRUE(waiting.ok());
    EXPECT_FALSE(waiting->read);
    server.now += 30s;
    auto read = tracker->Refresh();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->current, "v1.25.0");
    // The failed read and the one at 40s; the call at 10s made none.
    EXPECT_EQ(server.reads, 2);
  }
}

TEST(ServerVersionTrackerTest, FollowsAnUpgradeOfTheServer) {
  std::mutex mu;
  int version_reads = 0;
  kubesim::Options options;
  options.version = "v1.24.17";
  options.request_log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    // The space after the path ends the match there, so a longer path that merely begins with
    // /version is not counted.
    if (line.rfind("GET /version ", 0) == 0) ++version_reads;
  };
  kubesim::Simulator sim(options);
  // Start returns an error that tests false on success.
  ASSERT_FALSE(sim.Start());
  RestConfig config;
  config.host = sim.url();
  auto discovery = DiscoveryClient::New(config);
  ASSERT_TRUE(discovery.ok()) << discovery.error().message();
  // With an interval of zero no age is below it, so each Refresh reads and the test needs no
  // clock.
  auto tracker = ServerVersionTracker::ForDiscovery("v1.24.17", *discovery, 0s);

  auto same = tracker->Refresh();
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(same->changed);

  sim.UpgradeTo("v1.25.0");
  auto upgraded = tracker->Refresh();
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().message();
  EXPECT_TRUE(upgraded->changed);
  EXPECT_EQ(tracker->Current(), "v1.25.0");
  std::lock_guard<std::mutex> lock(mu);
  // One read per Refresh, which also shows that ForDiscovery makes none itself.
  EXPECT_EQ(version_reads, 2);
}

}  // namespace
}  // namespace kube
