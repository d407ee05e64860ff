/*
 * Runs ResponseStreamBuf over scripted fake streams: one test drains the istream byte by byte and
 * compares the text, the byte count and the error, the other hands the istream to the JSON parser.
 * A script is pushed before OpenStream is called, and the opened stream must outlive the buffer,
 * which keeps only a reference to it.
 */
#include "kube/rest/response_streambuf.h"

#include <gtest/gtest.h>

#include <istream>
#include <iterator>

#include "kube/rest/testing/fake_transport.h"

namespace kube {
namespace {

// The body as an istream sees it, through scripted chunks and endings.
TEST(ResponseStreamBufTest, ReadsChunksUntilTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Error end;
    std::string read;  // what the istream yields
    bool failed;       // error() set
  } cases[] = {
      {"one chunk", {R"({"a":1})"}, {}, R"({"a":1})", false},
      {"split inside a token", {R"({"a)", R"(":1)", "}"}, {}, R"({"a":1})", false},
      {"single bytes", {"{", "}"}, {}, "{}", false},
      {"empty body", {}, {}, "", false},
      {"cut short", {R"({"a":)"}, Error::New("unexpected EOF", Error::Kind::kTransport), R"({"a":)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake;
    FakeTransport::StreamScript script;
    script.chunks = c.chunks;
    script.end = c.end;
    fake.PushStream(script);
    auto stream = fake.OpenStream(HttpRequest{});
    ASSERT_TRUE(stream.ok());
    ResponseStreamBuf buf(**stream);
    std::istream in(&buf);
    // The extra parentheses around the first argument keep this line from being parsed as a
    // function declaration.
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.read);
    // Holds for the cut-short case too: the 5 bytes that arrived before the failure are counted.
    EXPECT_EQ(buf.bytes(), c.read.size());
    EXPECT_EQ(static_cast<bool>(buf.error()), c.failed);
    if (c.failed) {
      EXPECT_EQ(buf.error().message(), "unexpected EOF");
    }
    // After the end, further reads keep answering end of file.
    EXPECT_EQ(in.peek(), std::istream::traits_type::eof());
  }
}

// The JSON parser reads straight from the stream.
TEST(ResponseStreamBufTest, FeedsTheJsonParser) {
  FakeTransport fake;
  FakeTransport::StreamScript script;
  script.chunks = {R"({"items":[{"n":1},)", R"({"n":2}],"metadata":{"resourceVersion":"7"}})"};
  fake.PushStream(script);
  auto stream = fake.OpenStream(HttpRequest{});
  ASSERT_TRUE(stream.ok());
  ResponseStreamBuf buf(**stream);
  std::istream in(&buf);
  // With exceptions switched off, a failed parse gives a discarded value, which the next line
  // checks. The first chunk ends inside the items array, so the parser has to cross a chunk
  // boundary there.
  Json j = Json::parse(in, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["items"][1]["n"], 2);
  EXPECT_EQ(j["metadata"]["resourceVersion"], "7");
}

}  // namespace
}  // namespace kube
