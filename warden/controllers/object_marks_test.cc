/*
 * Runs both mark tests over one table of JSON objects, so that each row pins the two answers side
 * by side.
 */
#include "warden/controllers/object_marks.h"

#include <string>

#include <gtest/gtest.h>

namespace warden::controllers {
namespace {

using kube::Json;
using kube::Object;

TEST(ObjectTestsTest, ManagedAndGatekeeperResource) {
  struct Case {
    const char* name;
    std::string json;  // "" for no object
    bool managed;
    bool gatekeeper;
  };
  // The last row swaps the two keys between labels and annotations: a test that looked in both
  // maps would wrongly answer true there.
  const Case cases[] = {
      {"no object", "", false, false},
      {"no metadata", R"({})", false, false},
      {"marker true, label yes", R"({"metadata":{"annotations":{"zarn.halden.io/managed":"true"},"labels":{"gatekeeper.sh/system":"yes"}}})", true, true},
      {"any value counts", R"({"metadata":{"annotations":{"zarn.halden.io/managed":"false"},"labels":{"gatekeeper.sh/system":""}}})", true, true},
      {"keys in the wrong map", R"({"metadata":{"labels":{"zarn.halden.io/managed":"true"},"annotations":{"gatekeeper.sh/system":"yes"}}})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without an object has no text to parse, so it is checked with null pointers and
    // leaves the loop early.
    if (c.json.empty()) {
      EXPECT_EQ(kvtManaged(nullptr), c.managed);
      EXPECT_EQ(isGatekeeperResource(nullptr), c.gatekeeper);
      continue;
    }
    Object o(Json::parse(c.json));
    EXPECT_EQ(kvtManaged(&o), c.managed);
    EXPECT_EQ(isGatekeeperResource(&o), c.gatekeeper);
  }
}

}  // namespace
}  // namespace warden::controllers
