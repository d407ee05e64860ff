#include "ctrl/cache/store.h"

#include <gtest/gtest.h>

namespace ctrl {
namespace {

// The arguments are spliced into the JSON text unescaped, so they must hold no quotes, backslashes
// or control characters. With one-letter names the text is about 140 bytes, below the 256 where
// compression starts.
kube::Object Pod(const std::string& ns, const std::string& name, const std::string& node, const std::string& rv) {
  auto o = kube::Object::Parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
                               R"(","namespace":")" + ns + R"(","resourceVersion":")" + rv +
                               R"(","labels":{"app":"web"}},"spec":{"nodeName":")" + node + R"("}})");
  EXPECT_TRUE(o.ok());
  return *o;
}

// Copies each key into its own string, because Key() is a view into the entry's block and the
// lists passed in are often temporaries.
std::vector<std::string> Keys(const std::vector<CachedObjectPtr>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.emplace_back(c->Key());
  return out;
}

// Gives exactly one value per object; a spec without nodeName is indexed under the empty string.
IndexFunc ByNode() {
  return [](const kube::Object& o) {
    return std::vector<std::string>{o.json()["spec"].value("nodeName", "")};
  };
}

TEST(StoreTest, KeepsCompactCopiesAndIndexes) {
  Store store;
  StoreWriter s(store);
  // An Error tests true when it holds a failure, so false here means the index was added.
  ASSERT_FALSE(s.AddIndexers({{"node", ByNode()}}));
  for (const auto& p : {Pod("a", "x", "n1", "1"), Pod("a", "y", "n2", "2"), Pod("b", "x", "n1", "3")}) {
    EXPECT_EQ(s.Upsert(MakeCachedObject(p), &p), nullptr);
  }
  CachedObjectPtr got = store.Get("a/y");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got->JSON(), Pod("a", "y", "n2", "2").Dump());
  EXPECT_EQ(got->Labels(), (kube::StringMap{{"app", "web"}}));
  EXPECT_EQ(got->ResourceVersion(), "2");
  // A bare name is the key of a cluster-scoped object only, so it does not find a namespaced one.
  EXPECT_EQ(store.Get("y"), nullptr);

  EXPECT_EQ(Keys(*store.ByIndex(kNamespaceIndex, "a")), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(Keys(*store.ByIndex("node", "n1")), (std::vector<std::string>{"a/x", "b/x"}));

  // Moving a/x to n2 moves it in the index; the old entry is returned.
  kube::Object moved = Pod("a", "x", "n2", "4");
  CachedObjectPtr old = s.Upsert(MakeCachedObject(moved));  // indexes decode it themselves
  ASSERT_NE(old, nullptr);
  // The replaced entry stays readable because the returned pointer shares ownership of its block.
  EXPECT_EQ(old->ResourceVersion(), "1");
  EXPECT_EQ(store.Get("a/x")->ResourceVersion(), "4");
  EXPECT_EQ(Keys(*store.ByIndex("node", "n1")), (std::vector<std::string>{"b/x"}));
  EXPECT_EQ(Keys(*store.ByIndex("node", "n2")), (std::vector<std::string>{"a/x", "a/y"}));

  EXPECT_NE(s.Delete("b/x"), nullptr);
  EXPECT_EQ(s.Delete("b/x"), nullptr);
  // Removing the last key of a value drops the value from the index, and looking up an absent
  // value gives an empty list, while an unknown index name is an error.
  EXPECT_TRUE(store.ByIndex("node", "n1")->empty());
  // The namespace index follows replacements and deletions as well.
  EXPECT_EQ(Keys(*store.ByIndex(kNamespaceIndex, "a")), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_TRUE(store.ByIndex(kNamespaceIndex, "b")->empty());
  EXPECT_EQ(store.ListKeys(), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(store.Size(), 2u);
}

TEST(StoreTest, IndexersAddedLaterIndexWhatIsStored) {
  Store store;
  StoreWriter s(store);
  kube::Object p = Pod("a", "x", "n1", "1");
  s.Upsert(MakeCachedObject(p), &p);
  ASSERT_FALSE(s.AddIndexers({{"node", ByNode()}}));
  EXPECT_EQ(Keys(*store.ByIndex("node", "n1")), (std::vector<std::string>{"a/x"}));
}

// Large texts are kept compressed; small ones, where a frame gains little,
// as they are. Every form reads back as the exact text.
TEST(StoreTest, CompressesOnlyWhatShrinks) {
  // Repetitive, like the schemas of large definitions.
  std::string schema;
  for (int i = 0; i < 200; ++i) schema += "{\"type\":\"string\",\"description\":\"field " + std::to_string(i) + "\"}";
  struct Case {
    const char* name;
    std::string payload;
    bool compressed;
  } cases[] = {
      {"small", "x", false},
      {"just past the size that is compressed", std::string(300, 'a'), true},
      {"large and repetitive", schema, true},
      {"larger than the largest window", schema + schema + schema + schema, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Object o = Pod("a", "x", "n1", "1");
    o.json()["spec"]["payload"] = c.payload;
    CachedObjectPtr cached = MakeCachedObject(o);
    EXPECT_EQ(cached->JSONSize(), o.Dump().size());
    EXPECT_EQ(cached->StoredSize() < cached->JSONSize(), c.compressed) << cached->StoredSize();
    if (c.compressed && c.payload.size() > 1000) {
      EXPECT_LT(cached->StoredSize(), cached->JSONSize() / 4);
    }
    EXPECT_EQ(*cached->JSON(), o.Dump());
    kube::Result<kube::Object> decoded = cached->Decode();
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->json(), o.json());
  }

  // A damaged frame is an error of the read, not a crash.
  kube::Object o = Pod("a", "x", "n1", "1");
  o.json()["spec"]["payload"] = schema;
  CachedObjectPtr good = MakeCachedObject(o);
  std::string_view stored = good->Stored();
  EXPECT_FALSE(CachedObject::Make("a", "x", "1", stored.substr(0, stored.size() / 2), good->JSONSize())
                   ->Decode()
                   .ok());
  // A frame of another length, longer or shorter.
  EXPECT_FALSE(CachedObject::Make("a", "x", "1", stored, good->JSONSize() + 1)->JSON().ok());
  EXPECT_FALSE(CachedObject::Make("a", "x", "1", stored, good->JSONSize() - 1)->JSON().ok());
}

// Small objects compress against a dictionary of the text Kubernetes objects
// share: a namespace, a few hundred bytes with little repetition of its own,
// is kept in under half its size, and reads back exactly.
TEST(StoreTest, SmallObjectsCompressAgainstTheSharedText) {
  auto ns = kube::Object::Parse(
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"creationTimestamp":"2027-01-03T17:00:00Z",)"
      R"("labels":{"kubernetes.io/metadata.name":"team-a-1234"},"name":"team-a-1234","resourceVersion":"11234",)"
      R"("uid":"6f1c2b7e-6a3d-4f25-9b7e-100000001234"},"spec":{"finalizers":["kubernetes"]},)"
      R"("status":{"phase":"Active"}})");
  ASSERT_TRUE(ns.ok());
  CachedObjectPtr cached = MakeCachedObject(*ns);
  EXPECT_LT(cached->StoredSize(), cached->JSONSize() / 2) << cached->StoredSize() << " of " << cached->JSONSize();
  EXPECT_EQ(*cached->JSON(), ns->Dump());
}

// Objects without a namespace are found under the namespace index's empty
// value, in key order, beside namespaced ones of the same store.
TEST(StoreTest, ObjectsWithoutANamespaceAreFoundByTheEmptyNamespace) {
  Store store;
  StoreWriter s(store);
  for (const char* name : {"b", "a", "c"}) {
    auto o = kube::Object::Parse(std::string(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")") + name +
                                 R"(","resourceVersion":"1"}})");
    ASSERT_TRUE(o.ok());
    s.Upsert(MakeCachedObject(*o));
  }
  kube::Object pod = Pod("a", "x", "n1", "1");
  s.Upsert(MakeCachedObject(pod), &pod);
  EXPECT_EQ(Keys(*store.ByIndex(kNamespaceIndex, "")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Keys(*store.ByIndex(kNamespaceIndex, "a")), (std::vector<std::string>{"a/x"}));
  s.Delete("b");
  EXPECT_EQ(Keys(*store.ByIndex(kNamespaceIndex, "")), (std::vector<std::string>{"a", "c"}));
}

