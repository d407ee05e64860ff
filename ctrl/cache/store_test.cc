#include "ctrl/cache/store.h"

#include <gtest/gtest.h>

namespace ctrl {
namespace {

kube::Object Pod(const std::string& ns, const std::string& name, const std::string& node, const std::string& rv) {
  auto o = kube::Object::Parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
                               R"(","namespace":")" + ns + R"(","resourceVersion":")" + rv +
                               R"(","labels":{"app":"web"}},"spec":{"nodeName":")" + node + R"("}})");
  EXPECT_TRUE(o.ok());
  return *o;
}

std::vector<std::string> Keys(const std::vector<CachedObjectPtr>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c->Key());
  return out;
}

IndexFunc ByNode() {
  return [](const kube::Object& o) {
    return std::vector<std::string>{o.json()["spec"].value("nodeName", "")};
  };
}

TEST(StoreTest, KeepsCompactCopiesAndIndexes) {
  Store s;
  ASSERT_FALSE(s.AddIndexers({{"node", ByNode()}}));
  for (const auto& p : {Pod("a", "x", "n1", "1"), Pod("a", "y", "n2", "2"), Pod("b", "x", "n1", "3")}) {
    EXPECT_EQ(s.Upsert(MakeCachedObject(p), &p), nullptr);
  }
  CachedObjectPtr got = s.Get("a/y");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->json, Pod("a", "y", "n2", "2").Dump());
  EXPECT_EQ(got->labels, (kube::StringMap{{"app", "web"}}));
  EXPECT_EQ(got->resource_version, "2");
  EXPECT_EQ(s.Get("y"), nullptr);

  EXPECT_EQ(Keys(*s.ByIndex(kNamespaceIndex, "a")), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(Keys(*s.ByIndex("node", "n1")), (std::vector<std::string>{"a/x", "b/x"}));

  // Moving a/x to n2 moves it in the index; the old entry is returned.
  kube::Object moved = Pod("a", "x", "n2", "4");
  CachedObjectPtr old = s.Upsert(MakeCachedObject(moved));  // indexes decode it themselves
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->resource_version, "1");
  EXPECT_EQ(Keys(*s.ByIndex("node", "n1")), (std::vector<std::string>{"b/x"}));
  EXPECT_EQ(Keys(*s.ByIndex("node", "n2")), (std::vector<std::string>{"a/x", "a/y"}));

  EXPECT_NE(s.Delete("b/x"), nullptr);
  EXPECT_EQ(s.Delete("b/x"), nullptr);
  EXPECT_TRUE(s.ByIndex("node", "n1")->empty());
  // The namespace index follows replacements and deletions as well.
  EXPECT_EQ(Keys(*s.ByIndex(kNamespaceIndex, "a")), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_TRUE(s.ByIndex(kNamespaceIndex, "b")->empty());
  EXPECT_EQ(s.ListKeys(), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(s.Size(), 2u);
}

TEST(StoreTest, IndexersAddedLaterIndexWhatIsStored) {
  Store s;
  kube::Object p = Pod("a", "x", "n1", "1");
  s.Upsert(MakeCachedObject(p), &p);
  ASSERT_FALSE(s.AddIndexers({{"node", ByNode()}}));
  EXPECT_EQ(Keys(*s.ByIndex("node", "n1")), (std::vector<std::string>{"a/x"}));
}

TEST(StoreTest, Errors) {
  Store s;
  ASSERT_FALSE(s.AddIndexers({{"node", ByNode()}}));
  EXPECT_EQ(s.AddIndexers({{"node", ByNode()}}).message(), "indexer conflict: node");
  EXPECT_EQ(s.AddIndexers({{"namespace", ByNode()}}).message(), "indexer conflict: namespace");
  EXPECT_EQ(s.ByIndex("zone", "z").error().message(), "Index with name zone does not exist");
}

}  // namespace
}  // namespace ctrl
