/*
 * Checks that ApplyPatch turns a target document and a patch text into the expected document, and
 * that bad patches and content types come back as errors with the right HTTP code. The first two
 * tests loop over tables, so a new case is one more row; the last calls PatchTypeFromContentType
 * directly. No state is shared between cases, since each one parses its own target.
 */
#include "tools/kubesim/patch.h"

#include <gtest/gtest.h>

namespace kubesim {
namespace {

using kube::Json;

TEST(PatchTest, AppliesEachPatchType) {
  struct Case {
    const char* name;
    PatchType type;
    const char* target;
    const char* patch;
    const char* want;
  };
  // The directive keys steer a strategic merge and must not appear in the result: the
  // $setElementOrder row names both containers but patches only b, and wants a kept unchanged and
  // still first.
  const Case cases[] = {
      {"merge adds and replaces", PatchType::kMerge, R"({"a":1,"b":{"c":2}})", R"({"b":{"d":3},"e":4})",
       R"({"a":1,"b":{"c":2,"d":3},"e":4})"},
      {"merge null deletes", PatchType::kMerge, R"({"a":1,"b":{"c":2}})", R"({"b":{"c":null}})",
       R"({"a":1,"b":{}})"},
      {"merge replaces lists", PatchType::kMerge, R"({"l":[1,2,3]})", R"({"l":[4]})", R"({"l":[4]})"},
      {"strategic merges containers by name", PatchType::kStrategicMerge,
       R"({"spec":{"containers":[{"name":"a","image":"x"},{"name":"b","image":"y"}]}})",
       R"({"spec":{"$setElementOrder/containers":[{"name":"a"},{"name":"b"}],"containers":[{"name":"b","image":"z"}]}})",
       R"({"spec":{"containers":[{"name":"a","image":"x"},{"name":"b","image":"z"}]}})"},
      {"strategic deletes a keyed element", PatchType::kStrategicMerge,
       R"({"conditions":[{"type":"A","status":"True"},{"type":"B","status":"False"}]})",
       R"({"conditions":[{"type":"A","$patch":"delete"}]})", R"({"conditions":[{"type":"B","status":"False"}]})"},
      {"strategic replace directive", PatchType::kStrategicMerge, R"({"m":{"a":1,"b":2}})",
       R"({"m":{"$patch":"replace","c":3}})", R"({"m":{"c":3}})"},
      {"strategic retainKeys", PatchType::kStrategicMerge, R"({"s":{"type":"A","a":{"x":1}}})",
       R"({"s":{"$retainKeys":["type"],"type":"B"}})", R"({"s":{"type":"B"}})"},
      {"strategic deletes from a primitive list", PatchType::kStrategicMerge,
       R"({"metadata":{"finalizers":["a","b"]}})", R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a"]}})",
       R"({"metadata":{"finalizers":["b"]}})"},
      {"json patch", PatchType::kJSON, R"({"a":{"b":1}})",
       R"([{"op":"replace","path":"/a/b","value":2},{"op":"add","path":"/c","value":[1]}])",
       R"({"a":{"b":2},"c":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyPatch(c.type, Json::parse(c.target), c.patch);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
    // also ends the test before the remaining rows run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Both sides are parsed values, so whitespace in the expected text does not matter.
    EXPECT_EQ(*got, Json::parse(c.want));
  }
}

TEST(PatchTest, RejectsBadPatches) {
  struct Case {
    const char* name;
    PatchType type;
    const char* patch;
    int code;
  };
  // A patch whose text or top-level shape is wrong is a 400; a well-formed JSON patch whose
  // operation cannot be carried out on the target is a 422.
  const Case cases[] = {
      {"not json", PatchType::kMerge, "{", 400},
      {"merge patch of an array", PatchType::kMerge, "[1]", 400},
      {"json patch of an object", PatchType::kJSON, "{}", 400},
      {"json patch on a missing path", PatchType::kJSON, R"([{"op":"remove","path":"/nope"}])", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyPatch(c.type, Json::parse(R"({"a":1})"), c.patch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(kube::CodeForError(got.error()), c.code);
  }
}

TEST(PatchTest, ContentTypes) {
  // The charset parameter after the semicolon must not stop the media type from being recognised.
  EXPECT_EQ(*PatchTypeFromContentType("application/merge-patch+json; charset=utf-8", true), PatchType::kMerge);
  EXPECT_EQ(*PatchTypeFromContentType("application/strategic-merge-patch+json", true), PatchType::kStrategicMerge);
  EXPECT_EQ(*PatchTypeFromContentType("application/json-patch+json", false), PatchType::kJSON);
  // The same media type was accepted above with true as the second argument; with false it is
  // refused, and the message's list leaves it out.
  auto custom = PatchTypeFromContentType("application/strategic-merge-patch+json", false);
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(custom.error().message(),
            "the body of the request was in an unknown format - accepted media types include: "
            "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml");
  EXPECT_EQ(kube::CodeForError(custom.error()), 415);
}

}  // namespace
}  // namespace kubesim
