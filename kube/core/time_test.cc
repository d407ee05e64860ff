/*
 * Tests Time through its text and JSON forms: accepted texts are normalized to UTC seconds,
 * malformed ones give an error, and the zero time stays distinct from Unix second 0.
 */
#include "kube/core/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kube {
namespace {

// The -01:00 row crosses a month end: 23:59:59 on February 29 plus one hour is 00:59:59 on March
// 1.
TEST(TimeTest, ParsesRFC3339AndWritesUTCSeconds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.999999Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00+02:30", "2024-05-01T10:00:00Z"},
      {"2024-02-29T23:59:59-01:00", "2024-03-01T00:59:59Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->String(), c.out);
    // Formatting must lose nothing that Parse kept, so reading the output again gives the same
    // second.
    EXPECT_EQ(Time::Parse(t->String())->Unix(), t->Unix());
  }
  EXPECT_EQ(Time::Parse("1970-01-01T00:00:10Z")->Unix(), 10);
}

// Includes texts of the right shape with impossible values, such as February 29 in 2023, which is
// no leap year.
TEST(TimeTest, RejectsMalformedTexts) {
  const char* bad[] = {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z", "2023-02-29T10:00:00Z",
                       "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200",
                       "2024-05-01T10:00:00Zjunk", "x024-05-01T10:00:00Z"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto t = Time::Parse(s);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().message().find("parsing time"), std::string::npos);
  }
}

TEST(TimeTest, ZeroTimeIsNullInJSON) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time().ToJSON().is_null());
  EXPECT_TRUE(Time::FromJSON(nullptr)->IsZero());
  EXPECT_TRUE(Time::FromJSON("")->IsZero());
  EXPECT_FALSE(Time::FromJSON(5).ok());
  EXPECT_EQ(Time::FromUnix(0).ToJSON(), "1970-01-01T00:00:00Z");
  // The zero flag is compared before the seconds; by seconds alone, 0 would sort after -100.
  EXPECT_TRUE(Time() < Time::FromUnix(-100));
}

}  // namespace
}  // namespace kube
