// The multi-namespace cache's routing, merging and fan-out, over recording
// per-namespace caches and a fixed REST mapping.
#include "warden/cache/multi_namespace_cache.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/log.h"
#include "kube/discovery/testing/static_rest_mapper.h"
#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "kube/log/testing/capture_sink.h"

namespace warden::cache {
namespace {

// The namespaced kind of these tests, with kNamespace as the cluster-scoped one. Mapper registers
// the two that way, and the routing expectations rest on that difference.
const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

kube::ListOptions InNamespace(const std::string& ns) {
  kube::ListOptions o;
  o.namespace_ = ns;
  return o;
}

kube::ListOptions WithLimit(int64_t limit) {
  kube::ListOptions o;
  o.limit = limit;
  return o;
}
// List kinds are deliberately absent from Mapper: the cache has to get from ConfigMapList to the
// item kind ConfigMap by itself before it asks for the scope.
const kube::GroupVersionKind kConfigMapList{"", "v1", "ConfigMapList"};
const kube::GroupVersionKind kNamespace{"", "v1", "Namespace"};
const kube::GroupVersionKind kNamespaceList{"", "v1", "NamespaceList"};

kube::Object Obj(const kube::GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  kube::Object o;
  o.SetGroupVersionKind(gvk);
  // An empty namespace is left unset, so the object looks as a cluster-scoped one does.
  if (!ns.empty()) o.SetNamespace(ns);
  o.SetName(name);
  return o;
}

// An informer that stores what it is given in public fields. Tests flip fail_indexers and synced
// to steer its answers, and read the vectors to see what reached it.
class FakeInformer : public ctrl::Informer {
 public:
  void AddEventHandler(std::shared_ptr<ctrl::ResourceEventHandler> h) override { handlers.push_back(h); }
  void AddEventHandlerWithResyncPeriod(std::shared_ptr<ctrl::ResourceEventHandler> h,
                                       std::chrono::milliseconds period) override {
    // Both ways of adding a handler fill handlers, while periods grows only here. After one call
    // of each kind there are two handlers and one period.
    handlers.push_back(h);
    periods.push_back(period);
  }
  kube::Error AddIndexers(const ctrl::Indexers& indexers) override {
    // The failure comes before anything is recorded, so a refused call leaves indexer_names as it
    // was.
    if (fail_indexers) return kube::Error::New("indexer conflict");
    for (const auto& [name, fn] : indexers) indexer_names.push_back(name);
    return {};
  }
  bool HasSynced() const override { return synced; }

  std::vector<std::shared_ptr<ctrl::ResourceEventHandler>> handlers;
  std::vector<std::chrono::milliseconds> periods;
  std::vector<std::string> indexer_names;
  bool fail_indexers = false;
  bool synced = true;
};

// A per-namespace cache that records the calls it gets and answers as told.
class FakeCache : public ctrl::Cache {
 public:
  explicit FakeCache(std::string ns) : ns(std::move(ns)) {}