// The fields packed in front of the text read back as given, whatever bytes
// they hold; the labels come from the text.
TEST(StoreTest, PackedFieldsReadBack) {
  struct Case {
    const char* name;
    std::string ns, obj_name, rv;
    std::string json;
    kube::StringMap labels;
    std::string key;
  } cases[] = {
      {"namespaced", "ns", "web", "42", R"({"metadata":{"labels":{"app":"web","tier":""}}})",
       {{"app", "web"}, {"tier", ""}}, "ns/web"},
      {"cluster-scoped", "", "node-1", "7", "{}", {}, "node-1"},
      {"odd bytes", std::string("n\0s", 3), std::string("x\0", 2), "", R"({"metadata":{"labels":{"a\u0000b":""}}})",
       {{std::string("a\0b", 3), ""}}, std::string("n\0s/x\0", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObjectPtr o = CachedObject::Make(c.ns, c.obj_name, c.rv, c.json, c.json.size());
    EXPECT_EQ(o->Namespace(), c.ns);
    EXPECT_EQ(o->Name(), c.obj_name);
    EXPECT_EQ(o->Key(), c.key);
    EXPECT_EQ(o->ResourceVersion(), c.rv);
    EXPECT_EQ(o->Labels(), c.labels);
    EXPECT_EQ(*o->JSON(), c.json);
  }
}

TEST(StoreTest, Errors) {
  Store store;
  StoreWriter s(store);
  ASSERT_FALSE(s.AddIndexers({{"node", ByNode()}}));
  EXPECT_EQ(s.AddIndexers({{"node", ByNode()}}).message(), "indexer conflict: node");
  // The constructor registers "namespace", so it conflicts even though no caller added it.
  EXPECT_EQ(s.AddIndexers({{"namespace", ByNode()}}).message(), "indexer conflict: namespace");
  EXPECT_EQ(store.ByIndex("zone", "z").error().message(), "Index with name zone does not exist");
}

}  // namespace
}  // namespace ctrl
