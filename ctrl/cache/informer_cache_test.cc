// The per-namespace cache and the delegating client against kubesim.
#include "ctrl/cache/informer_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "ctrl/client/delegating_client.h"
#include "ctrl/test_support.h"
#include "kube/discovery/discovery_client.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using testing::ConfigMap;
using testing::Eventually;
using testing::kConfigMap;
using testing::Kubesim;
using testing::kNamespace;
using testing::kSecret;
using testing::Recorder;

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// List takes the list kind and derives ConfigMap from it; passing the plain kind is an error,
// which a test below checks.
const kube::GroupVersionKind kConfigMapList{"", "v1", "ConfigMapList"};

kube::ListOptions Opts(std::string ns, std::string labels, std::string fields = "", int64_t limit = 0) {
  kube::ListOptions o;
  o.namespace_ = std::move(ns);
  o.label_selector = std::move(labels);
  o.field_selector = std::move(fields);
  o.limit = limit;
  return o;
}

// Gives each test its own simulated server and a cache limited to ns-a. The cache is not started
// in SetUp, so a test can first create objects, add indexes or check what happens before the
// start.
class InformerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.CreateNamespace("ns-a");
    env_.CreateNamespace("ns-b");
    auto discovery = kube::DiscoveryClient::New(env_.config());
    ASSERT_TRUE(discovery.ok());
    auto mapper = kube::DiscoveryRESTMapper::New(*discovery);
    ASSERT_TRUE(mapper.ok()) << mapper.error().message();
    CacheOptions o;
    o.mapper = *mapper;
    o.namespace_ = "ns-a";
    // Short retry delays let an informer recover from a failed request well within the time a test
    // waits.
    o.backoff.initial = 20ms;
    o.backoff.max = 200ms;
    auto cache = InformerCache::New(Connection{env_.config(), env_.client(), env_.client()}, o);
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    cache_ = *cache;
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  // Starts the cache with informers for `kinds` and waits until they synced
  // (so the cache counts as started).
  void StartCache(std::vector<kube::GroupVersionKind> kinds = {kConfigMap}) {
    // Registered before the thread starts, because WaitForCacheSync looks only at informers that
    // exist when it is called.
    for (const auto& k : kinds) ASSERT_TRUE(cache_->GetInformerForKind(ctx_, k).ok());
    // Start blocks until the context is cancelled, so it needs its own thread. The lambda copies
    // the cache pointer and the context, and a false error means success.
    thread_ = std::thread([c = cache_, ctx = ctx_] { EXPECT_FALSE(c->Start(ctx)); });
    // Without kinds there is nothing to wait for, so the function may return before the thread has
    // reached Start; a test that passes an empty list must allow for that.
    if (!kinds.empty()) {
      ASSERT_TRUE(cache_->WaitForCacheSync(ctx_));
    }
  }

  void TearDown() override {
    // The order matters: Start returns only after the cancel, so joining first would hang, and the
    // server is reset last, when no informer thread uses it any more.
    cancel_();
    // A test that never called StartCache has no thread to join.
    if (thread_.joinable()) thread_.join();
    cache_.reset();
    env_.Reset();
  }

  kube::Result<kube::ObjectList> List(const kube::ListOptions& o, kube::GroupVersionKind gvk = kConfigMapList) {
    kube::ObjectList l;
    l.gvk = gvk;
    kube::Error err = cache_->List(ctx_, l, o);
    if (err) return err;
    return l;
  }

  static std::vector<std::string> Names(const kube::ObjectList& l) {
    std::vector<std::string> out;
    for (const auto& o : l.items) out.push_back(kube::ObjectKey(o));
    return out;
  }

  Kubesim env_;
  std::shared_ptr<Cache> cache_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

// StartCache is not called, so both reads are refused at once instead of waiting for a sync.
TEST_F(InformerCacheTest, ReadsBeforeStartFail) {
  kube::Object obj;
  obj.SetGroupVersionKind(kConfigMap);
  kube::Error err = cache_->Get(ctx_, {"ns-a", "x"}, obj);
  EXPECT_EQ(err.message(), "the cache is not started, can not read objects");
  EXPECT_TRUE(err.Is(ErrCacheNotStarted()));
  EXPECT_EQ(List({}).error().message(), "the cache is not started, can not read objects");
}