  kube::Result<std::shared_ptr<ctrl::Informer>> GetInformer(const ctrl::Context&, const kube::Object& obj) override {
    // The two informer calls are recorded under different names, so a test can tell by which one
    // the multi-namespace cache asked.
    calls.push_back("GetInformer " + obj.GetKind());
    // The same informer is handed out on each call. A test can therefore look at fake->informer to
    // see what was added through the merged informer.
    return std::shared_ptr<ctrl::Informer>(informer);
  }
  kube::Result<std::shared_ptr<ctrl::Informer>> GetInformerForKind(const ctrl::Context&,
                                                                   const kube::GroupVersionKind& gvk) override {
    calls.push_back("GetInformerForKind " + gvk.kind);
    if (informer_error) return informer_error;
    return std::shared_ptr<ctrl::Informer>(informer);
  }
  // Stands in for a cache that runs until it is told to stop. With start_error set it returns
  // early and stopped stays false, so stopped means a run that ended through its context.
  kube::Error Start(const ctrl::Context& ctx) override {
    started.store(true);
    if (start_error) return start_error;
    // Blocks until the context is cancelled. A caller that ran this on its own thread would not
    // return, which is what the Start tests rely on.
    ctx.Wait();
    stopped.store(true);
    return {};
  }
  bool WaitForCacheSync(const ctrl::Context&) override {
    sync_asked.store(true);
    return sync_answer;
  }
  kube::Error IndexField(const ctrl::Context&, const kube::Object& obj, std::string_view field,
                         ctrl::IndexerFunc) override {
    calls.push_back("IndexField " + obj.GetKind() + " " + std::string(field));
    // The call is recorded before the error is returned, so a failing cache still shows that it
    // was asked.
    return index_error;
  }
  kube::Error Get(const ctrl::Context&, const ctrl::NamespacedName& key, kube::Object& obj) override {
    calls.push_back("Get " + key.String());
    obj.SetName(key.name);
    // The namespace set is the fake's own and not the key's, so an object fetched with an empty
    // key namespace still shows which cache answered.
    obj.SetNamespace(ns);
    return {};
  }
  kube::Error List(const ctrl::Context&, kube::ObjectList& list, const kube::ListOptions& options) override {
    // Records the options exactly as they arrive, which shows whether namespace and limit were
    // passed down unchanged. The limit is not applied to items.
    calls.push_back("List " + list.gvk.kind + " ns=" + options.namespace_ + " limit=" + std::to_string(options.limit));
    if (list_error) return list_error;
    list.items = items;  // replaces, as the ordinary cache does
    // The version names the namespace, so a merged list reveals whose version it ended up with.
    list.resource_version = "rv-" + ns;
    return {};
  }

  std::string ns;
  std::vector<std::string> calls;
  std::vector<kube::Object> items;
  std::shared_ptr<FakeInformer> informer = std::make_shared<FakeInformer>();
  // A default-constructed error means success. A test sets one of these to make the matching call
  // fail.
  kube::Error informer_error, index_error, list_error, start_error;
  bool sync_answer = true;
  // Atomic because Start runs on threads of the multi-namespace cache while the test thread polls.
  // The calls vector has no such protection, so Start does not append to it.
  std::atomic<bool> sync_asked{false}, started{false}, stopped{false};
};

// The last argument says whether the kind is namespaced: true for ConfigMap, false for Namespace.
// Any other kind, such as Pod, is unknown to this mapping.
std::shared_ptr<kube::StaticRESTMapper> Mapper() {
  auto m = std::make_shared<kube::StaticRESTMapper>();
  m->Add(kConfigMap, "configmaps", true);
  m->Add(kNamespace, "namespaces", false);
  return m;
}

std::shared_ptr<const kube::Scheme> BuiltinScheme() {
  auto s = std::make_shared<kube::Scheme>();
  // An error converts to true when it holds a failure, so EXPECT_FALSE here asserts success. The
  // same idiom is used for Start and IndexField below.
  EXPECT_FALSE(kube::AddBuiltinKindsToScheme(*s));
  return s;
}

class MultiNamespaceCacheTest : public ::testing::Test {
 protected:
  // Two namespaces, with the first also named as the one whose cache serves cluster-scoped kinds.
  // The map sorts gatekeeper-system before halden-system-zarn, and the tests that depend on merge
  // order or on who is asked first count on that.
  void SetUp() override {
    gk_ = std::make_shared<FakeCache>("gatekeeper-system");
    pf_ = std::make_shared<FakeCache>("halden-system-zarn");
    cache_ = std::make_shared<multiNamespaceCache>(
        std::map<std::string, std::shared_ptr<ctrl::Cache>>{{"gatekeeper-system", gk_}, {"halden-system-zarn", pf_}},
        BuiltinScheme(), Mapper(), "gatekeeper-system");
  }

