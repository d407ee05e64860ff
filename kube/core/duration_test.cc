/*
 * Checks parsing and formatting against fixed tables, then against random text. The tables cover
 * signs, fractions, units, error texts and both ends of the int64 range. The formatting and random
 * tests also parse the formatted text again and expect the same count.
 */
#include "kube/core/duration.h"

#include <gtest/gtest.h>

#include <random>

namespace kube {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, ParseTable) {
  struct Case {
    std::string text;
    int64_t nanos;
    std::string error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"5s", 5'000'000'000, ""},
      {"+5s", 5'000'000'000, ""},
      {"-5s", -5'000'000'000, ""},
      {"1.5h", 5'400'000'000'000, ""},
      {"2h45m", 9'900'000'000'000, ""},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006, ""},
      {"3\xC2\xB5s", 3'000, ""},
      {"3\xCE\xBCs", 3'000, ""},
      {".5s", 500'000'000, ""},
      {"5.s", 5'000'000'000, ""},
      {"100ms", 100'000'000, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"0.100000000000000000000h", 360'000'000'000, ""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"s", 0, "time: invalid duration \"s\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1\xFFs", 0, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> d = ParseDuration(c.text);
    // An empty expected text stands for success. The message is compared in both cases, the count
    // only when parsing succeeded, so nanos is just a filler in the failing rows.
    EXPECT_EQ(d.error().message(), c.error);
    if (d.ok()) {
      EXPECT_EQ(d->count(), c.nanos);
    }
  }
}

TEST(DurationTest, FormatTable) {
  struct Case {
    int64_t nanos;
    std::string text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {3'300'000'000, "3.3s"},
      {-4'000'000'000, "-4s"},
      {90'000'000'000, "1m30s"},
      {3'723'004'005'006, "1h2m3.004005006s"},
      {3'600'000'000'000, "1h0m0s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text);
    Result<nanoseconds> back = ParseDuration(c.text);
    // ASSERT leaves the test here, before a failed result would be dereferenced below.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->count(), c.nanos);
  }
}

// Arbitrary texts either fail or read back to the same duration.
TEST(DurationTest, ArbitraryTextsRoundTrip) {
  // Valid pieces are mixed with a lone lead byte of a two-byte character, an unknown unit and the
  // largest int64, so that joined texts also hit the error and overflow paths.
  static constexpr std::string_view kPieces[] = {"-", "+", ".", "0", "1", "9", "h", "m", "s", "ms", "us",
                                                 "ns", "\xC2\xB5s", "\xC2", "d", "9223372036854775807"};
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    // Joins zero to five pieces; the empty text is among the cases.
    for (size_t k = rng() % 6; k > 0; --k) text += kPieces[rng() % std::size(kPieces)];
    Result<nanoseconds> d = ParseDuration(text);
    if (!d.ok()) continue;
    // Durations are compared, not texts, since "60s" is written back as "1m0s".
    Result<nanoseconds> back = ParseDuration(FormatDuration(*d));
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, *d) << text;
  }
}

}  // namespace
}  // namespace kube
