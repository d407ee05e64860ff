/*
 * These tests drive FakeClient through its public calls and compare the errors, the objects handed
 * back, the stored copies and the records. Most use a client over memory; one puts a client over
 * two others that play a server and a cache. Versions in the expectations follow from the order of
 * writes, so adding a write to a test can shift them. The stream is read on the test's own thread,
 * where a Next with nothing to deliver would block for good.
 */
#include "kube/client/testing/fake_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kube::testing {
namespace {

using Verb = FakeClient::Verb;

const Context kCtx;
const GroupVersionKind kConfigMaps{"", "v1", "ConfigMap"};

// With `rv` empty the object carries no version, and Put then gives it the next one.
Object ConfigMap(const std::string& ns, const std::string& name, const std::string& rv = "") {
  Object o;
  o.SetGroupVersionKind(kConfigMaps);
  o.SetNamespace(ns);
  o.SetName(name);
  if (!rv.empty()) o.SetResourceVersion(rv);
  return o;
}

TEST(FakeClientTest, AnswersAsTheServerDoes) {
  FakeClient c;
  c.Put(ConfigMap("a", "x"));
  struct Case {
    const char* name;
    Error err;
    bool (*want)(const Error&);
  };
  // Put stored "x" with version "1". The "7" of `stale` therefore conflicts, while `absent` gives
  // NotFound whatever its version, because the lookup comes before the comparison.
  Object present = ConfigMap("a", "x");
  Object stale = ConfigMap("a", "x", "7");
  Object absent = ConfigMap("a", "y", "1");
  // The calls run in the order listed as the array is built. They all fail and leave memory
  // unchanged, so no case depends on another.
  const Case cases[] = {
      {"get of an absent object", c.Get(kCtx, kConfigMaps, "a", "y").error(), IsNotFound},
      {"create of a present object", c.Create(kCtx, present), IsAlreadyExists},
      {"update with another resourceVersion", c.Update(kCtx, stale), IsConflict},
      {"update of an absent object", c.Update(kCtx, absent), IsNotFound},
      {"delete of an absent object", c.Delete(kCtx, kConfigMaps, "a", "y"), IsNotFound},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.want(tc.err)) << tc.err.message();
  }
}

TEST(FakeClientTest, WritesMoveTheResourceVersionOn) {
  FakeClient c;
  Object o = ConfigMap("a", "x");
  ASSERT_FALSE(c.Create(kCtx, o));
  EXPECT_EQ(o.GetResourceVersion(), "1");
  o.json()["data"] = {{"k", "v"}};
  // Passes the version check only because Create wrote "1" back into `o`; the update then writes
  // back "2".
  ASSERT_FALSE(c.Update(kCtx, o));
  EXPECT_EQ(o.GetResourceVersion(), "2");
  EXPECT_EQ(c.Stored("ConfigMap", "a", "x")->json()["data"]["k"], "v");
  ASSERT_FALSE(c.Patch(kCtx, o, Json{{"data", {{"k", "w"}}}}));
  EXPECT_EQ(o.GetResourceVersion(), "3");
  EXPECT_EQ(o.json()["data"]["k"], "w");
  ASSERT_FALSE(c.Delete(kCtx, kConfigMaps, "a", "x"));
  EXPECT_FALSE(c.Stored("ConfigMap", "a", "x").has_value());
}

TEST(FakeClientTest, StatusSubresource) {
  FakeClient c;
  c.SetStatusSubresource(true);
  Object stored = ConfigMap("a", "x");
  stored.json()["status"] = {{"s", 1}};
  c.Put(stored);
  // The copy carries the stored version, which the update below needs to avoid a conflict.
  Object o = *c.Stored("ConfigMap", "a", "x");
  o.json()["status"] = {{"s", 2}};
  o.json()["spec"] = {{"t", 1}};
  ASSERT_FALSE(c.Update(kCtx, o));
  EXPECT_EQ(o.json()["status"]["s"], 1) << "an ordinary update keeps the stored status";
  EXPECT_EQ(o.json()["spec"]["t"], 1);
  // Both parts are changed, but only the status may get through: the status ends at 3, while the
  // spec goes back to 1 in `o` too, as the stored object is copied over it.
  o.json()["status"] = {{"s", 3}};
  o.json()["spec"] = {{"t", 2}};
  ASSERT_FALSE(c.UpdateStatus(kCtx, o));
  EXPECT_EQ(o.json()["status"]["s"], 3);
  EXPECT_EQ(o.json()["spec"]["t"], 1) << "a status update keeps the rest";
}