  // The same objects that cache_ holds, kept under their concrete type so that tests can set
  // answers and read recorded calls.
  std::shared_ptr<FakeCache> gk_, pf_;
  std::shared_ptr<multiNamespaceCache> cache_;
  ctrl::Context ctx_;
};

// Making the builder with an empty list succeeds; the error appears when the builder is called.
// The counter shows that the per-namespace function was not reached.
TEST(MultiNamespacedCacheBuilderTest, EmptyListBuildsNothing) {
  int built = 0;
  auto builder = MultiNamespacedCacheBuilder({}, [&](const ctrl::Connection&, const ctrl::CacheOptions&) {
    ++built;
    return kube::Result<std::shared_ptr<ctrl::Cache>>(std::make_shared<FakeCache>(""));
  });
  ctrl::CacheOptions opts;
  opts.scheme = BuiltinScheme();
  opts.mapper = Mapper();
  auto c = builder(ctrl::Connection{}, opts);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "namespace list is empty");
  EXPECT_EQ(built, 0);
}

TEST(MultiNamespacedCacheBuilderTest, BuildsOnePerNamespaceInOrder) {
  std::vector<std::string> seen;
  std::vector<std::chrono::milliseconds> resyncs;
  auto builder = MultiNamespacedCacheBuilder(
      {"gatekeeper-system", "halden-system-zarn"}, [&](const ctrl::Connection&, const ctrl::CacheOptions& o) {
        seen.push_back(o.namespace_);
        // An unset period would be recorded as 0, so the ten hours expected below prove that the
        // default is filled in before the per-namespace function is called.
        resyncs.push_back(o.resync.value_or(std::chrono::milliseconds(0)));
        return kube::Result<std::shared_ptr<ctrl::Cache>>(std::make_shared<FakeCache>(o.namespace_));
      });
  ctrl::CacheOptions opts;
  opts.scheme = BuiltinScheme();
  opts.mapper = Mapper();
  // Must not reach the per-namespace caches: each gets its own namespace from the list instead, as
  // seen shows.
  opts.namespace_ = "ignored";
  auto c = builder(ctrl::Connection{}, opts);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"gatekeeper-system", "halden-system-zarn"}));
  EXPECT_EQ(resyncs, (std::vector<std::chrono::milliseconds>{std::chrono::hours(10), std::chrono::hours(10)}));
  // The builder returns the general cache interface, so the cast is needed to reach the fields
  // checked below.
  auto* m = dynamic_cast<multiNamespaceCache*>(c->get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nsForClScopedResource, "gatekeeper-system");
  EXPECT_EQ(m->namespaceToCache.size(), 2u);
  // Compares pointers: the scheme and mapper given in the options are shared, not rebuilt.
  EXPECT_EQ(m->Scheme, opts.scheme);
  EXPECT_EQ(m->mapper, opts.mapper);

  // A resync period given in the options is kept.
  opts.resync = std::chrono::minutes(5);
  // Only resyncs is emptied, because the second build appends to seen as well and seen is not
  // compared again.
  resyncs.clear();
  ASSERT_TRUE(builder(ctrl::Connection{}, opts).ok());
  EXPECT_EQ(resyncs, (std::vector<std::chrono::milliseconds>{std::chrono::minutes(5), std::chrono::minutes(5)}));
}

// The second of three namespaces fails. Its error comes back unchanged, and "c" missing from seen
// shows that building stopped there.
TEST(MultiNamespacedCacheBuilderTest, FirstFailureStops) {
  std::vector<std::string> seen;
  auto builder = MultiNamespacedCacheBuilder(
      {"a", "b", "c"}, [&](const ctrl::Connection&, const ctrl::CacheOptions& o) -> kube::Result<std::shared_ptr<ctrl::Cache>> {
        seen.push_back(o.namespace_);
        if (o.namespace_ == "b") return kube::Error::New("cache options need a REST mapping");
        return std::shared_ptr<ctrl::Cache>(std::make_shared<FakeCache>(o.namespace_));
      });
  ctrl::CacheOptions opts;
  opts.scheme = BuiltinScheme();
  opts.mapper = Mapper();
  auto c = builder(ctrl::Connection{}, opts);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "cache options need a REST mapping");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// With no mapper in the options the builder has to make one from the connection, which cannot work
// here. The test covers both the returned error and the single log record.
TEST(MultiNamespacedCacheBuilderTest, NoMappingAndNoServer) {
  auto sink = std::make_shared<kube::log::CaptureSink>();
  ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo, sink));
  auto builder = MultiNamespacedCacheBuilder({"a"}, [&](const ctrl::Connection&, const ctrl::CacheOptions&) {
    return kube::Result<std::shared_ptr<ctrl::Cache>>(std::make_shared<FakeCache>(""));
  });
  ctrl::Connection conn;
  // A loopback port on which no server is expected to listen, so the request for API resources
  // fails without leaving the machine.
  conn.config.host = "http://127.0.0.1:1";
  auto c = builder(conn, ctrl::CacheOptions{});
  // The logger is shared by the whole process, so it is put back before the first ASSERT. A
  // failing ASSERT leaves the test at once and would otherwise leave the capturing logger in place
  // for later tests.
  ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo));
  ASSERT_FALSE(c.ok());
  // rfind with position 0 gives 0 only when the message begins with this text. What follows is the
  // connection error, whose wording may differ between systems.
  EXPECT_EQ(c.error().message().rfind("could not create a REST mapping from the configuration: ", 0), 0u)
      << c.error().message();
  ASSERT_EQ(sink->Lines().size(), 1u);
  auto rec = nlohmann::json::parse(sink->Lines()[0]);
  EXPECT_EQ(rec["msg"], "Failed to get API Group-Resources");
  EXPECT_EQ(rec["logger"], "ctrl.object-cache");
}

