// The direct client against kubesim over HTTP: every operation, watches with
// bookmarks, time-outs and 410, kinds of CustomResourceDefinitions created
// while the client runs, injected server faults, and use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kube/client/direct_client.h"
#include "kube/config/kubeconfig.h"
#include "tools/kubesim/simulator.h"

namespace kube {
namespace {

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kNamespace{"", "v1", "Namespace"};
const GroupVersionKind kCRD{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
const GroupVersionKind kWidget{"example.com", "v1alpha1", "Widget"};

// Gives each test its own simulator and a client configured from that simulator's kubeconfig, so
// no objects or request counts carry over between tests. A test that needs other simulator options
// calls Start again, which replaces both.
class ClientKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(kubesim::Options o) {
    // On a second Start the old client must go before the assignment below destroys the simulator
    // it is connected to.
    client_.reset();
    sim_ = std::make_unique<kubesim::Simulator>(std::move(o));
    Error err = sim_->Start();
    // A fatal assertion returns from Start only, not from its caller, and leaves client_ null
    // because it was reset above.
    ASSERT_FALSE(err) << err.message();
    auto text = sim_->Kubeconfig();
    ASSERT_TRUE(text.ok());
    auto rc = RestConfigFromKubeconfig(*text, "", "");
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    config_ = *rc;
    auto c = DirectClient::New(config_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }

  void TearDown() override {
    client_.reset();  // closes connections first, so the simulator stops at once
    sim_.reset();
  }

  // Builds an object that exists only locally until a test creates it. The data is {"k": "v"} each
  // time, which tests rely on to see whether a later write took effect. With no labels given, the
  // labels are not set at all.
  static Object ConfigMap(const std::string& ns, const std::string& name, StringMap labels = {}) {
    Object o;
    o.SetGroupVersionKind(kConfigMap);
    o.SetNamespace(ns);
    o.SetName(name);
    if (!labels.empty()) o.SetLabels(labels);
    o.json()["data"] = {{"k", "v"}};
    return o;
  }

  // The schema preserves unknown fields, so spec.size and status.phase are stored without being
  // declared. The status subresource is declared, which is what makes a plain update leave the
  // status alone.
  Error CreateWidgetCRD() {
    auto crd = Object::Parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{"name":"widgets.example.com"},
      "spec":{"group":"example.com","scope":"Namespaced",
        "names":{"kind":"Widget","listKind":"WidgetList","plural":"widgets","singular":"widget"},
        "versions":[{"name":"v1alpha1","served":true,"storage":true,"subresources":{"status":{}},
          "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
    if (!crd.ok()) return crd.error();
    return client_->Create(ctx, *crd);
  }

  // Members are destroyed in reverse order, so client_ stays declared after sim_ to be released
  // before it.
  std::unique_ptr<kubesim::Simulator> sim_;
  RestConfig config_;
  std::shared_ptr<DirectClient> client_;
};

TEST_F(ClientKubesimTest, CreateGetUpdatePatchDelete) {
  Object cm = ConfigMap("default", "settings");
  ASSERT_FALSE(client_->Create(ctx, cm));
  EXPECT_FALSE(cm.GetUID().empty()) << "the object is replaced by the stored one";
  std::string first_rv = cm.GetResourceVersion();

  auto got = client_->Get(ctx, kConfigMap, "default", "settings");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->json()["data"]["k"], "v");

  // A fresh object is needed because the first Create replaced cm with the stored one, uid and
  // resourceVersion included. Here the taken name is the only obstacle.
  Object again = ConfigMap("default", "settings");
  Error exists = client_->Create(ctx, again);
  EXPECT_TRUE(IsAlreadyExists(exists)) << exists.message();

  got->json()["data"]["k"] = "w";
  ASSERT_FALSE(client_->Update(ctx, *got));
  EXPECT_NE(got->GetResourceVersion(), first_rv);

  Object stale = cm;  // still carries the first resourceVersion
  stale.json()["data"]["k"] = "x";
  Error conflict = client_->Update(ctx, stale);
  EXPECT_TRUE(IsConflict(conflict)) << conflict.message();

  // This object holds "v" locally while the server holds "w". Reading "w" after the patch
  // therefore shows both that the server kept the value and that target was replaced by the stored
  // object.
  Object target = ConfigMap("default", "settings");
  ASSERT_FALSE(client_->Patch(ctx, target, {{"metadata", {{"labels", {{"tier", "web"}}}}}}));
  EXPECT_EQ(target.GetLabel("tier"), "web");
  EXPECT_EQ(target.json()["data"]["k"], "w") << "a merge patch keeps what it does not name";

  ASSERT_FALSE(client_->Delete(ctx, kConfigMap, "default", "settings"));
  auto gone = client_->Get(ctx, kConfigMap, "default", "settings");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().message(), "configmaps \"settings\" not found");
  Error twice = client_->Delete(ctx, kConfigMap, "default", "settings");
  EXPECT_TRUE(IsNotFound(twice));
  // IgnoreNotFound turns a not-found error into no error, so a caller can treat deleting a missing
  // object as done.
  EXPECT_FALSE(IgnoreNotFound(twice));
}

TEST_F(ClientKubesimTest, ClusterScopedKindsIgnoreTheNamespace) {
  Object ns;
  ns.SetGroupVersionKind(kNamespace);
  ns.SetName("team-a");
  // The create must succeed despite this namespace, and so must the Get below with a different
  // one. The object read back has no namespace.
  ns.SetNamespace("ignored");
  ASSERT_FALSE(client_->Create(ctx, ns));
  auto got = client_->Get(ctx, kNamespace, "whatever", "team-a");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->GetName(), "team-a");
  EXPECT_EQ(got->GetNamespace(), "");
}

TEST_F(ClientKubesimTest, ListSelectorsAndPages) {
  for (const char* ns : {"default", "kube-system"}) {
    for (int i = 0; i < 3; ++i) {
      // In each namespace cm-0 is labelled "db" while cm-1 and cm-2 are labelled "web". The
      // expected counts below follow from this.
      Object cm = ConfigMap(ns, "cm-" + std::to_string(i), {{"app", i == 0 ? "db" : "web"}});
      ASSERT_FALSE(client_->Create(ctx, cm));
    }
  }
  struct Case {
    std::string name;
    ListOptions options;
    size_t want;
  };
  auto opts = [](std::string ns, std::string labels, std::string fields) {
    ListOptions o;
    o.namespace_ = std::move(ns);
    o.label_selector = std::move(labels);
    o.field_selector = std::move(fields);
    return o;
  };
  // With three objects in each of two namespaces, app=web matches 2 x 2 = 4, "db" within
  // kube-system matches 1, and the name cm-1 matches once per namespace, so 2.
  const Case cases[] = {
      {"one namespace", opts("default", "", ""), 3},
      {"all namespaces", opts("", "", ""), 6},
      {"label selector", opts("", "app=web", ""), 4},
      {"set-based selector", opts("kube-system", "app in (db)", ""), 1},
      {"field selector", opts("", "", "metadata.name=cm-1"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = client_->List(ctx, kConfigMap, c.options);
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(list->items.size(), c.want);
    EXPECT_FALSE(list->resource_version.empty());
    for (const auto& item : list->items) EXPECT_EQ(item.GetKind(), "ConfigMap");
  }

  // Pages of two.
  ListOptions page;
  page.limit = 2;
  // Both namespaces use the same names, so the keys must include the namespace to reach six. Three
  // pages of at most two items hold six at most, so six distinct keys also prove that no item was
  // skipped or repeated.
  std::set<std::string> seen;
  int pages = 0;
  for (;;) {
    auto list = client_->List(ctx, kConfigMap, page);
    ASSERT_TRUE(list.ok()) << list.error().message();
    ++pages;
    ASSERT_LE(list->items.size(), 2u);
    for (const auto& item : list->items) seen.insert(ObjectKey(item));
    if (list->continue_token.empty()) break;
    page.continue_token = list->continue_token;
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(pages, 3);

  // The set is never closed, so the selector is malformed. The failure must carry code 400 rather
  // than look like an empty list.
  auto bad = client_->List(ctx, kConfigMap, opts("", "app in (", ""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeForError(bad.error()), 400) << bad.error().message();
}

TEST_F(ClientKubesimTest, KindsOfLaterCRDsAndTheStatusSubresource) {
  Object w;
  w.SetGroupVersionKind(kWidget);
  w.SetNamespace("default");
  w.SetName("w1");
  w.json()["spec"] = {{"size", 1}};
  // No CRD defines Widget yet, so the kind maps to no resource. The same object is created again
  // once the CRD exists.
  Error before = client_->Create(ctx, w);
  ASSERT_TRUE(IsNoMatchError(before)) << before.message();
  EXPECT_EQ(before.message(), "no matches for kind \"Widget\" in version \"example.com/v1alpha1\"");

  ASSERT_FALSE(CreateWidgetCRD());
  // This is the mapper of the client that has just reported no match. It must find the new kind
  // without the client being rebuilt.
  auto mapping = client_->mapper().RESTMapping({"example.com", "Widget"});
  ASSERT_TRUE(mapping.ok()) << mapping.error().message();
  EXPECT_EQ(mapping->resource.String(), "example.com/v1alpha1, Resource=widgets");
  EXPECT_EQ(mapping->scope.name, "namespace");
  auto crd_mapping = client_->mapper().RESTMapping({"apiextensions.k8s.io", "CustomResourceDefinition"});
  ASSERT_TRUE(crd_mapping.ok());
  EXPECT_EQ(crd_mapping->scope.name, "root");

  ASSERT_FALSE(client_->Create(ctx, w)) << "the mapper has learnt the kind";
  w.json()["status"] = {{"phase", "Ready"}};
  ASSERT_FALSE(client_->UpdateStatus(ctx, w));
  EXPECT_EQ(w.json()["status"]["phase"], "Ready");
  // A plain update does not write the status of a kind with a status subresource.
  w.json()["status"] = {{"phase", "Broken"}};
  w.json()["spec"]["size"] = 2;
  ASSERT_FALSE(client_->Update(ctx, w));
  // The answer to Update replaces w, so the local "Broken" gives way to the stored "Ready", while
  // the new spec size, sent in the same call, is kept.
  EXPECT_EQ(w.json()["status"]["phase"], "Ready");
  EXPECT_EQ(w.json()["spec"]["size"], 2);
}

TEST_F(ClientKubesimTest, ServerVersionAndDiscovery) {
  // The aliasing constructor yields a pointer to the client's RestClient that shares ownership of
  // the whole DirectClient, so the RestClient cannot be destroyed while dc uses it.
  DiscoveryClient dc(std::shared_ptr<RestClient>(client_, &client_->rest()));
  auto v = dc.ServerVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->String(), "v1.27.3");
  auto groups = dc.ServerGroups();
  ASSERT_TRUE(groups.ok());
  ASSERT_FALSE(groups->empty());
  // The core group has an empty name and is expected first.
  EXPECT_EQ((*groups)[0].name, "");
  struct Case {
    GroupKind gk;
    std::string want;
  };
  // Each expected text is the mapped resource followed by its scope name, where "root" means
  // cluster-scoped. Core kinds show the version alone, as in "v1", with no group before it.
  const Case cases[] = {
      {{"", "Namespace"}, "v1, Resource=namespaces root"},
      {{"", "ConfigMap"}, "v1, Resource=configmaps namespace"},
      {{"apps", "Deployment"}, "apps/v1, Resource=deployments namespace"},
      {{"admissionregistration.k8s.io", "ValidatingWebhookConfiguration"},
       "admissionregistration.k8s.io/v1, Resource=validatingwebhookconfigurations root"},
      {{"rbac.authorization.k8s.io", "ClusterRole"}, "rbac.authorization.k8s.io/v1, Resource=clusterroles root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gk.String());
    auto m = client_->mapper().RESTMapping(c.gk);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->resource.String() + " " + m->scope.name, c.want);
  }
}

// Collects events as "TYPE name" until the stream ends or `max` arrive.
std::vector<std::string> Drain(WatchStream& w, size_t max, Error* err = nullptr) {
  std::vector<std::string> out;
  // Next is not called again once max entries are collected, so a caller that knows how many
  // events to expect does not block on a stream that has gone quiet.
  while (out.size() < max) {
    auto ev = w.Next();
    if (!ev.ok()) {
      if (err) *err = ev.error();
      out.push_back("error");
      break;
    }
    if (!*ev) {
      out.push_back("end");
      break;
    }
    out.push_back(std::string(WatchEventTypeName((*ev)->type)) + " " + (*ev)->object.GetName());
  }
  return out;
}

TEST_F(ClientKubesimTest, WatchEvents) {
  // The list supplies the version to watch from, so the stream carries only changes made after it
  // and no synthetic ADDED events for objects that already exist.
  auto list = client_->List(ctx, kConfigMap, {});
  ASSERT_TRUE(list.ok());
  WatchOptions o;
  o.namespace_ = "default";
  o.resource_version = list->resource_version;
  auto w = client_->Watch(ctx, kConfigMap, o);
  ASSERT_TRUE(w.ok()) << w.error().message();

  Object cm = ConfigMap("default", "watched");
  ASSERT_FALSE(client_->Create(ctx, cm));
  // Created between two changes to the watched object, so if the namespace filter let it through
  // it would show up among the three events drained below.
  Object other = ConfigMap("kube-system", "elsewhere");
  ASSERT_FALSE(client_->Create(ctx, other));
  cm.json()["data"]["k"] = "changed";
  ASSERT_FALSE(client_->Update(ctx, cm));
  ASSERT_FALSE(client_->Delete(ctx, kConfigMap, "default", "watched"));
  EXPECT_EQ(Drain(**w, 3), (std::vector<std::string>{"ADDED watched", "MODIFIED watched", "DELETED watched"}));

  // Stop from another thread ends a Next that waits.
  std::thread stopper([&] {
    // The pause gives the main thread time to block in Next, so that Stop meets a waiting call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*w)->Stop();
  });
  EXPECT_EQ(Drain(**w, 1), (std::vector<std::string>{"end"}));
  stopper.join();
}

TEST_F(ClientKubesimTest, AWatchEndsWithItsContext) {
  // The canceller thread's lambda copies cancel through an init capture because C++17 does not let
  // a lambda capture a structured binding directly.
  auto [watching, cancel] = Context::WithCancel(Context());
  auto w = client_->Watch(watching, kConfigMap, {});
  ASSERT_TRUE(w.ok()) << w.error().message();
  Object cm = ConfigMap("default", "seen");
  ASSERT_FALSE(client_->Create(ctx, cm));
  // Takes the event of the object created above, so that the later Next has nothing to return and
  // has to wait.
  auto first = (*w)->Next();
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "end" : first.error().message());

  // Cancelled while Next waits for an event that never comes.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto next = (*w)->Next();
  canceller.join();
  ASSERT_FALSE(next.ok());
  // A cancelled context surfaces as an error, unlike Stop or a server time-out, which end the
  // stream with nullopt.
  EXPECT_TRUE(next.error().Is(ErrCanceled())) << next.error().message();
  // Other calls of the client are not affected.
  EXPECT_TRUE(client_->Get(ctx, kConfigMap, "default", "seen").ok());
}

TEST_F(ClientKubesimTest, WatchBookmarksTimeoutsAndClosing) {
  kubesim::Options o;
  // A bookmark every 50 ms within a one-second watch leaves room for about 20, so the test does
  // not hang on the timing of a single one.
  o.bookmark_interval = std::chrono::milliseconds(50);
  Start(o);
  WatchOptions wo;
  wo.allow_bookmarks = true;
  wo.timeout_seconds = 1;
  // Starting from the current version avoids the synthetic ADDED events that an empty version
  // would bring.
  wo.resource_version = std::to_string(sim_->ResourceVersion());
  auto w = client_->Watch(ctx, kConfigMap, wo);
  ASSERT_TRUE(w.ok()) << w.error().message();
  bool bookmark = false, ended = false;
  // The bound keeps a stream that never ends from looping for ever, and is far above the roughly
  // 20 bookmarks expected.
  for (int i = 0; i < 1000 && !ended; ++i) {
    auto ev = (*w)->Next();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    if (!*ev) {
      ended = true;
    } else if ((*ev)->type == WatchEventType::kBookmark) {
      bookmark = true;
      EXPECT_FALSE((*ev)->object.GetResourceVersion().empty());
    }
  }
  EXPECT_TRUE(bookmark);
  EXPECT_TRUE(ended) << "the server ends the watch after timeoutSeconds";

  // The server closing every watch ends the stream cleanly too.
  auto w2 = client_->Watch(ctx, kConfigMap, {});
  ASSERT_TRUE(w2.ok());
  sim_->CloseAllWatches();
  // Only the last entry is checked, since this watch has no start version and may deliver events
  // before it ends.
  auto end = Drain(**w2, 100);
  EXPECT_EQ(end.back(), "end");
}

TEST_F(ClientKubesimTest, WatchFromAnExpiredVersionAsksForARelist) {
  kubesim::Options o;
  // Six creates against a window of three events push the oldest out, so a watch can no longer
  // resume from version 1.
  o.event_window = 3;
  Start(o);
  for (int i = 0; i < 6; ++i) {
    Object cm = ConfigMap("default", "cm-" + std::to_string(i));
    ASSERT_FALSE(client_->Create(ctx, cm));
  }
  WatchOptions wo;
  wo.resource_version = "1";
  auto w = client_->Watch(ctx, kConfigMap, wo);
  // Opening the watch succeeds. The 410 arrives through the stream, as the outcome of the first
  // Next.
  ASSERT_TRUE(w.ok()) << w.error().message();
  Error err;
  EXPECT_EQ(Drain(**w, 10, &err), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(ShouldRelist(err)) << err.message();
  EXPECT_EQ(CodeForError(err), 410);
}

TEST_F(ClientKubesimTest, InjectedFaults) {
  sim_->control().FailNext({"get", "configmaps", "", ""}, 1, 429, 1);
  Object cm = ConfigMap("default", "retry");
  ASSERT_FALSE(client_->Create(ctx, cm));
  auto got = client_->Get(ctx, kConfigMap, "default", "retry");
  EXPECT_TRUE(got.ok()) << "a 429 with Retry-After is retried: " << got.error().message();
  // One request was answered with the injected 429 and one was the client's retry, which makes
  // two.
  EXPECT_EQ(sim_->control().RequestCount("get", "configmaps"), 2);

  // Only one request is set to fail, so a retry would have succeeded. The error reaching the
  // caller shows that this 500, injected without a Retry-After, is not retried.
  sim_->control().FailNext({"get", "configmaps", "", ""}, 1, 500);
  auto failed = client_->Get(ctx, kConfigMap, "default", "retry");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(IsInternalError(failed.error())) << failed.error().message();

  sim_->control().InjectConflict({"update", "configmaps", "", ""});
  // cm still holds the resourceVersion from its Create and nothing has changed the object since,
  // so the conflict can only come from the injection.
  Error conflict = client_->Update(ctx, cm);
  EXPECT_TRUE(IsConflict(conflict));
}

TEST_F(ClientKubesimTest, SharedBetweenThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Opened before the threads start, so their creates reach this stream while nobody reads it. The
  // 4 x 10 = 40 events are drained only after the threads finish.
  auto w = client_->Watch(ctx, kConfigMap, {});
  ASSERT_TRUE(w.ok());
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Object cm = ConfigMap("default", "t" + std::to_string(t) + "-" + std::to_string(i));
        if (client_->Create(ctx, cm)) ++failures;
        if (!client_->Get(ctx, kConfigMap, "default", cm.GetName()).ok()) ++failures;
        if (!client_->List(ctx, kConfigMap, {}).ok()) ++failures;
      }
    });
  }
  // The threads capture locals by reference, so they must finish before those go out of scope and
  // before the failure count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto events = Drain(**w, kThreads * kEach);
  EXPECT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  (*w)->Stop();
}

}  // namespace
}  // namespace kube
