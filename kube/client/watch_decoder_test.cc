/*
 * Checks the decoder through the texts it yields. A helper runs chunks through Feed, Next and
 * Finish and flattens events and errors into strings, so that a table can compare whole streams.
 * Two further tests cover which errors call for a new list and where the size limit lies.
 */
#include "kube/client/watch_decoder.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Feeds `chunks`, then ends the stream; returns "TYPE name" per event and
// "error: text" for an error (after which decoding stops).
std::vector<std::string> Decode(const std::vector<std::string>& chunks) {
  WatchDecoder d;
  std::vector<std::string> out;
  // Empties the decoder after a chunk; false means an error came up and feeding must stop.
  auto drain = [&]() -> bool {
    for (;;) {
      auto ev = d.Next();
      if (!ev.ok()) {
        out.push_back("error: " + ev.error().message());
        return false;
      }
      // ev is a Result around an optional: ok with nullopt means no whole line is left for now.
      if (!*ev) return true;
      out.push_back(std::string(WatchEventTypeName((*ev)->type)) + " " + (*ev)->object.GetName());
    }
  };
  for (const auto& c : chunks) {
    d.Feed(c);
    if (!drain()) return out;
  }
  d.Finish();
  drain();
  return out;
}

const std::string kAdded = R"({"type":"ADDED","object":{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}}})";
const std::string kModified =
    R"({"type":"MODIFIED","object":{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b"}}})";
const std::string kBookmark =
    R"({"type":"BOOKMARK","object":{"apiVersion":"v1","kind":"ConfigMap","metadata":{"resourceVersion":"12"}}})";
// The second literal needs the delimiter j: its text has a closing parenthesis followed by a
// quote, which would end a plain raw string.
const std::string kExpired =
    R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)"
    R"j("message":"too old resource version: 1 (5)","reason":"Expired","code":410}})j";

TEST(WatchDecoderTest, Streams) {
  const std::string two = kAdded + "\n" + kModified + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // The bookmark has no metadata.name, so its expected text ends in the space after the type. The
  // malformed entry lacks its last brace and fails as JSON before its empty object is looked at.
  std::vector<Case> cases = {
      {"one chunk", {two}, {"ADDED a", "MODIFIED b"}},
      {"byte by byte", {}, {"ADDED a", "MODIFIED b"}},
      {"blank lines and CRLF", {"\n" + kAdded + "\r\n\n  \n" + kModified + "\n"}, {"ADDED a", "MODIFIED b"}},
      {"last line without newline", {kAdded + "\n" + kModified}, {"ADDED a", "MODIFIED b"}},
      {"bookmark", {kBookmark + "\n"}, {"BOOKMARK "}},
      {"410 Expired", {kAdded + "\n" + kExpired + "\n" + kModified + "\n"},
       {"ADDED a", "error: too old resource version: 1 (5)"}},
      {"truncated", {kAdded + "\n" + kModified.substr(0, 30)},
       {"ADDED a", "error: watch stream ended in the middle of an event"}},
      {"malformed", {kAdded + "\n{\"type\":\"ADDED\",\"object\":{}\n"},
       {"ADDED a", "error: decoding watch event: not JSON"}},
      {"not an object", {"[1,2]\n"}, {"error: decoding watch event: not a JSON object"}},
      {"unknown type", {R"({"type":"RENAMED","object":{}})" "\n"},
       {"error: decoding watch event: unknown event type \"RENAMED\""}},
      {"no object", {R"({"type":"ADDED"})" "\n"}, {"error: decoding watch event: no object"}},
      {"ERROR without Status", {R"({"type":"ERROR","object":{"kind":"Pod"}})" "\n"},
       {"error: decoding watch event: ERROR event without a Status"}},
      {"empty stream", {}, {}},
  };
  // cases[1] is the byte by byte entry, so the order of the table matters. One chunk per character
  // splits the lines at every possible place.
  for (char c : two) cases[1].chunks.emplace_back(1, c);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.chunks), c.want);
  }
}

TEST(WatchDecoderTest, ExpiredAsksForRelist) {
  auto ev = DecodeWatchEvent(kExpired);
  ASSERT_FALSE(ev.ok());
  EXPECT_TRUE(ShouldRelist(ev.error()));
  EXPECT_TRUE(IsResourceExpired(ev.error()));
  EXPECT_EQ(CodeForError(ev.error()), 410);
  auto gone = DecodeWatchEvent(R"({"type":"ERROR","object":{"kind":"Status","reason":"Gone","code":410}})");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsGone(gone.error()));
  EXPECT_TRUE(ShouldRelist(gone.error()));
  // An ERROR event alone is not enough: this one matches neither check in ShouldRelist.
  auto internal =
      DecodeWatchEvent(R"({"type":"ERROR","object":{"kind":"Status","reason":"InternalError","code":500}})");
  ASSERT_FALSE(internal.ok());
  EXPECT_FALSE(ShouldRelist(internal.error()));
}

TEST(WatchDecoderTest, OverlongLine) {
  WatchDecoder d;
  std::string chunk(1 << 20, 'x');
  Error err;
  // Chunks of 1 MiB without a newline: after 64 the tail is exactly 67108864 bytes, which is still
  // allowed, and the 65th goes over. The bound of 70 ends the loop if no error comes.
  for (int i = 0; i < 70 && !err; ++i) {
    d.Feed(chunk);
    auto ev = d.Next();
    if (!ev.ok()) err = ev.error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "decoding watch event: an event is longer than 67108864 bytes");
}

}  // namespace
}  // namespace kube