// Both config maps exist on the server, but the informer watches ns-a only, so ns-b/y is reported
// as not found. Namespaces are cluster-scoped: their store key is the bare name, which is why the
// namespace in the key makes no difference.
TEST_F(InformerCacheTest, ServesNamespacedKindsOfItsNamespaceAndClusterScopedKindsEverywhere) {
  env_.Create(ConfigMap("ns-a", "x", {{"app", "web"}}));
  env_.Create(ConfigMap("ns-b", "y"));
  StartCache({kConfigMap, kNamespace});

  const struct {
    const char* name;
    kube::GroupVersionKind gvk;
    NamespacedName key;
    std::string want_error;  // "" when found
  } cases[] = {
      {"own namespace", kConfigMap, {"ns-a", "x"}, ""},
      {"other namespace", kConfigMap, {"ns-b", "y"}, "configmaps \"y\" not found"},
      {"no namespace for a namespaced kind", kConfigMap, {"", "x"}, "configmaps \"x\" not found"},
      {"missing", kConfigMap, {"ns-a", "nope"}, "configmaps \"nope\" not found"},
      {"cluster-scoped", kNamespace, {"", "ns-b"}, ""},
      {"cluster-scoped ignores the namespace", kNamespace, {"ns-a", "ns-b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Object obj;
    obj.SetGroupVersionKind(c.gvk);
    kube::Error err = cache_->Get(ctx_, c.key, obj);
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(obj.GetName(), c.key.name);
      EXPECT_EQ(obj.GetGroupVersionKind(), c.gvk);
    } else {
      EXPECT_EQ(err.message(), c.want_error);
      EXPECT_TRUE(kube::IsNotFound(err));
    }
  }

  // The request names no namespace, yet only ns-a/x comes back, since the store never held the
  // other object.
  auto all = List({});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"ns-a/x"}));
  EXPECT_FALSE(all->resource_version.empty());
  auto namespaces = List({}, {"", "v1", "NamespaceList"});
  ASSERT_TRUE(namespaces.ok());
  std::vector<std::string> ns_names = Names(*namespaces);
  // Looks for single names instead of comparing the whole list, because the server also has
  // namespaces this test did not create.
  EXPECT_NE(std::find(ns_names.begin(), ns_names.end(), "ns-b"), ns_names.end());
  EXPECT_NE(std::find(ns_names.begin(), ns_names.end(), "default"), ns_names.end());
}

