/*
 * Checks the encoders and decoders against fixed text and against each other. The first test
 * encodes known bytes in both alphabets and decodes them back; the second runs the three decoders
 * over inputs that some accept and others refuse, comparing either the decoded text or the full
 * error with its offset.
 */
#include "kube/core/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kube {
namespace {

TEST(Base64Test, EncodesBothForms) {
  struct Case {
    std::string data;
    std::string standard;
    std::string url;
  };
  // The bytes fb ff split into the sextets 62, 63 and 60, so the last row covers the two
  // characters in which the alphabets differ.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"hello", "aGVsbG8=", "aGVsbG8"},
                        {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.data), c.standard);
    EXPECT_EQ(Base64URLEncode(c.data), c.url);
    EXPECT_EQ(Base64Decode(c.standard).value(), c.data);
    EXPECT_EQ(Base64DecodeStrict(c.standard).value(), c.data);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.data);
  }
  // The last string is built with its length because it begins with a NUL, where a plain literal
  // would end.
  for (const std::string& s :
       std::vector<std::string>{"", "h", "he", "hel", "hello world", std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)).value(), s);
  }
}

TEST(Base64Test, DecodersDifferInWhatTheyForgive) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Decoder decode;
    const char* in;
    // Null in the rows that expect an error, just as error is null in the others, so one of the
    // two is set in each row.
    const char* want;   // decoded text
    const char* error;  // or the error
  };
  // Offsets count skipped characters too. Missing padding is reported at the end of the text, so
  // the strict decoder fails aGVsbG8 at 7, while a lone last sextet is reported at its own place,
  // so Zm9vY fails at 4.
  const Case cases[] = {
      {"lenient", Base64Decode, "aGVsbG8=", "hello", nullptr},
      {"lenient", Base64Decode, "aGVsbG8", "hello", nullptr},
      {"lenient", Base64Decode, "aGVs\nbG8h", "hello!", nullptr},
      {"lenient", Base64Decode, "aGVs bG8h", "hello!", nullptr},
      {"lenient", Base64Decode, "aA==", "h", nullptr},
      {"lenient", Base64Decode, "aGVsbG8*", nullptr, "illegal base64 data at input byte 7"},
      {"lenient", Base64Decode, "a", nullptr, "illegal base64 data at input byte 0"},
      {"lenient", Base64Decode, "aA=a", nullptr, "illegal base64 data at input byte 3"},
      {"lenient", Base64Decode, "aGVsbG8==", nullptr, "illegal base64 data at input byte 8"},
      {"lenient", Base64Decode, "=", nullptr, "illegal base64 data at input byte 0"},
      {"strict", Base64DecodeStrict, "aGVs\r\nbG8h", "hello!", nullptr},
      {"strict", Base64DecodeStrict, "aGVsbG8", nullptr, "illegal base64 data at input byte 7"},
      {"strict", Base64DecodeStrict, "Zg=", nullptr, "illegal base64 data at input byte 3"},
      {"strict", Base64DecodeStrict, "Z$==", nullptr, "illegal base64 data at input byte 1"},
      {"strict", Base64DecodeStrict, "aGVs bG8h", nullptr, "illegal base64 data at input byte 4"},
      {"url", Base64URLDecode, "-_8", "\xfb\xff", nullptr},
      {"url", Base64URLDecode, "Zg==", nullptr, "illegal base64 data at input byte 2"},
      {"url", Base64URLDecode, "+/8", nullptr, "illegal base64 data at input byte 0"},
      {"url", Base64URLDecode, "Zm9vY", nullptr, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    // Names repeat from row to row, so the input is added to tell them apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.in);
    auto got = c.decode(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kube
