/*
 * Checks the decoder against bodies that zlib compresses here, intact, joined and damaged. Decode
 * runs each table case through a fresh decoder in the order the decoder needs: Feed once the input
 * is used up, then Next until it gives nothing. The tests then compare the joined text or error,
 * the largest output piece and whether the body could end there.
 */
#include "kube/rest/gzip_decoder.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kube {
namespace {

std::string Gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One Z_FINISH call has to write the whole member, so the buffer starts at zlib's upper bound
  // plus slack and is cut to total_out afterwards.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds `body` in pieces of `piece` bytes, taking output in pieces of at most
// `max_out`; returns the output, or the first error's text prefixed "error: ".
struct Decoded {
  std::string text;
  size_t largest_piece = 0;
  bool at_end = false;
};
Decoded Decode(const std::string& body, size_t piece, size_t max_out) {
  GzipDecoder d;
  Decoded out;
  for (size_t at = 0; at < body.size(); at += piece) {
    EXPECT_TRUE(d.NeedsInput());
    d.Feed(body.substr(at, piece));
    for (;;) {
      Result<std::string> got = d.Next(max_out);
      if (!got.ok()) {
        out.text = "error: " + got.error().message();
        // Leaving here keeps at_end false, which the error cases expect.
        return out;
      }
      // Empty means this piece is used up, not that the body is over: with 5-byte pieces the first
      // two hold only the 10-byte gzip header and yield no text.
      if (got->empty()) break;
      out.largest_piece = std::max(out.largest_piece, got->size());
      out.text += *got;
    }
  }
  out.at_end = d.AtEnd();
  return out;
}

TEST(GzipDecoderTest, DecodesInBoundedPieces) {
  std::string json = "{\"items\":[";
  for (int i = 0; i < 5000; ++i) json += "{\"kind\":\"CustomResourceDefinition\",\"n\":" + std::to_string(i) + "},";
  json += "{}]}";
  const std::string gz = Gzip(json);
  ASSERT_LT(gz.size(), json.size() / 10);

  struct Case {
    const char* name;
    std::string body;
    std::string want;
    size_t piece, max_out;
  } cases[] = {
      {"whole body at once", gz, json, gz.size(), 1 << 20},
      {"byte by byte, small output pieces", gz, json, 1, 1000},
      {"output pieces far smaller than the input", gz, json, 4096, 64},
      {"two members one after the other", Gzip("first,") + Gzip("second"), "first,second", 5, 3},
      {"empty text", Gzip(""), "", 7, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.body, c.piece, c.max_out);
    EXPECT_EQ(d.text, c.want);
    EXPECT_LE(d.largest_piece, c.max_out);
    EXPECT_TRUE(d.at_end);
  }
}

TEST(GzipDecoderTest, DamagedAndShortInput) {
  const std::string gz = Gzip("some text that is long enough to be worth compressing, some text");
  std::string bad_crc = gz;
  // The trailer is four CRC bytes, then four length bytes, so size - 6 is the third CRC byte.
  bad_crc[bad_crc.size() - 6] ^= 0x5a;  // inside the CRC of the trailer
  std::string bad_data = gz;
  // Index 12 lies past the 10-byte header, in the deflate data.
  bad_data[12] ^= 0xff;

  // Cutting four bytes removes just the length field: the decoder waits for more, so there is no
  // error, but at_end stays false.
  struct Case {
    const char* name;
    std::string body;
    bool error;
    bool at_end;
  } cases[] = {
      {"not gzip at all", "{\"kind\":\"Status\"}", true, false},
      {"checksum does not match", bad_crc, true, false},
      {"damaged data", bad_data, true, false},
      {"cut short", gz.substr(0, gz.size() - 4), false, false},
      {"garbage after the member", gz + "xyz", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.body, 3, 8);
    EXPECT_EQ(d.text.starts_with("error: gzip: "), c.error) << d.text;
    EXPECT_EQ(d.at_end, c.at_end);
  }

  // Once failed, it stays failed.
  GzipDecoder d;
  d.Feed("not gzip");
  EXPECT_FALSE(d.Next(100).ok());
  // Even a sound body cannot revive it: Next returns the stored error before it looks at the
  // input.
  d.Feed(gz);
  EXPECT_FALSE(d.Next(100).ok());
}

}  // namespace
}  // namespace kube
