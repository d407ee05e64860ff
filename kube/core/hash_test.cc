/*
 * Pins the hash to known values and checks what the object digest must and must not react to. One
 * fixture is the baseline: it is compared with a second copy of itself, with the same content
 * built in another order, and with edited copies. A last test hashes a very deep document.
 */
#include "kube/core/hash.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(HashTest, Fnv1KnownVectors) {
  struct Case {
    std::string_view in;
    uint32_t want;
  };
  // The NUL case needs an explicit length, since a plain literal would be read as empty. Its byte
  // changes nothing in the exclusive-or, but the multiply still happens and gives 0x050c5d1f;
  // exclusive-or with 'a' (0x61) instead gives 0x050c5d7e.
  const Case cases[] = {
      {"", 2166136261u},        // the offset basis
      {"a", 0x050c5d7eu},       // 84696446; FNV-1a would give 0xe40c292c
      {"foobar", 0x31f0b262u},  // 837857890
      {std::string_view("\0", 1), 0x050c5d1fu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Fnv1Hash32(c.in), c.want);
  }
}

Object Deployment() {
  return Object(Json::parse(R"({
    "apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "gk", "namespace": "gatekeeper-system"},
    "spec": {"replicas": 3, "template": {"spec": {"containers": [{"name": "manager", "image": "x:\"1\""}]}}}})"));
}

TEST(HashTest, DigestIsStableDecimalText) {
  // The rendering hashed is
  //   apps/v1, Kind=Deployment\n{"apiVersion":"apps/v1",...,"image":"x:\"1\"","name":"manager"}]}}}}
  // A change of this value makes every tuned deployment on every cluster
  // differ once: change it only on purpose.
  EXPECT_EQ(HashObject(Deployment()), "1490851494");
  EXPECT_EQ(HashObject(Deployment()), HashObject(Deployment()));
}

// The 3 assigned here is stored as a signed integer, the parsed one in the fixture as unsigned, so
// equality also relies on both rendering as the same digits.
TEST(HashTest, InsertionOrderDoesNotMatter) {
  Json a = Json::object();
  a["kind"] = "Deployment";
  a["apiVersion"] = "apps/v1";
  a["spec"]["replicas"] = 3;
  a["spec"]["template"]["spec"]["containers"] = Json::array({{{"image", "x:\"1\""}, {"name", "manager"}}});
  a["metadata"]["namespace"] = "gatekeeper-system";
  a["metadata"]["name"] = "gk";
  EXPECT_EQ(HashObject(Object(a)), HashObject(Deployment()));
}

TEST(HashTest, AnyChangeChangesTheDigest) {
  const std::string base = HashObject(Deployment());
  struct Case {
    const char* name;
    void (*mutate)(Json&);
  };
  const Case cases[] = {
      {"replica count", [](Json& j) { j["spec"]["replicas"] = 4; }},
      {"replica count as text", [](Json& j) { j["spec"]["replicas"] = "3"; }},
      {"replica count as float", [](Json& j) { j["spec"]["replicas"] = 3.5; }},
      {"image", [](Json& j) { j["spec"]["template"]["spec"]["containers"][0]["image"] = "x:2"; }},
      {"kind", [](Json& j) { j["kind"] = "StatefulSet"; }},
      {"api version", [](Json& j) { j["apiVersion"] = "apps/v1beta1"; }},
      {"new annotation", [](Json& j) { j["metadata"]["annotations"]["a"] = "b"; }},
      {"empty map added", [](Json& j) { j["metadata"]["labels"] = Json::object(); }},
      {"null added", [](Json& j) { j["status"] = nullptr; }},
      {"list order", [](Json& j) {
         // Adds a container and then puts it first, so the list differs from the baseline in
         // length as well as in order.
         j["spec"]["template"]["spec"]["containers"].push_back({{"name", "second"}});
         std::swap(j["spec"]["template"]["spec"]["containers"][0], j["spec"]["template"]["spec"]["containers"][1]);
       }},
      {"quote moved", [](Json& j) { j["spec"]["template"]["spec"]["containers"][0]["image"] = "x:\\\"1\""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case keeps one edit from leaking into the next.
    Object o = Deployment();
    c.mutate(o.json());
    const std::string digest = HashObject(o);
    EXPECT_NE(digest, base);
    ASSERT_FALSE(digest.empty());
    // The largest sum, 4294967295, has 10 digits. Reading the text back and printing it again
    // would expose a sign, a leading zero or trailing characters.
    EXPECT_LE(digest.size(), 10u);
    EXPECT_TRUE(digest == "0" || digest[0] != '0');
    EXPECT_EQ(std::to_string(std::stoul(digest)), digest);
  }
}

TEST(HashTest, DeepNestingDoesNotExhaustTheStack) {
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  Object o;
  // Moving hands over the nested arrays as they are; a copy would recurse once per level inside
  // the JSON library.
  o.json()["spec"] = std::move(deep);
  EXPECT_FALSE(HashObject(o).empty());
}

}  // namespace
}  // namespace kube
