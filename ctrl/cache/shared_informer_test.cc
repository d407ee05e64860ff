// The informer against kubesim: list and watch, handlers, paging, resuming
// after closed watches and restarts, relisting after 410, back-off under
// server errors; and, with an in-memory lister, the cached copies' form.
#include "ctrl/cache/shared_informer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "ctrl/test_support.h"
#include "kube/client/testing/fake_client.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using testing::ConfigMap;
using kube::testing::FakeClient;
using Verb = FakeClient::Verb;
using testing::Eventually;
using testing::Kubesim;
using testing::kConfigMap;
using testing::kConfigMaps;
using testing::Recorder;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// With jitter at zero each wait is predictable and, by the first step, never shorter than 20 ms.
// ExpectRetriedWithBackoff divides by that same 20, so the two numbers must change together. The
// 200 ms cap keeps an informer from waiting long once the server answers again.
BackoffOptions FastBackoff() {
  BackoffOptions b;
  b.initial = 20ms;
  b.max = 200ms;
  b.jitter = 0;
  return b;
}

class InformerTest : public ::testing::Test {
 protected:
  // Gives each test a server with default options. A test that needs other options, or several
  // servers in turn, calls TearDown and then StartServer itself.
  void SetUp() override { StartServer({}); }

  // The informer gets counting_ as both lister and watcher, while the tests make their own calls
  // through env_->client(). That keeps the tests' reads and writes out of the counts they assert
  // on.
  void StartServer(kubesim::Options options) {
    env_ = std::make_unique<Kubesim>(std::move(options));
    env_->CreateNamespace("other");
    counting_ = std::make_shared<FakeClient>(env_->client(), env_->client());
  }

  // Returns without waiting for the first list, so a test can start against a failing server; call
  // Sync when the store must be filled. The handler is added before the thread starts, so
  // recorder_ sees the informer's events from the first one on.
  void RunInformer(std::string ns = "default", std::chrono::milliseconds resync = 0ms) {
    InformerOptions o;
    o.gvk = kConfigMap;
    o.namespace_ = std::move(ns);
    o.backoff = FastBackoff();
    o.resync = resync;
    informer_ = std::make_shared<SharedIndexInformer>(counting_, counting_, o);
    informer_->AddEventHandler(recorder_);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // The lambda holds its own copies of the pointer and the context, so Run does not depend on
    // fixture members that another thread may reset.
    thread_ = std::thread([i = informer_, c = ctx_] { i->Run(c); });
  }

  // Waits until `attempts` reaches 2 while the server keeps failing, and
  // checks that they were spaced out: with FastBackoff every wait lasts at
  // least 20 ms, so a loop retrying at once shows far more attempts than the
  // time taken allows. (Bounded by the time it took, however slow the
  // machine, rather than counted over a fixed time.)
  void ExpectRetriedWithBackoff(const std::function<int()>& attempts) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return attempts() >= 2; }));
    // The count is read before the clock, so a delay between the two can only loosen the bound. If
    // 45 ms have passed, 45 / 20 gives 2 and up to 4 attempts are accepted; the constant 2 covers
    // attempts that no measured wait preceded.
    const int seen = attempts();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(seen, 2 + took.count() / 20) << "no busy loop: " << seen << " attempts in " << took.count() << " ms";
  }

  // A failed ASSERT in a helper leaves only the helper, so the calling test runs on after a
  // time-out here.
  void Sync() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
    ASSERT_TRUE(informer_->WaitForSync(ctx));
  }

  // Run blocks until its context is done, so the cancel has to come before the join, and the
  // informer is released only after its thread has ended. Tests also call this in mid-body, and
  // gtest calls it again at the end; the checks on cancel_ and thread_ let it run when no informer
  // was started.
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    counting_.reset();
    informer_.reset();
    env_->Reset();
  }

  void Create(const std::string& name, kube::StringMap labels = {}) {
    env_->Create(ConfigMap("default", name, std::move(labels)));
  }
  // Changes the object in the server's state directly (works while it does
  // not serve).
  void CreateDirect(const std::string& name) {
    auto r = env_->sim().Create(kConfigMaps, ConfigMap("default", name).json());
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::unique_ptr<Kubesim> env_;
  std::shared_ptr<FakeClient> counting_;  // counts the lists and watches
  std::shared_ptr<SharedIndexInformer> informer_;
  // Has to exist before RunInformer registers it. A test that starts a further informer replaces
  // it, because lines left from the earlier one could satisfy a WaitFor.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Context ctx_;
  CancelFunc cancel_;
  // Must be joined before it is assigned again or destroyed; otherwise std::thread ends the
  // process.
  std::thread thread_;
};