TEST_F(InformerCacheTest, ListsBySelectorsIndexesAndLimit) {
  for (const auto& [name, app, owner] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "web", "alice"}, {"b", "web", "bob"}, {"c", "db", "alice"}, {"d", "", "carol"}}) {
    // An empty app means no label at all, not a label with an empty value, so that d can match
    // "!app".
    kube::Object cm = ConfigMap("ns-a", name, app.empty() ? kube::StringMap{} : kube::StringMap{{"app", app}});
    cm.json()["data"]["owner"] = owner;
    env_.Create(cm);
  }
  kube::Object probe;
  probe.SetGroupVersionKind(kConfigMap);
  // Registers the index before the start. It makes data.owner selectable through the index;
  // metadata.name gets none, so the cases below cover both the indexed path and the test on
  // decoded objects.
  ASSERT_FALSE(cache_->IndexField(ctx_, probe, "data.owner", [](const kube::Object& o) {
    return std::vector<std::string>{o.json()["data"].value("owner", "")};
  }));
  StartCache();

  const struct {
    const char* name;
    kube::ListOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {"everything", {}, {"ns-a/a", "ns-a/b", "ns-a/c", "ns-a/d"}},
      {"label", Opts("", "app=web"), {"ns-a/a", "ns-a/b"}},
      {"label set", Opts("", "app in (web,db),app!=web"), {"ns-a/c"}},
      {"no label", Opts("", "!app"), {"ns-a/d"}},
      {"indexed field", Opts("", "", "data.owner=alice"), {"ns-a/a", "ns-a/c"}},
      {"indexed field in the namespace", Opts("ns-a", "", "data.owner=alice"), {"ns-a/a", "ns-a/c"}},
      {"indexed field and label", Opts("", "app=db", "data.owner=alice"), {"ns-a/c"}},
      {"plain field", Opts("", "", "metadata.name=b"), {"ns-a/b"}},
      {"plain field, not equal", Opts("", "", "metadata.name!=b"), {"ns-a/a", "ns-a/c", "ns-a/d"}},
      {"other namespace", Opts("ns-b", ""), {}},
      {"limit", Opts("", "", "", 2), {"ns-a/a", "ns-a/b"}},
  };
  // In the label set case, "app in (web,db)" keeps a, b and c, and "app!=web" then leaves c. With
  // the indexed field and label, the index gives a and c for alice and "app=db" leaves c. The
  // order is compared too, so the wanted names follow the order of the store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = List(c.options);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(Names(*l), c.want);

    // ListEach hands over the same objects, one at a time, in the same order.
    kube::ObjectList each_list;
    each_list.gvk = kConfigMapList;
    std::vector<std::string> handed;
    ASSERT_FALSE(cache_->ListEach(ctx_, each_list, c.options, [&](kube::Object& o) {
      EXPECT_EQ(o.GetKind(), "ConfigMap");
      handed.push_back(kube::ObjectKey(o));
      return kube::Error();
    }));
    EXPECT_EQ(handed, c.want);
    // The objects went to the callback, so the list itself carries only the resource version,
    // which matches the earlier List because nothing changed in between.
    EXPECT_TRUE(each_list.items.empty());
    EXPECT_EQ(each_list.resource_version, l->resource_version);
  }

  // An error from the callback ends the listing and is returned.
  kube::ObjectList l;
  l.gvk = kConfigMapList;
  int calls = 0;
  kube::Error stop = kube::Error::New("enough");
  // Four objects match, but the callback fails on the second, so the count stays at 2 and the same
  // error comes back.
  EXPECT_EQ(cache_->ListEach(ctx_, l, {}, [&](kube::Object&) { return ++calls == 2 ? stop : kube::Error(); }), stop);
  EXPECT_EQ(calls, 2);

  // The selector is parsed before the informer is consulted, so the parser's message is returned
  // unchanged.
  EXPECT_EQ(List(Opts("", "app in")).error().message(),
            "unable to parse requirement: found '' expected: '('");
  EXPECT_EQ(List({}, kConfigMap).error().message(),
            "non-list type v1, Kind=ConfigMap (kind \"ConfigMap\") passed as output");
}