TEST(FakeClientTest, ChosenAnswers) {
  FakeClient c;
  c.Put(ConfigMap("a", "x"));
  c.Answer(Verb::kGet, "ConfigMap", FakeClient::Conflict("ConfigMap", "x"));
  // An empty kind matches any kind, so this also covers the ConfigMap created below.
  c.Answer(Verb::kCreate, "", Error());
  EXPECT_TRUE(IsConflict(c.Get(kCtx, kConfigMaps, "a", "x").error()));
  Object o = ConfigMap("a", "new");
  EXPECT_FALSE(c.Create(kCtx, o)) << "an empty answer is a success";
  EXPECT_FALSE(c.Stored("ConfigMap", "a", "new").has_value()) << "that leaves memory as it was";
  c.ClearAnswers();
  EXPECT_TRUE(c.Get(kCtx, kConfigMaps, "a", "x").ok());
  // Answered calls are listed as well, and ClearAnswers keeps the records. Stored is not a client
  // call and does not appear.
  EXPECT_EQ(c.Calls(), (std::vector<std::string>{"get ConfigMap", "create ConfigMap", "get ConfigMap"}));
  EXPECT_EQ(c.Writes(), std::vector<std::string>{"create ConfigMap"});
  EXPECT_EQ(c.Sent(Verb::kCreate).size(), 1u);
}

TEST(FakeClientTest, ListsAndWatches) {
  FakeClient c;
  c.SetListResourceVersion("10");
  // Stored in reverse, so that finding "a" first shows the order comes from the keys and not from
  // insertion.
  c.Put(ConfigMap("b", "y"));
  c.Put(ConfigMap("a", "x"));
  auto all = c.List(kCtx, kConfigMaps, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->resource_version, "10");
  EXPECT_EQ(all->gvk.kind, "ConfigMapList");
  ASSERT_EQ(all->items.size(), 2u);
  EXPECT_EQ(all->items[0].GetNamespace(), "a");
  ListOptions in_b;
  in_b.namespace_ = "b";
  EXPECT_EQ(c.List(kCtx, kConfigMaps, in_b)->items.size(), 1u);
  EXPECT_EQ(c.LastList().namespace_, "b");

  auto stream = c.Watch(kCtx, kConfigMaps, {});
  ASSERT_TRUE(stream.ok());
  WatchEvent ev;
  ev.object = ConfigMap("a", "z");
  // Pushed before Next, which therefore returns without waiting.
  c.Push(ev);
  auto next = (*stream)->Next();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->object.GetName(), "z");
  (*stream)->Stop();
  // Without the Stop this would wait forever, as the only event has been delivered.
  next = (*stream)->Next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value()) << "a stopped stream ends";
}

TEST(FakeClientTest, ReadsFromAnotherReaderAndWritesThrough) {
  auto server = std::make_shared<FakeClient>();
  auto cache = std::make_shared<FakeClient>();
  cache->Put(ConfigMap("a", "x", "1"));
  FakeClient c(server);
  c.ReadFrom(cache);
  auto got = c.Get(kCtx, kConfigMaps, "a", "x");
  ASSERT_TRUE(got.ok()) << "read from the cache";
  // The object read has version "1" from the cache, but Create does not compare versions: the
  // server only checks that the key is free and assigns its own.
  EXPECT_FALSE(c.Create(kCtx, *got)) << "the server does not hold it yet";
  EXPECT_TRUE(server->Stored("ConfigMap", "a", "x").has_value()) << "written to the server";
  EXPECT_EQ(server->Writes(), std::vector<std::string>{"create ConfigMap"});
}

TEST(FakeClientTest, RequiredNamespaces) {
  FakeClient c;
  c.SetRequireNamespaces(true);
  Object cm = ConfigMap("a", "x");
  EXPECT_TRUE(IsNotFound(c.Create(kCtx, cm)));
  Object ns;
  ns.SetGroupVersionKind({"", "v1", "Namespace"});
  ns.SetName("a");
  // The Namespace has no namespace of its own, so the requirement does not apply to it.
  ASSERT_FALSE(c.Create(kCtx, ns));
  // The same object can be sent again, since the refused create left it unchanged.
  EXPECT_FALSE(c.Create(kCtx, cm));
}

}  // namespace
}  // namespace kube::testing
