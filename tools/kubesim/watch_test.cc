// Watches of the simulated API server, through raw HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;
using testing::WatchReader;

// Tests append "/name" or "?watch=..." to this, so it must end without a slash and carry no query.
const std::string kConfigMaps = "/api/v1/namespaces/default/configmaps";

// The body names no apiVersion, kind or namespace; the server fills them in, so the same body can
// be posted to either namespace used below.
std::string ConfigMap(const std::string& name, const Json& labels = Json::object()) {
  // The JSON library reads a braced list as an object when its elements are pairs led by a string.
  // The doubled braces matter: {"name", name} alone would become an array of two strings.
  Json cm = {{"metadata", {{"name", name}}}, {"data", {{"k", "v"}}}};
  if (!labels.empty()) cm["metadata"]["labels"] = labels;
  return cm.dump();
}

// "TYPE name" for every event, for compact comparisons.
std::vector<std::string> Summary(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string line = e.value("type", "?");
    // Reading a missing key of a const Json is undefined, so each level is tested first. An ERROR
    // event, whose Status has empty metadata, gives just "ERROR", and a bookmark its type alone.
    if (e.contains("object") && e["object"].contains("metadata") && e["object"]["metadata"].contains("name")) {
      line += " " + e["object"]["metadata"]["name"].get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

// Versions travel as decimal strings and must be compared as numbers: as text, "10" would sort
// before "9".
uint64_t RV(const Json& obj) { return std::stoull(obj["metadata"]["resourceVersion"].get<std::string>()); }

// Gives each test a simulator of its own with default options, so versions, objects and watch
// counts do not carry over between tests.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Options{}); }
  // A test that needs other options calls this again, which replaces the simulator and the client.
  // That has to come before any version is read or watch opened, since those belong to the
  // simulator of the moment.
  void Start(Options o) {
    sim_ = std::make_unique<Simulator>(std::move(o));
    ASSERT_TRUE(sim_->Start().ok());
    client_ = std::make_unique<TestClient>(*sim_);
  }
  // A watch opened from this version reports what changed after the list was read, so tests call
  // it just before the writes they want to see.
  std::string ListRV(const std::string& path = kConfigMaps) {
    return client_->Get(path).json["metadata"]["resourceVersion"];
  }
  // The query is appended to existing parameters, so it is empty or starts with "&". The 20
  // seconds have the server end a stream whose expected events do not come.
  std::unique_ptr<WatchReader> Watch(const std::string& query) {
    return std::make_unique<WatchReader>(sim_->port(), kConfigMaps + "?watch=true&timeoutSeconds=20" + query);
  }

  // Declared before client_ and therefore destroyed after it: the client goes before the server it
  // was made for.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(WatchTest, ChangesAfterTheListedVersion) {
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("before")).status, 201);
  // The version is read here, before the writes below, so their events are owed to the watch
  // however late it connects. "before" is already part of the list and must not show up.
  auto w = Watch("&resourceVersion=" + ListRV());
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("a")).status, 201);
  ASSERT_EQ(client_->Patch(kConfigMaps + "/a", R"({"data":{"k":"w"}})").status, 200);
  HttpResult deleted = client_->Delete(kConfigMaps + "/a");
  ASSERT_EQ(deleted.status, 200);
  auto events = w->WaitForLines(3);
  EXPECT_EQ(w->status(), 200);
  // ASSERT rather than EXPECT, because the lines below index three events.
  ASSERT_EQ(Summary(events), (std::vector<std::string>{"ADDED a", "MODIFIED a", "DELETED a"}));
  EXPECT_EQ(events[0]["object"]["kind"], "ConfigMap");
  EXPECT_EQ(events[0]["object"]["apiVersion"], "v1");
  EXPECT_EQ(events[1]["object"]["data"]["k"], "w");
  EXPECT_LT(RV(events[0]["object"]), RV(events[1]["object"]));
  // The deletion carries the object's last state at a version of its own.
  EXPECT_LT(RV(events[1]["object"]), RV(events[2]["object"]));
  EXPECT_EQ(events[2]["object"]["data"]["k"], "w");
}

TEST_F(WatchTest, WithoutVersionStartsWithTheCurrentObjects) {
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("x")).status, 201);
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("y")).status, 201);
  // A missing version and version 0 both ask for the present state first. Nothing is written once
  // the watch opens, so the two ADDED events can only stem from the stored objects.
  for (const char* rv : {"", "&resourceVersion=0"}) {
    SCOPED_TRACE(rv);
    auto w = Watch(rv);
    ASSERT_EQ(Summary(w->WaitForLines(2)), (std::vector<std::string>{"ADDED x", "ADDED y"}));
  }
}