TEST_F(MultiNamespaceCacheTest, GetRoutesByKey) {
  struct Case {
    std::string ns, name;
    const char* want_error;
    std::vector<std::string> gk_calls, pf_calls;
  } cases[] = {
      {"default", "x", "unable to get: default/x because of unknown namespace for the cache", {}, {}},
      {"halden-system-zarn", "policy-settings", "", {}, {"Get halden-system-zarn/policy-settings"}},
      {"gatekeeper-system", "y", "", {"Get gatekeeper-system/y"}, {}},
      // An empty namespace goes to the first namespace's cache whatever the kind.
      {"", "z", "", {"Get /z"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.ns + "/" + tc.name);
    // The fakes live through the whole table, so their records are emptied for each case.
    gk_->calls.clear();
    pf_->calls.clear();
    kube::Object obj = Obj(kConfigMap, "", "");
    kube::Error err = cache_->Get(ctx_, {tc.ns, tc.name}, obj);
    // A successful call has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(err.message(), tc.want_error);
    EXPECT_EQ(gk_->calls, tc.gk_calls);
    EXPECT_EQ(pf_->calls, tc.pf_calls);
  }
}

// A cache can be constructed without an entry for its cluster-scoped namespace; the error appears
// at the first use. Get gets there through the empty key namespace, List through the mapping, and
// neither falls back to the cache that does exist.
TEST_F(MultiNamespaceCacheTest, MissingClusterScopedCache) {
  multiNamespaceCache partial({{"halden-system-zarn", pf_}}, BuiltinScheme(), Mapper(), "gatekeeper-system");
  kube::Object obj = Obj(kNamespace, "", "");
  EXPECT_EQ(partial.Get(ctx_, {"", "kube-system"}, obj).message(),
            "unable to get: gatekeeper-system because of unknown namespace for cluster scoped cache");
  kube::ObjectList list{kNamespaceList, "", "", {}};
  EXPECT_EQ(partial.List(ctx_, list, {}).message(),
            "unable to get: gatekeeper-system because of unknown namespace for cluster scoped cache");
  EXPECT_TRUE(pf_->calls.empty());
}

TEST_F(MultiNamespaceCacheTest, ListRouting) {
  // Two items in one namespace and one in the other, so the merged order a, b, c shows both that
  // the lists were joined and which came first.
  gk_->items = {Obj(kConfigMap, "gatekeeper-system", "a"), Obj(kConfigMap, "gatekeeper-system", "b")};
  pf_->items = {Obj(kConfigMap, "halden-system-zarn", "c")};
  struct Case {
    const char* name;
    kube::GroupVersionKind list_kind;
    std::vector<kube::Object> before;
    kube::ListOptions options;
    const char* want_error;
    std::vector<std::string> want_names;
    std::string want_rv;
    std::vector<std::string> gk_calls, pf_calls;
  } cases[] = {
      {"one namespace", kConfigMapList, {}, InNamespace("halden-system-zarn"), "", {"c"}, "rv-halden-system-zarn",
       {}, {"List ConfigMapList ns=halden-system-zarn limit=0"}},
      {"unknown namespace", kConfigMapList, {}, InNamespace("default"),
       "unable to get: default because of unknown namespace for the cache", {}, "", {}, {}},
      {"all namespaces, limit per namespace", kConfigMapList, {}, WithLimit(1), "", {"a", "b", "c"},
       "rv-halden-system-zarn", {"List ConfigMapList ns= limit=1"}, {"List ConfigMapList ns= limit=1"}},
      {"items already held stay in front", kConfigMapList, {Obj(kConfigMap, "x", "held")}, {}, "",
       {"held", "a", "b", "c"}, "rv-halden-system-zarn", {"List ConfigMapList ns= limit=0"},
       {"List ConfigMapList ns= limit=0"}},
      {"cluster-scoped", kNamespaceList, {}, {}, "", {"a", "b"}, "rv-gatekeeper-system",
       {"List NamespaceList ns= limit=0"}, {}},
      {"not a list kind", kConfigMap, {}, {}, R"(non-list type *kube.ObjectList (kind "v1, Kind=ConfigMap") passed as output)",
       {}, "", {}, {}},
      {"unknown to the mapping", {"", "v1", "PodList"}, {}, {}, R"(no matches for kind "Pod" in version "v1")", {}, "",
       {}, {}},
  };
  // Each case runs twice, through List and then through ListEach, against the same expectations.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    gk_->calls.clear();
    pf_->calls.clear();
    kube::ObjectList list{tc.list_kind, "", "", tc.before};
    kube::Error err = cache_->List(ctx_, list, tc.options);
    EXPECT_EQ(err.message(), tc.want_error);
    std::vector<std::string> names;
    for (const kube::Object& o : list.items) names.push_back(o.GetName());
    // After an error the list must hold as many items as before; names and resource version matter
    // only on success.
    if (err) {
      EXPECT_EQ(list.items.size(), tc.before.size());
    } else {
      EXPECT_EQ(names, tc.want_names);
      EXPECT_EQ(list.resource_version, tc.want_rv);
    }
    EXPECT_EQ(gk_->calls, tc.gk_calls);
    EXPECT_EQ(pf_->calls, tc.pf_calls);

    // ListEach routes the same way and hands over the same objects.
    gk_->calls.clear();
    pf_->calls.clear();
    // A fresh list with the same held items, because the one above has already been filled.
    kube::ObjectList each_list{tc.list_kind, "", "", tc.before};
    std::vector<std::string> handed;
    // Returning an empty error lets the walk go on.
    err = cache_->ListEach(ctx_, each_list, tc.options, [&](kube::Object& o) {
      handed.push_back(o.GetName());
      return kube::Error();
    });
    EXPECT_EQ(err.message(), tc.want_error);
    if (!err) {
      EXPECT_EQ(handed, tc.want_names);
      EXPECT_EQ(each_list.resource_version, tc.want_rv);
      // ListEach hands over the held items too, then leaves the list without items while still
      // setting its resource version.
      EXPECT_TRUE(each_list.items.empty());
    }
    EXPECT_EQ(gk_->calls, tc.gk_calls);
    EXPECT_EQ(pf_->calls, tc.pf_calls);
  }
}