TEST_F(InformerTest, ListsThenWatchesAndTellsHandlers) {
  Create("a", {{"app", "web"}});
  Create("b");
  env_->Create(ConfigMap("other", "elsewhere"));
  RunInformer();
  Sync();
  // Handlers run on the dispatcher's thread, so a synced store does not prove that the recorder
  // was called yet. The wait is for the object expected last.
  ASSERT_TRUE(recorder_->WaitFor("add default/b initial"));
  EXPECT_EQ(recorder_->Lines(), (std::vector<std::string>{"add default/a initial", "add default/b initial"}));

  ASSERT_TRUE(Eventually([&] { return counting_->Count(Verb::kWatch) >= 1; }));
  kube::WatchOptions wo = counting_->LastWatch();
  EXPECT_TRUE(wo.allow_bookmarks);
  // The bounds follow from the default min_watch_timeout of 300 s: drawn from 300 up to, but not
  // including, 600.
  EXPECT_GE(wo.timeout_seconds, 300);
  EXPECT_LT(wo.timeout_seconds, 600);
  EXPECT_EQ(wo.namespace_, "default");

  auto a = env_->client()->Get(ctx, kConfigMap, "default", "a");
  ASSERT_TRUE(a.ok());
  // Saved before the update, because afterwards the object is expected to carry the new version,
  // which forms the right side of the awaited line.
  const std::string rv1 = a->GetResourceVersion();
  a->json()["data"]["k"] = "changed";
  // A kube::Error tests true when it holds an error, so ASSERT_FALSE demands success here and in
  // the calls like it.
  ASSERT_FALSE(env_->client()->Update(ctx, *a));
  ASSERT_TRUE(recorder_->WaitFor("update default/a " + rv1 + "->" + a->GetResourceVersion()));

  auto b = env_->client()->Get(ctx, kConfigMap, "default", "b");
  ASSERT_FALSE(env_->client()->Delete(ctx, kConfigMap, "default", "b"));
  ASSERT_TRUE(recorder_->WaitFor("delete default/b"));
  Create("c");
  ASSERT_TRUE(recorder_->WaitFor("add default/c"));
  // The five are two initial adds, one update, one delete and the add of c.
  EXPECT_EQ(recorder_->Size(), 5u) << "nothing from the other namespace";

  // The delete carries the final state; updates the new object.
  std::vector<kube::Object> objects = recorder_->Objects();
  // Objects are in event order: 0 and 1 are the initial adds, 2 the update, 3 the delete.
  EXPECT_EQ(objects[2].json()["data"]["k"], "changed");
  EXPECT_EQ(objects[3].GetName(), "b");
  EXPECT_EQ(objects[3].json()["data"]["k"], "v");

  const Store& store = informer_->GetStore();
  EXPECT_EQ(store.ListKeys(), (std::vector<std::string>{"default/a", "default/c"}));
  auto cached = store.Get("default/a")->Decode();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->json()["data"]["k"], "changed");
  EXPECT_EQ(cached->GetKind(), "ConfigMap");
  // Still one list, so the update, the delete and the last add all arrived through the watch.
  EXPECT_EQ(counting_->Count(Verb::kList), 1);
}

TEST_F(InformerTest, ListsInPagesOf500) {
  for (int i = 0; i < 1100; ++i) CreateDirect("cm-" + std::to_string(i));
  RunInformer();
  Sync();
  EXPECT_EQ(informer_->GetStore().Size(), 1100u);
  // 1100 objects at 500 a page make pages of 500, 500 and 100, hence three list calls.
  EXPECT_EQ(counting_->Count(Verb::kList), 3);
  EXPECT_EQ(env_->sim().control().RequestCount("list", "configmaps"), 3);
  ASSERT_TRUE(Eventually([&] { return counting_->Count(Verb::kWatch) == 1; }));
  EXPECT_EQ(counting_->LastWatch().resource_version, informer_->LastSyncResourceVersion());
}