TEST_F(WatchTest, ResumesFromAnOlderVersion) {
  // The version of "one" itself: a watch starts strictly after the version given, so the creation
  // of "one" is not repeated, while its later deletion is reported.
  std::string rv = client_->Post(kConfigMaps, ConfigMap("one")).json["metadata"]["resourceVersion"];
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("two")).status, 201);
  ASSERT_EQ(client_->Delete(kConfigMaps + "/one").status, 200);
  auto w = Watch("&resourceVersion=" + rv);
  EXPECT_EQ(Summary(w->WaitForLines(2)), (std::vector<std::string>{"ADDED two", "DELETED one"}));
}

TEST_F(WatchTest, TooOldVersionGetsExpiredError) {
  Options o;
  // Room for two events: after creating a, b, c and d, those of c and d remain and a watch from
  // version 1 has missed some.
  o.event_window = 2;
  Start(o);
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap(name)).status, 201);
  // Read before the watch opens, because the expected message is computed from it: with d created
  // at version N, the oldest version still accepted is N - 2, from which c and d can be replayed.
  uint64_t current = sim_->ResourceVersion();
  auto w = Watch("&resourceVersion=1");
  auto events = w->WaitForLines(1);
  ASSERT_EQ(events.size(), 1u);
  // The server ends the stream after the error instead of keeping it open for later events.
  EXPECT_TRUE(w->WaitForEnd());
  // The failure travels inside the stream, so the HTTP status stays 200 and the 410 is found in
  // the event's object.
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(events[0]["type"], "ERROR");
  EXPECT_EQ(events[0]["object"],
            Json({{"kind", "Status"},
                  {"apiVersion", "v1"},
                  {"metadata", Json::object()},
                  {"status", "Failure"},
                  {"message", "too old resource version: 1 (" + std::to_string(current - 2) + ")"},
                  {"reason", "Expired"},
                  {"code", 410}}));
}

// The window is judged per resource, as the API server's watch cache is: a
// watch resumes as long as no event of its own resource was lost, however
// many events of other resources left the window meanwhile.
TEST_F(WatchTest, ResumesUnlessItsOwnEventsLeftTheWindow) {
  Options o;
  o.event_window = 3;
  Start(o);
  // Four creations outnumber the window of three, so one call pushes out whatever came before it.
  // The prefix keeps the names of the two calls apart: a0 to a3, then b0 to b3.
  auto secrets = [&](const std::string& prefix) {
    for (int i = 0; i < 4; ++i) {
      Json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", prefix + std::to_string(i)}}}};
      ASSERT_EQ(client_->Post("/api/v1/namespaces/default/secrets", secret.dump()).status, 201);
    }
  };
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("first")).status, 201);
  // Taken after "first" was created. The secrets push that event out, but this watch does not need
  // it and so may still resume.
  const std::string quiet_since = ListRV();
  secrets("a");
  {
    auto w = Watch("&resourceVersion=" + quiet_since);
    ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("later")).status, 201);
    auto events = w->WaitForLines(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "ADDED");
    EXPECT_EQ(events[0]["object"]["metadata"]["name"], "later");
  }
  const std::string before_lost = ListRV();
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("lost")).status, 201);
  // Now an event the watch does need is pushed out: "lost" came after before_lost, so resuming
  // from there would skip it silently, and the watch must fail instead.
  secrets("b");
  auto w = Watch("&resourceVersion=" + before_lost);
  auto events = w->WaitForLines(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "ERROR");
  EXPECT_EQ(events[0]["object"]["code"], 410);
}