// The first cache lists "a" successfully before the second one fails. Neither that item nor its
// version may show up in the caller's list, so merging must not touch the list until all caches
// have answered.
TEST_F(MultiNamespaceCacheTest, FailedNamespaceListLeavesListUnchanged) {
  gk_->items = {Obj(kConfigMap, "gatekeeper-system", "a")};
  pf_->list_error = kube::Error::New("cache not synced");
  kube::ObjectList list{kConfigMapList, "7", "", {Obj(kConfigMap, "x", "held")}};
  EXPECT_EQ(cache_->List(ctx_, list, {}).message(), "cache not synced");
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].GetName(), "held");
  EXPECT_EQ(list.resource_version, "7");
}

// One namespace's informer: only that namespace's cache is asked; a
// cluster-scoped kind goes to the cluster-wide cache whatever the namespace.
TEST_F(MultiNamespaceCacheTest, InformerInOneNamespace) {
  struct Case {
    std::string name;
    kube::GroupVersionKind gvk;
    std::string ns;
    std::vector<std::string> gk_calls, pf_calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"namespaced, first namespace", kConfigMap, "gatekeeper-system", {"GetInformerForKind ConfigMap"}, {}, ""},
      {"namespaced, second namespace", kConfigMap, "halden-system-zarn", {}, {"GetInformerForKind ConfigMap"}, ""},
      {"cluster-scoped", kNamespace, "halden-system-zarn", {"GetInformerForKind Namespace"}, {}, ""},
      {"namespace outside the list", kConfigMap, "default", {}, {},
       "unable to get: default because of unknown namespace for the cache"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    gk_->calls.clear();
    pf_->calls.clear();
    auto informer = cache_->GetInformerForKindIn(ctx_, tc.gvk, tc.ns);
    EXPECT_EQ(gk_->calls, tc.gk_calls);
    EXPECT_EQ(pf_->calls, tc.pf_calls);
    if (tc.error.empty()) {
      EXPECT_TRUE(informer.ok()) << informer.error().message();
    } else {
      ASSERT_FALSE(informer.ok());
      EXPECT_EQ(informer.error().message(), tc.error);
    }
  }
}