TEST_F(InformerTest, ResumesWhenTheServerClosesItsWatches) {
  Create("a");
  RunInformer();
  Sync();
  ASSERT_TRUE(Eventually([&] { return counting_->Count(Verb::kWatch) == 1; }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The object may be created while no watch is open. Only a new watch that starts from the last
    // version seen delivers it without another list.
    env_->sim().CloseAllWatches();
    const std::string name = "after-close-" + std::to_string(round);
    Create(name);
    ASSERT_TRUE(recorder_->WaitFor("add default/" + name));
  }
  EXPECT_EQ(counting_->Count(Verb::kList), 1) << "resumed from the last resourceVersion, not listed again";
  EXPECT_GE(counting_->Count(Verb::kWatch), 2);
}

TEST_F(InformerTest, SeesChangesMadeWhileTheServerWasDown) {
  Create("a");
  Create("b");
  RunInformer();
  Sync();
  ASSERT_TRUE(Eventually([&] { return counting_->Count(Verb::kWatch) == 1; }));

  // Stops the serving only; the state behind it can still be changed through sim(), which the next
  // steps use.
  env_->Stop();
  CreateDirect("while-down");
  ASSERT_FALSE(env_->sim().Delete(kConfigMaps, "default", "b"));
  // The informer retries with back-off while nobody answers.
  ExpectRetriedWithBackoff([&] { return counting_->Count(Verb::kWatch) - 1; });
  ASSERT_FALSE(env_->sim().Start());

  ASSERT_TRUE(recorder_->WaitFor("add default/while-down"));
  ASSERT_TRUE(recorder_->WaitFor("delete default/b"));
  // One list in total: the changes made during the outage were replayed to the resumed watch.
  EXPECT_EQ(counting_->Count(Verb::kList), 1);

  // And through a restart that keeps the port and the state.
  ASSERT_FALSE(env_->Restart());
  Create("after-restart");
  ASSERT_TRUE(recorder_->WaitFor("add default/after-restart"));
  EXPECT_EQ(informer_->GetStore().ListKeys(),
            (std::vector<std::string>{"default/a", "default/after-restart", "default/while-down"}));
}

TEST_F(InformerTest, ListsAgainAfter410) {
  // SetUp has already started a server with the default window, so it is taken down and replaced
  // by one with a smaller window.
  TearDown();
  kubesim::Options o;
  o.event_window = 5;
  StartServer(o);
  Create("a");
  Create("b");
  RunInformer();
  Sync();
  ASSERT_TRUE(Eventually([&] { return counting_->Count(Verb::kWatch) == 1; }));

  env_->Stop();
  ASSERT_FALSE(env_->sim().Delete(kConfigMaps, "default", "b"));
  // With the delete this makes 11 events against a window of 5. The version the informer would
  // resume from has dropped out, and so has the delete, which is the oldest of them.
  for (int i = 0; i < 10; ++i) CreateDirect("new-" + std::to_string(i));
  ASSERT_FALSE(env_->sim().Start());

  ASSERT_TRUE(recorder_->WaitFor("delete default/b unknown"))
      << "the delete happened beyond the server's window: its final state is unknown";
  ASSERT_TRUE(recorder_->WaitFor("add default/new-9"));
  EXPECT_EQ(counting_->Count(Verb::kList), 2);
  // Object a and the ten new ones; b is gone.
  EXPECT_EQ(informer_->GetStore().Size(), 11u);
  EXPECT_FALSE(recorder_->Has("update default/a")) << "unchanged objects raise no event on a relist";
}

TEST_F(InformerTest, BacksOffWhileTheServerFails) {
  const struct {
    const char* verb;
    int code;
  } cases[] = {{"list", 500}, {"list", 503}, {"list", 429}, {"watch", 500}, {"watch", 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.verb << " " << c.code);
    TearDown();
    recorder_ = std::make_shared<Recorder>();
    StartServer({});
    Create("a");
    const bool failing_list = std::string(c.verb) == "list";
    // Set before the informer starts, so that its very first list fails. The large count keeps the
    // fault in force until ClearFaults.
    if (failing_list) env_->sim().control().FailNext({"list", "configmaps", "", ""}, 100000, c.code);
    RunInformer();
    if (!failing_list) {
      Sync();
      ASSERT_TRUE(Eventually([&] { return counting_->Count(Verb::kWatch) == 1; }));
      // The fault is set before the watches are closed. In the other order the informer could open
      // a good watch in between and never meet the fault.
      env_->sim().control().FailNext({"watch", "configmaps", "", ""}, 100000, c.code);
      env_->sim().CloseAllWatches();
    }
    // The watch opened before the fault was no retry, so it is subtracted.
    ExpectRetriedWithBackoff([&] { return failing_list ? counting_->Count(Verb::kList) : counting_->Count(Verb::kWatch) - 1; });
    // A failing list leaves the informer unsynced, whereas a failing watch does not undo a sync
    // already reached.
    EXPECT_EQ(informer_->HasSynced(), !failing_list);

    // Created before the server recovers, so that a failing list's retry
    // finds it whenever that retry comes.
    Create("after");
    env_->sim().control().ClearFaults();
    // When the list was failing, the object arrives with the first list that succeeds and is
    // marked initial; otherwise the resumed watch brings it as a plain add.
    ASSERT_TRUE(recorder_->WaitFor(failing_list ? "add default/after initial" : "add default/after"));
  }
}

TEST_F(InformerTest, AHandlerAddedLateSeesTheStoreFirst) {
  Create("a");
  Create("b");
  RunInformer();
  Sync();
  auto late = std::make_shared<Recorder>();
  informer_->AddEventHandler(late);
  ASSERT_TRUE(late->WaitFor("add default/b initial"));
  Create("c");
  ASSERT_TRUE(late->WaitFor("add default/c"));
  // Comparing the whole sequence also rules out an object delivered twice, both from the store and
  // as an event.
  EXPECT_EQ(late->Lines(),
            (std::vector<std::string>{"add default/a initial", "add default/b initial", "add default/c"}));
}

TEST_F(InformerTest, ResyncRepeatsEveryObjectAsAnUpdate) {
  Create("a");
  RunInformer("default", 0ms);
  Sync();
  auto periodic = std::make_shared<Recorder>();
  informer_->AddEventHandlerWithResyncPeriod(periodic, 1s);
  const std::string rv(informer_->GetStore().Get("default/a")->ResourceVersion());
  ASSERT_TRUE(periodic->WaitFor("update default/a " + rv + "->" + rv));
  // Checked after the other handler's resync has arrived, so a period wrongly shared by both would
  // have had time to show.
  EXPECT_FALSE(recorder_->Has("update default/a " + rv + "->" + rv)) << "a handler without resync is not resynced";
}

// The name and version are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes.
kube::Object WithManagedFields(const std::string& name, const std::string& rv) {
  auto o = kube::Object::Parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
                               R"(","namespace":"default","resourceVersion":")" + rv +
                               R"(","managedFields":[{"manager":"kubectl","operation":"Apply"}]},"data":{"k":"v"}})");
  EXPECT_TRUE(o.ok());
  return *o;
}