TEST_F(WatchTest, SelectionChangesBecomeAddsAndDeletes) {
  // %3D is the escaped "=", making the selector app=web.
  auto w = Watch("&labelSelector=app%3Dweb&resourceVersion=" + ListRV());
  // Created without labels, so outside the selection: the four writes of this test give three
  // events.
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("s")).status, 201);
  ASSERT_EQ(client_->Patch(kConfigMaps + "/s", R"({"metadata":{"labels":{"app":"web"}}})").status, 200);
  ASSERT_EQ(client_->Patch(kConfigMaps + "/s", R"({"data":{"k":"2"}})").status, 200);
  // The object still exists after this patch, but the watch has to report DELETED because it no
  // longer matches.
  HttpResult left = client_->Patch(kConfigMaps + "/s", R"({"metadata":{"labels":{"app":"db"}}})");
  ASSERT_EQ(left.status, 200);
  auto events = w->WaitForLines(3);
  ASSERT_EQ(Summary(events), (std::vector<std::string>{"ADDED s", "MODIFIED s", "DELETED s"}));
  // The object leaves as it was last selected, at the version of the change.
  EXPECT_EQ(events[2]["object"]["metadata"]["labels"]["app"], "web");
  EXPECT_EQ(events[2]["object"]["metadata"]["resourceVersion"], left.json["metadata"]["resourceVersion"]);
}

TEST_F(WatchTest, OneObjectAndLegacyPaths) {
  // One version, read before the creations, serves the three watches, so the result does not
  // depend on when each of them connects.
  std::string rv = ListRV();
  // The path names an object that does not exist yet, and the watch is asked for with 1 instead of
  // true.
  WatchReader single(sim_->port(), kConfigMaps + "/only?watch=1&timeoutSeconds=20&resourceVersion=" + rv);
  WatchReader legacy(sim_->port(), "/api/v1/watch/namespaces/default/configmaps?timeoutSeconds=20&resourceVersion=" + rv);
  WatchReader other_ns(sim_->port(), "/api/v1/namespaces/kube-system/configmaps?watch=true&timeoutSeconds=20&resourceVersion=" + rv);
  // Created before "only", so a single-object watch that failed to filter would show "other" as
  // its first event.
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("other")).status, 201);
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("only")).status, 201);
  ASSERT_EQ(client_->Post("/api/v1/namespaces/kube-system/configmaps", ConfigMap("sys")).status, 201);
  EXPECT_EQ(Summary(single.WaitForLines(1)), (std::vector<std::string>{"ADDED only"}));
  EXPECT_EQ(Summary(legacy.WaitForLines(2)), (std::vector<std::string>{"ADDED other", "ADDED only"}));
  EXPECT_EQ(Summary(other_ns.WaitForLines(1)), (std::vector<std::string>{"ADDED sys"}));
}

TEST_F(WatchTest, BookmarksCarryTheCurrentVersion) {
  Options o;
  // Short enough for a bookmark to arrive quickly on a stream without any changes.
  o.bookmark_interval = std::chrono::milliseconds(100);
  Start(o);
  std::string rv = ListRV();
  auto w = Watch("&allowWatchBookmarks=true&resourceVersion=" + rv);
  auto events = w->WaitForLines(1);
  ASSERT_FALSE(events.empty());
  // Nothing was written since the list, so the bookmark must repeat the version the watch started
  // from.
  EXPECT_EQ(events[0], Json::parse(R"({"type":"BOOKMARK","object":{"kind":"ConfigMap","apiVersion":"v1",
      "metadata":{"resourceVersion":")" + rv + R"("}}})"));
}

TEST_F(WatchTest, TableEventsForPeople) {
  std::string rv = ListRV();
  httplib::Client client("127.0.0.1", sim_->port());
  // Filled by the reader thread and read here after join(), so it needs no lock.
  std::string body;
  std::thread reader([&] {
    client.Get((kConfigMaps + "?watch=true&timeoutSeconds=2&resourceVersion=" + rv).c_str(),
               {{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"}},
               [&](const char* data, size_t len) {
                 // Returning false would cancel the request.
                 body.append(data, len);
                 return true;
               });
  });
  // Holds back the creation until the server has counted the watch request made on the other
  // thread.
  ASSERT_TRUE(testing::Eventually([&] { return sim_->control().RequestCount("watch", "configmaps") == 1; }));
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("t")).status, 201);
  // Get returns when the two second timeout ends the stream; from then on the body is complete.
  reader.join();
  // Events are separated by newlines, so the first one is the text up to the first newline.
  Json event = Json::parse(body.substr(0, body.find('\n')));
  EXPECT_EQ(event["type"], "ADDED");
  EXPECT_EQ(event["object"]["kind"], "Table");
  EXPECT_EQ(event["object"]["rows"][0]["cells"][0], "t");
  // The second cell counts the keys under data, and ConfigMap() writes one.
  EXPECT_EQ(event["object"]["rows"][0]["cells"][1], 1);
}