// Goes through the merged informer from creation to failure. The steps build on each other: the
// fakes keep handlers, flags and errors set earlier in the test.
TEST_F(MultiNamespaceCacheTest, InformersFanOut) {
  auto ns = cache_->GetInformer(ctx_, Obj(kNamespace, "", ""));
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  auto* nsInformer = dynamic_cast<multiNamespaceInformer*>(ns->get());
  ASSERT_NE(nsInformer, nullptr);
  // Even for one cluster-scoped cache the result is the merging type, here with a single entry, so
  // callers see the same kind of informer in both cases.
  ASSERT_EQ(nsInformer->namespaceToInformer.size(), 1u);
  EXPECT_EQ(nsInformer->namespaceToInformer.begin()->first, "gatekeeper-system");
  // GetInformer works out the kind from the object first and then asks by kind, so the fake's own
  // GetInformer is not called.
  EXPECT_EQ(gk_->calls, std::vector<std::string>{"GetInformerForKind Namespace"});
  EXPECT_TRUE(pf_->calls.empty());

  auto cm = cache_->GetInformerForKind(ctx_, kConfigMap);
  ASSERT_TRUE(cm.ok());
  auto* cmInformer = dynamic_cast<multiNamespaceInformer*>(cm->get());
  ASSERT_EQ(cmInformer->namespaceToInformer.size(), 2u);

  auto handler = std::make_shared<ctrl::ResourceEventHandlerFuncs>();
  (*cm)->AddEventHandler(handler);
  (*cm)->AddEventHandlerWithResyncPeriod(handler, std::chrono::seconds(30));
  // One handler object was added twice through the merged informer, and each namespace's informer
  // must have received both additions, with the period passed on unchanged.
  for (const auto& fake : {gk_, pf_}) {
    ASSERT_EQ(fake->informer->handlers.size(), 2u);
    EXPECT_EQ(fake->informer->handlers[0], handler);
    EXPECT_EQ(fake->informer->periods, std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)});
  }

  EXPECT_TRUE((*cm)->HasSynced());
  // One informer that has not synced is enough to make the merged one report false.
  pf_->informer->synced = false;
  EXPECT_FALSE((*cm)->HasSynced());

  // Indexers: the first failure is returned; informers done before keep theirs.
  pf_->informer->fail_indexers = true;
  ctrl::Indexers idx{{"field:spec", [](const kube::Object&) { return std::vector<std::string>{}; }}};
  EXPECT_EQ((*cm)->AddIndexers(idx).message(), "indexer conflict");
  EXPECT_EQ(gk_->informer->indexer_names, std::vector<std::string>{"field:spec"});

  // One failing namespace fails the whole request; no merged informer over the remaining ones is
  // returned.
  pf_->informer_error = kube::Error::New("informer broke");
  auto bad = cache_->GetInformerForKind(ctx_, kConfigMap);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "informer broke");

  // Fails while looking up the object's kind: the error text is about the scheme, not about the
  // mapping or a namespace.
  auto unknown = cache_->GetInformer(ctx_, Obj({"example.com", "v1", "Widget"}, "", ""));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            R"(no kind "Widget" is registered for version "example.com/v1" in scheme "policy-warden")");
}