TEST(InformerCopiesTest, CachedCopiesDropManagedFieldsOrTakeTheGivenTransform) {
  const struct {
    const char* name;
    TransformFunc transform;
    std::string want;
  } cases[] = {
      {"default", nullptr,
       R"({"apiVersion":"v1","data":{"k":"v"},"kind":"ConfigMap","metadata":{"name":"a","namespace":"default","resourceVersion":"1"}})"},
      {"custom", [](kube::Object& o) { o.json().erase("data"); },
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"managedFields":[{"manager":"kubectl","operation":"Apply"}],"name":"a","namespace":"default","resourceVersion":"1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One list answer, then a watch that delivers the events pushed to it.
    auto fake = std::make_shared<FakeClient>();
    // The list's version, 10, lies above the object's own, 1; the later pushes continue with 11
    // and 12.
    fake->SetListResourceVersion("10");
    fake->Put(WithManagedFields("a", "1"));
    InformerOptions o;
    o.gvk = kConfigMap;
    o.transform = c.transform;
    auto informer = std::make_shared<SharedIndexInformer>(fake, fake, o);
    auto recorder = std::make_shared<Recorder>();
    informer->AddEventHandler(recorder);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { informer->Run(ctx); });
    ASSERT_TRUE(informer->WaitForSync(ctx));
    // Compares the exact text, so the keys in the wanted strings must stand in sorted order.
    EXPECT_EQ(*informer->GetStore().Get("default/a")->JSON(), c.want);

    // Watched objects take the same road.
    fake->Push({kube::WatchEventType::kAdded, WithManagedFields("b", "11")});
    ASSERT_TRUE(recorder->WaitFor("add default/b"));
    // Fails only if the field survives under the default transform; the custom one replaces that
    // default and so keeps managedFields.
    EXPECT_FALSE(recorder->Objects().back().json()["metadata"].contains("managedFields") && !c.transform);
    EXPECT_EQ(informer->LastSyncResourceVersion(), "11");
    // A bookmark moves the resume point from 11 to 12 although no object changed.
    fake->Push({kube::WatchEventType::kBookmark, WithManagedFields("", "12")});
    ASSERT_TRUE(Eventually([&] { return informer->LastSyncResourceVersion() == "12"; }));
    // Run returns only once its context is done, so joining first would hang.
    cancel();
    t.join();
  }
}

}  // namespace
}  // namespace ctrl
