/*
 * Runs tables of inputs through the ways of making the value and of reading it back, then through
 * percentage scaling. Failing inputs are checked by their exact message, so a change of wording in
 * the conversion code shows up here. Many rows sit at the edges of int32, int64 and uint64, where
 * the code moves from one branch to another.
 */
#include "kube/core/int_or_string.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kube {
namespace {

TEST(IntOrStringTest, ReadsNumbersAndStringsFromJSON) {
  struct Case {
    nlohmann::json in;
    bool is_int;
    int32_t int_val;
    const char* str_val;
    const char* text;
  };
  // The quoted "8080" stays a string with int_val 0, since a JSON string is not parsed as a
  // number. The two ends of int32 are the last integers accepted.
  const Case cases[] = {
      {5, true, 5, "", "5"},
      {-7, true, -7, "", "-7"},
      {0, true, 0, "", "0"},
      {2147483647, true, 2147483647, "", "2147483647"},
      {-2147483648LL, true, std::numeric_limits<int32_t>::min(), "", "-2147483648"},
      {"25%", false, 0, "25%", "25%"},
      {"http", false, 0, "http", "http"},
      {"8080", false, 0, "8080", "8080"},
      {"", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto v = IntOrString::FromJSON(c.in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->is_int(), c.is_int);
    EXPECT_EQ(v->type(), c.is_int ? IntOrString::Type::kInt : IntOrString::Type::kString);
    EXPECT_EQ(v->int_val(), c.int_val);
    EXPECT_EQ(v->str_val(), c.str_val);
    EXPECT_EQ(v->String(), c.text);
    EXPECT_EQ(v->ToJSON(), c.in);
    // Reading the written JSON again must give an equal value, which covers type, integer and
    // string together.
    EXPECT_EQ(IntOrString::FromJSON(v->ToJSON()).value(), *v);
  }
}

TEST(IntOrStringTest, RejectsOtherJSONValues) {
  struct Case {
    nlohmann::json in;
    const char* err;
  };
  // The LL rows are held as signed numbers and the uint64_t row as unsigned, so both range checks
  // are reached. 1.0 is refused for being floating point, and its message shows it as 1. The null
  // row reaches the default branch, which takes the name from the JSON library.
  const Case cases[] = {
      {true, "json: cannot unmarshal bool into Go value of type int32"},
      {nlohmann::json::object(), "json: cannot unmarshal object into Go value of type int32"},
      {nlohmann::json::array(), "json: cannot unmarshal array into Go value of type int32"},
      {nullptr, "json: cannot unmarshal null into Go value of type int32"},
      {1.5, "json: cannot unmarshal number 1.5 into Go value of type int32"},
      {1.0, "json: cannot unmarshal number 1 into Go value of type int32"},
      {2147483648LL, "json: cannot unmarshal number 2147483648 into Go value of type int32"},
      {-2147483649LL, "json: cannot unmarshal number -2147483649 into Go value of type int32"},
      {uint64_t{18446744073709551615u}, "json: cannot unmarshal number 18446744073709551615 into Go value of type int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto v = IntOrString::FromJSON(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.err);
    EXPECT_EQ(v.error().kind(), Error::Kind::kDecode);
  }
}

TEST(IntOrStringTest, ParsesTextAndReadsIntegerValues) {
  struct Case {
    const char* in;
    bool is_int;
    int64_t int_value;
  };
  // 2147483648 is past int32, so it stays a string, yet IntValue still reads it as that number.
  // Twenty nines pass even uint64 and read as the int64 limit of their sign. The space in " 1" is
  // a syntax error, hence 0.
  const Case cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"+3", true, 3},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 2147483648},
      {"99999999999999999999", false, std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", false, std::numeric_limits<int64_t>::min()},
      {"http", false, 0},
      {"25%", false, 0},
      {" 1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IntOrString v = IntOrString::Parse(c.in);
    EXPECT_EQ(v.is_int(), c.is_int);
    EXPECT_EQ(v.IntValue(), c.int_value);
    // Of these rows only "+3" prints differently from its input. For the empty input, in[0] is the
    // terminating NUL, so the index is valid.
    EXPECT_EQ(v.String(), c.in[0] == '+' ? std::string(c.in + 1) : std::string(c.in));
  }
  EXPECT_EQ(IntOrString().String(), "0");
  EXPECT_EQ(IntOrString::FromInt(3), IntOrString::Parse("3"));
  // Both print as 3, but the stored type differs and equality compares it.
  EXPECT_FALSE(IntOrString::FromInt(3) == IntOrString::FromString("3"));
}

TEST(IntOrStringTest, ScalesIntegersAndPercentages) {
  struct Case {
    IntOrString in;
    int total;
    bool round_up;
    int want;
  };
  // An integer ignores the total, even 0. 25% of 3 is 0.75, so the direction decides between 1 and
  // 0. 9999999999% fits int64, but of 1000 it is 99999999990, which is past int and is clamped.
  const Case cases[] = {
      {IntOrString::FromInt(123), 0, false, 123},
      {IntOrString::FromInt(-5), 100, true, -5},
      {IntOrString::FromString("90%"), 100, true, 90},
      {IntOrString::FromString("90%"), 95, true, 86},
      {IntOrString::FromString("90%"), 95, false, 85},
      {IntOrString::FromString("25%"), 3, true, 1},
      {IntOrString::FromString("25%"), 3, false, 0},
      {IntOrString::FromString("0%"), 10, true, 0},
      {IntOrString::FromString("+50%"), 5, true, 3},
      {IntOrString::FromString("-10%"), 15, true, -1},
      {IntOrString::FromString("-10%"), 15, false, -2},
      {IntOrString::FromString("200%"), 7, true, 14},
      {IntOrString::FromString("9999999999%"), 1000, true, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.String() + " of " + std::to_string(c.total));
    auto v = GetScaledValueFromIntOrPercent(c.in, c.total, c.round_up);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(IntOrStringTest, RejectsWhatIsNotAPercentage) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The first three rows fail the test for a final percent sign. A bare "%" passes it and leaves
  // no digits to parse. Twenty nines overflow in the parser, so they give an error rather than a
  // clamped result.
  const Case cases[] = {
      {"90", "invalid value for IntOrString: invalid type: string is not a percentage"},
      {"90#", "invalid value for IntOrString: invalid type: string is not a percentage"},
      {"", "invalid value for IntOrString: invalid type: string is not a percentage"},
      {"%", "invalid value for IntOrString: invalid value \"%\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"#%", "invalid value for IntOrString: invalid value \"#%\": strconv.Atoi: parsing \"#\": invalid syntax"},
      {"1.5%", "invalid value for IntOrString: invalid value \"1.5%\": strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"99999999999999999999%",
       "invalid value for IntOrString: invalid value \"99999999999999999999%\": strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = GetScaledValueFromIntOrPercent(IntOrString::FromString(c.in), 100, true);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.err);
  }
}

}  // namespace
}  // namespace kube