TEST_F(WatchTest, ServerSideTimeoutEndsTheStream) {
  WatchReader w(sim_->port(), kConfigMaps + "?watch=true&timeoutSeconds=1");
  // The wait allows far more than the one second asked for, so a slow machine does not fail the
  // test.
  EXPECT_TRUE(w.WaitForEnd(std::chrono::seconds(10)));
  EXPECT_EQ(w.status(), 200);
}

TEST_F(WatchTest, ClosingAllWatchesEndsTheStreams) {
  auto a = Watch("");
  auto b = Watch("&resourceVersion=" + ListRV());
  // Both streams must be open before they are closed below, or the closing would miss one.
  ASSERT_TRUE(testing::Eventually([&] { return a->status() == 200 && b->status() == 200; }));
  EXPECT_TRUE(sim_->control().UnwatchedResources().empty());
  sim_->CloseAllWatches();
  EXPECT_TRUE(a->WaitForEnd());
  EXPECT_TRUE(b->WaitForEnd());
  // The control interface names what was watched and is not any more.
  EXPECT_TRUE(testing::Eventually([&] {
    // Polled, since the clients may see the end of a stream before the server has finished its own
    // accounting. Two watches of the same resource and namespace give one entry.
    return sim_->control().UnwatchedResources() == std::vector<std::string>{"configmaps default"};
  }));
  // New watches are served as before.
  auto c = Watch("&resourceVersion=" + ListRV());
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("after")).status, 201);
  EXPECT_EQ(Summary(c->WaitForLines(1)), (std::vector<std::string>{"ADDED after"}));
  // The event received above proves that the new watch is being served, so this needs no polling;
  // watching again takes the entry off the list.
  EXPECT_TRUE(sim_->control().UnwatchedResources().empty());
}

TEST_F(WatchTest, OpenWatchesHoldUpNoOtherRequest) {
  // More open watches than a fixed pool of serving threads would hold; each
  // stays open far longer than the test.
  constexpr int kWatchers = 150;
  std::vector<std::unique_ptr<WatchReader>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.push_back(
        std::make_unique<WatchReader>(sim_->port(), kConfigMaps + "?watch=true&timeoutSeconds=600"));
  }
  // With no version given and no objects stored, the streams stay silent until the creation below,
  // which is therefore the first event of each.
  for (auto& w : watchers) ASSERT_TRUE(testing::Eventually([&] { return w->status() == 200; }));
  ASSERT_EQ(client_->Post(kConfigMaps, ConfigMap("seen-by-all")).status, 201);
  // An ordinary request has to be answered while the 150 streams are still open.
  EXPECT_EQ(client_->Get(kConfigMaps).status, 200);
  for (auto& w : watchers) {
    auto events = w->WaitForLines(1);
    ASSERT_EQ(Summary(events), std::vector<std::string>{"ADDED seen-by-all"});
  }
}

TEST_F(WatchTest, ManyWatchersAndWritersAtOnce) {
  constexpr int kWatchers = 24;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 15;
  // Read before the writers start, so each watcher is owed all 60 creations (4 writers times 15),
  // whenever it connects.
  std::string rv = ListRV();
  std::vector<std::unique_ptr<WatchReader>> watchers;
  for (int i = 0; i < kWatchers; ++i) watchers.push_back(Watch("&resourceVersion=" + rv));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the thread runs; the rest is shared by
    // reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      TestClient client(*sim_);
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto posted = client.Post(kConfigMaps, ConfigMap(name));
        // An ASSERT here would only leave the lambda, so failures are recorded and counted, and
        // the writer goes on.
        if (posted.status != 201) {
          ++failures;
          ADD_FAILURE() << "POST " << name << ": " << posted.status << " " << posted.body;
        }
        auto listed = client.Get(kConfigMaps);
        if (listed.status != 200) {
          ++failures;
          ADD_FAILURE() << "GET: " << listed.status << " " << listed.body.substr(0, 200);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& w : watchers) {
    auto events = w->WaitForLines(kWriters * kPerWriter);
    ASSERT_EQ(events.size(), static_cast<size_t>(kWriters * kPerWriter));
    uint64_t last = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e["type"], "ADDED");
      uint64_t v = RV(e["object"]);
      // Strictly rising versions rule out repeated and reordered events; together with the count
      // of 60, this shows each creation arrived once.
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

}  // namespace
}  // namespace kubesim
