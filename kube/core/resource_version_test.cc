#include "kube/core/resource_version.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(CompareResourceVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"5", "5", 0},
      {"5", "12", -1},  // by value, not by text
      {"12", "5", 1},
      {"19", "20", -1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},  // beyond 64 bits
      {"0", "1", std::nullopt},    // never a live version
      {"05", "5", std::nullopt},   // leading zero
      {"", "5", std::nullopt},
      {"5", "-1", std::nullopt},
      {"abc", "abc", std::nullopt},  // opaque: only equality is known
      {"5 ", "5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareResourceVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kube