TEST_F(InformerCacheTest, InformersComeOnFirstUseAndStartWithTheCache) {
  env_.Create(ConfigMap("ns-a", "x"));
  auto informer = cache_->GetInformerForKind(ctx_, kConfigMap);
  ASSERT_TRUE(informer.ok());
  auto again = cache_->GetInformer(ctx_, ConfigMap("ns-a", "whatever"));
  ASSERT_TRUE(again.ok());
  // Compares pointers: asking by kind and asking by an example object must lead to the same
  // informer, as a second one would watch the kind twice.
  EXPECT_EQ(informer->get(), again->get()) << "one informer per kind";
  auto recorder = std::make_shared<Recorder>();
  (*informer)->AddEventHandler(recorder);
  EXPECT_FALSE((*informer)->HasSynced());

  StartCache();
  EXPECT_TRUE((*informer)->HasSynced());
  // Handlers run on the dispatcher's thread, so the event may arrive after HasSynced turns true
  // and has to be waited for.
  ASSERT_TRUE(recorder->WaitFor("add ns-a/x initial"));

  // A kind first read after the start gets an informer that starts at once.
  kube::Object secret;
  secret.SetGroupVersionKind(kSecret);
  secret.SetNamespace("ns-a");
  secret.SetName("s");
  secret.json()["stringData"] = {{"k", "v"}};
  env_.Create(secret);
  kube::Object got;
  got.SetGroupVersionKind(kSecret);
  // No polling is needed: the secret exists before this read creates the informer, and Get waits
  // for the first list, which contains it.
  ASSERT_FALSE(cache_->Get(ctx_, {"ns-a", "s"}, got));
  EXPECT_EQ(got.GetName(), "s");

  // The mapper does not know this kind, and its error reaches the caller as it is.
  auto unknown = cache_->GetInformerForKind(ctx_, {"example.com", "v1", "Widget"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no matches for kind \"Widget\" in version \"example.com/v1\"");
  EXPECT_EQ(cache_->GetInformer(ctx_, kube::Object()).error().message(), "Object 'Kind' is missing in '{}'");
  // The second call returns at once instead of blocking, although the context is still live.
  EXPECT_EQ(cache_->Start(ctx_).message(), "Informer already started");
}

TEST_F(InformerCacheTest, ReadsWaitAtMostUntilTheContextEnds) {
  // Failing list requests keep the ConfigMap informer from syncing, so a read can end only through
  // its context.
  env_.sim().control().FailNext({"list", "configmaps", "", ""}, 100000, 500);
  // Passing kConfigMap here would make StartCache wait for a sync that does not come.
  StartCache({});
  kube::Error err;
  // The cache may not have started yet, so the read is repeated until the error is no longer the
  // one for an unstarted cache. Each attempt gets a fresh deadline of 100 ms.
  ASSERT_TRUE(Eventually([&] {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 100ms);
    kube::Object obj;
    obj.SetGroupVersionKind(kConfigMap);
    err = cache_->Get(ctx, {"ns-a", "x"}, obj);
    return !err.Is(ErrCacheNotStarted());
  }));
  EXPECT_EQ(err.message(), "failed waiting for ConfigMap Informer to sync: context deadline exceeded");
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 100ms);
  // The Get above created the ConfigMap informer, so there is now one to wait for; with an empty
  // cache this would return true.
  EXPECT_FALSE(cache_->WaitForCacheSync(ctx));
}

TEST_F(InformerCacheTest, DelegatingClientReadsFromTheCacheAndWritesToTheServer) {
  StartCache();
  DelegatingClient client(cache_, env_.client(), ctx_);
  kube::Object cm = ConfigMap("ns-a", "written");
  ASSERT_FALSE(client.Create(ctx, cm));
  EXPECT_FALSE(cm.GetUID().empty());
  // The write goes to the server and reaches the cache only through the watch, so the first read
  // may still miss it.
  ASSERT_TRUE(Eventually([&] { return client.Get(ctx, kConfigMap, "ns-a", "written").ok(); }));
  auto l = client.List(ctx, kConfigMap, {});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"ns-a/written"}));
  EXPECT_EQ(l->gvk, kConfigMapList);

  // Counts the requests so far, so that the ten reads below can be shown to add none.
  const int gets_before = static_cast<int>(env_.sim().control().RequestCount("get", "configmaps"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.Get(ctx, kConfigMap, "ns-a", "written").ok());
  EXPECT_EQ(env_.sim().control().RequestCount("get", "configmaps"), gets_before) << "reads never reach the server";

  cm.json()["data"]["k"] = "changed";
  ASSERT_FALSE(client.Update(ctx, cm));
  ASSERT_FALSE(client.Patch(ctx, cm, {{"data", {{"k2", "v2"}}}}));
  // The patch was made after the update, so polling for k2 waits for the later of the two writes.
  ASSERT_TRUE(Eventually([&] {
    auto got = client.Get(ctx, kConfigMap, "ns-a", "written");
    return got.ok() && got->json()["data"].value("k2", "") == "v2";
  }));
  ASSERT_FALSE(client.Delete(ctx, kConfigMap, "ns-a", "written"));
  // A deleted object stays readable from the cache until the watch reports the deletion.
  ASSERT_TRUE(Eventually([&] { return kube::IsNotFound(client.Get(ctx, kConfigMap, "ns-a", "written").error()); }));
}

}  // namespace
}  // namespace ctrl