// Index registration follows the same split as informers: a cluster-scoped kind goes to one cache,
// a namespaced kind to both.
TEST_F(MultiNamespaceCacheTest, IndexFieldRouting) {
  auto extract = [](const kube::Object&) { return std::vector<std::string>{}; };
  ASSERT_FALSE(cache_->IndexField(ctx_, Obj(kNamespace, "", ""), "status.phase", extract));
  EXPECT_EQ(gk_->calls, std::vector<std::string>{"IndexField Namespace status.phase"});
  EXPECT_TRUE(pf_->calls.empty());
  gk_->calls.clear();
  ASSERT_FALSE(cache_->IndexField(ctx_, Obj(kConfigMap, "", ""), "data.x", extract));
  EXPECT_EQ(gk_->calls, std::vector<std::string>{"IndexField ConfigMap data.x"});
  EXPECT_EQ(pf_->calls, std::vector<std::string>{"IndexField ConfigMap data.x"});
  // An error from one cache comes back with its message unchanged.
  gk_->index_error = kube::Error::New("indexer conflict");
  EXPECT_EQ(cache_->IndexField(ctx_, Obj(kConfigMap, "", ""), "data.x", extract).message(), "indexer conflict");
}

// The answer is true when both caches say true. The case false, true matters most: the second
// cache must still be asked after the first has already said no.
TEST_F(MultiNamespaceCacheTest, WaitForCacheSyncAsksEveryCache) {
  struct Case {
    bool gk, pf, want;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.gk) + std::to_string(tc.pf));
    gk_->sync_answer = tc.gk;
    pf_->sync_answer = tc.pf;
    // Reset for each case, or a flag left from the previous one would hide a cache that was
    // skipped.
    gk_->sync_asked = false;
    pf_->sync_asked = false;
    EXPECT_EQ(cache_->WaitForCacheSync(ctx_), tc.want);
    EXPECT_TRUE(gk_->sync_asked.load());
    EXPECT_TRUE(pf_->sync_asked.load());
  }
}

// Each fake blocks in Start until its context ends, so the multi-namespace cache can return only
// by running them on other threads.
TEST_F(MultiNamespaceCacheTest, StartReturnsAtOnceAndCancelStopsAll) {
  auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
  ASSERT_FALSE(cache_->Start(ctx));
  // Start has returned while the per-namespace caches still run.
  EXPECT_FALSE(gk_->stopped.load());
  cancel();
  // The caches stop on their own threads after cancel returns, so the flags are polled. The ten
  // seconds only bound a failing run; a passing one leaves the loop as soon as both are set.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!gk_->stopped || !pf_->stopped) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gk_->stopped.load());
  EXPECT_TRUE(pf_->stopped.load());
}

// Start has already returned success when a namespace's cache fails, so the log is where that
// failure shows. The other cache must not be affected by it.
TEST_F(MultiNamespaceCacheTest, FailedNamespaceStartIsLogged) {
  auto sink = std::make_shared<kube::log::CaptureSink>();
  ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo, sink));
  pf_->start_error = kube::Error::New("Informer already started");
  {
    auto [ctx, cancel] = ctrl::Context::WithCancel(ctrl::Context::Background());
    ASSERT_FALSE(cache_->Start(ctx));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The record is written from another thread, so the test waits for it with an upper bound
    // instead of reading at once.
    while (sink->Lines().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(gk_->stopped.load());  // the other cache goes on
    cancel();
    // Done while the capturing logger is still installed, so that no thread can log through it
    // after the logger is replaced below.
    cache_.reset();  // joins the threads
  }
  ctrl::SetLogger(kube::log::NewJSONLogger(kube::log::Level::kInfo));
  // Exactly one record: the cache that stopped because of the cancel must not be reported as a
  // failure.
  ASSERT_EQ(sink->Lines().size(), 1u);
  auto rec = nlohmann::json::parse(sink->Lines()[0]);
  EXPECT_EQ(rec["msg"], "multinamespace cache failed to start namespaced informer");
  EXPECT_EQ(rec["logger"], "ctrl.object-cache");
  EXPECT_EQ(rec["namespace"], "halden-system-zarn");
  EXPECT_EQ(rec["error"], "Informer already started");
  // No polling is needed here, since the threads were joined when cache_ was reset.
  EXPECT_TRUE(gk_->stopped.load());
}

// The background context is never cancelled, so the destructor itself has to end the per-namespace
// runs. If it merely waited for them, this test would hang. It also has to wait after cancelling,
// because the flags are read right away.
TEST_F(MultiNamespaceCacheTest, DestroyingStopsRunningCaches) {
  ASSERT_FALSE(cache_->Start(ctrl::Context::Background()));
  cache_.reset();
  EXPECT_TRUE(gk_->stopped.load());
  EXPECT_TRUE(pf_->stopped.load());
}

}  // namespace
}  // namespace warden::cache
