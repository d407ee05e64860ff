/*
 * Runs the logger and its sampler against a capture sink and compares the JSON lines written,
 * mostly byte for byte. Most logger tests build a Fixture, log through loggers derived from its
 * log, and read the sink back. The clock stands still unless a test moves it, which makes
 * timestamps predictable and keeps the records of a test within one sampler tick. The root logger
 * tests work on process-wide state instead, and end by installing a plain info logger again.
 */
#include "kube/log/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kube/core/format.h"
#include "kube/log/sampler.h"
#include "kube/log/testing/capture_sink.h"

namespace kube::log {

// Outside the anonymous namespace so that its name is exported and shows in
// stack traces.
void LogErrorFromNamedFunction(const Logger& log, const kube::Error& err) {
  // ErrorRecords looks for this function in the first stack frame, so the call must be made
  // directly from here and a rename must be repeated there.
  log.Error(err, "reconcile failed", {{"name", "gatekeeper"}});
}

namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// A clock the test moves by hand.
class ManualClock {
 public:
  explicit ManualClock(int64_t nanos) : now_(std::make_shared<std::atomic<int64_t>>(nanos)) {}
  // The returned function holds its own share of the counter. It therefore sees later Advance
  // calls, and it stays valid after the ManualClock is gone, as with the temporary one in
  // FollowsTheInstalledLogger.
  WallClock clock() const {
    auto now = now_;
    return [now] { return system_clock::time_point(nanoseconds(now->load())); };
  }
  void Advance(nanoseconds d) { now_->fetch_add(d.count()); }

 private:
  // Atomic because a logger may read its clock from several threads at once.
  std::shared_ptr<std::atomic<int64_t>> now_;
};

// The digits below a microsecond matter: 123456789 ns would round to .123457, while the expected
// lines hold .123456, so they also pin that the logger truncates.
constexpr int64_t kT0 = 1714557600'123456789;  // 2024-05-01T10:00:00.123456789Z

struct Fixture {
  explicit Fixture(Level threshold = Level::kInfo, int64_t now = kT0)
      : sink(std::make_shared<CaptureSink>()), clock(now), log(NewJSONLogger(threshold, sink, clock.clock())) {}
  // Members are initialized in this order, and log must stay last because it is built from the
  // other two.
  std::shared_ptr<CaptureSink> sink;
  ManualClock clock;
  Logger log;
};

// Positions of `keys` in `line`, which must be increasing.
void ExpectKeyOrder(const std::string& line, const std::vector<std::string>& keys) {
  // Searches the raw text because a parsed json object sorts its keys and loses the written order.
  // Each search starts just after the opening quote of the previous hit, so a key listed twice
  // must also occur twice. A failed ASSERT leaves only this helper; the calling test goes on.
  size_t last = 0;
  for (const std::string& k : keys) {
    size_t at = line.find("\"" + k + "\":", last);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in " << line;
    last = at + 1;
  }
}

TEST(LoggerTest, RecordLayout) {
  Fixture f;
  Logger log = f.log.WithName("controllers").WithName("gatekeeper-controller").WithValues({{"request", "x"}});
  log.Info("successful createOrUpdate", {{"status", "created"}, {"name", std::string("gatekeeper-system")}});
  ASSERT_EQ(f.sink->Lines().size(), 1u);
  const std::string line = f.sink->Lines()[0];
  // "request" comes from WithValues and so precedes the two fields of the call, although all three
  // were given as plain pairs.
  EXPECT_EQ(line,
            "{\"level\":\"info\",\"ts\":1714557600.123456,\"logger\":\"controllers.gatekeeper-controller\","
            "\"msg\":\"successful createOrUpdate\",\"request\":\"x\",\"status\":\"created\","
            "\"name\":\"gatekeeper-system\"}");
  json j = json::parse(line);
  EXPECT_EQ(j["level"], "info");
  EXPECT_DOUBLE_EQ(j["ts"].get<double>(), 1714557600.123456);
  EXPECT_EQ(j["logger"], "controllers.gatekeeper-controller");
  EXPECT_EQ(j["msg"], "successful createOrUpdate");
  EXPECT_EQ(j["status"], "created");
  ExpectKeyOrder(line, {"level", "ts", "logger", "msg", "request", "status", "name"});
}

TEST(LoggerTest, TimestampsAndNames) {
  struct Case {
    int64_t now;
    std::vector<std::string> names;
    std::string expected;
  };
  // Fractions lose their trailing zeros, and a whole second has no point at all. 500000999 ns is
  // cut to 500000 microseconds and printed as .5. The empty name adds no dot, and "b.c" is
  // appended as it stands, giving "a.b.c". The last case lies before the epoch and checks that the
  // sign survives when the whole seconds are 0.
  const Case cases[] = {
      {1714557600'000000000, {}, R"({"level":"info","ts":1714557600,"msg":"m"})"},
      {1714557600'500000999, {"setup"}, R"({"level":"info","ts":1714557600.5,"logger":"setup","msg":"m"})"},
      {1'000001000, {"a", "", "b.c"}, R"({"level":"info","ts":1.000001,"logger":"a.b.c","msg":"m"})"},
      {-500000000, {}, R"({"level":"info","ts":-0.5,"msg":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Fixture f(Level::kInfo, c.now);
    Logger log = f.log;
    for (const std::string& n : c.names) log = log.WithName(n);
    log.Info("m");
    ASSERT_EQ(f.sink->Lines().size(), 1u);
    EXPECT_EQ(f.sink->Lines()[0], c.expected);
  }
}

TEST(LoggerTest, FieldValues) {
  struct Case {
    std::string name;
    Fields fields;
    std::string tail;  // what follows "msg":"m"
  };
  // String literals are split after some hex escapes because a following "b" would be read as
  // another hex digit. The duplicate key can be expressed because Fields is a vector of pairs; a
  // json object would keep one of them.
  const Case cases[] = {
      {"none", {}, "}"},
      {"numbers", {{"i", 42}, {"neg", -7}, {"d", 0.25}}, R"(,"i":42,"neg":-7,"d":0.25})"},
      {"bool and null", {{"b", true}, {"n", nullptr}}, R"(,"b":true,"n":null})"},
      {"structured", {{"list", json::array({"a", 1})}, {"obj", {{"k", "v"}}}}, R"(,"list":["a",1],"obj":{"k":"v"}})"},
      {"escapes", {{"q\"k", "line\nbreak \"quoted\" \\ tab\t"}},
       R"(,"q\"k":"line\nbreak \"quoted\" \\ tab\t"})"},
      {"control characters", {{"c", std::string("\x01", 1)}}, R"(,"c":"\u0001"})"},
      {"invalid utf-8", {{"bad", "a\xff" "b"}}, ",\"bad\":\"a\xEF\xBF\xBD" "b\"}"},
      {"valid utf-8", {{"u", "gr\xC3\xBC\xC3\x9F"}}, ",\"u\":\"gr\xC3\xBC\xC3\x9F\"}"},
      {"duplicate keys kept", {{"k", 1}, {"k", 2}}, R"(,"k":1,"k":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.log.Info("m", c.fields);
    ASSERT_EQ(f.sink->Lines().size(), 1u);
    EXPECT_EQ(f.sink->Lines()[0], R"({"level":"info","ts":1714557600.123456,"msg":"m")" + c.tail);
  }
}

TEST(LoggerTest, InvalidUTF8InMessageAndNameIsReplaced) {
  Fixture f;
  // 0xFE never occurs in UTF-8, and 0xC3 opens a two-byte sequence that ends here after one byte.
  // Each must become a single U+FFFD, the bytes EF BF BD.
  f.log.WithName("n\xfe").Info("m\xc3");
  ASSERT_EQ(f.sink->Lines().size(), 1u);
  EXPECT_EQ(f.sink->Lines()[0], "{\"level\":\"info\",\"ts\":1714557600.123456,\"logger\":\"n\xEF\xBF\xBD\","
                                "\"msg\":\"m\xEF\xBF\xBD\"}");
  // With exceptions turned off, parse returns a discarded value on failure. The parser rejects
  // invalid UTF-8, so this would catch a raw byte that got through.
  EXPECT_FALSE(json::parse(f.sink->Lines()[0], nullptr, false).is_discarded());
}

TEST(LoggerTest, WithValuesAccumulateAndDoNotLeak) {
  Fixture f;
  Logger base = f.log.WithValues({{"a", 1}});
  // Passes a Fields vector where the line above passes a braced list, so both overloads of
  // WithValues are used.
  Logger more = base.WithValues(Fields{{"b", 2}}).WithName("x");
  more.Info("m", {{"c", 3}});
  // The parents log after their descendant: had a derived logger changed shared values, "b" or the
  // name "x" would show up here.
  base.Info("m");
  f.log.Info("m");
  std::vector<std::string> lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"level":"info","ts":1714557600.123456,"logger":"x","msg":"m","a":1,"b":2,"c":3})");
  EXPECT_EQ(lines[1], R"({"level":"info","ts":1714557600.123456,"msg":"m","a":1})");
  EXPECT_EQ(lines[2], R"({"level":"info","ts":1714557600.123456,"msg":"m"})");
}

TEST(LoggerTest, ThresholdAndVerbosity) {
  struct Case {
    Level threshold;
    // Written lines for: Info, V(1).Info, V(2).Info, V(1).Error, as level names ("" when dropped).
    std::vector<std::string> levels;
  };
  // A record is written when its level is at or above the threshold. V(2) is level -2, so it
  // passes at -2 but not at kDebug (-1). Error stays at level 2 whatever the verbosity, so it
  // passes up to kError and is dropped from kDPanic (3) on.
  const Case cases[] = {
      {static_cast<Level>(-2), {"info", "debug", "Level(-2)", "error"}},
      {Level::kDebug, {"info", "debug", "", "error"}},
      {Level::kInfo, {"info", "", "", "error"}},
      {Level::kWarn, {"", "", "", "error"}},
      {Level::kError, {"", "", "", "error"}},
      {Level::kDPanic, {"", "", "", ""}},
      {Level::kFatal, {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelName(c.threshold));
    Fixture f(c.threshold);
    // The third logger reaches verbosity 2 in two steps, which also checks that V adds to what the
    // logger already has.
    const Logger loggers[] = {f.log, f.log.V(1), f.log.V(1).V(1)};
    std::vector<std::string> got;
    for (const Logger& l : loggers) {
      f.sink->Clear();
      l.Info("m");
      // Enabled must agree with what Info really does, since callers may use it to skip costly
      // work.
      EXPECT_EQ(l.Enabled(), !f.sink->Lines().empty());
      got.push_back(f.sink->Lines().empty() ? "" : json::parse(f.sink->Lines()[0])["level"].get<std::string>());
    }
    f.sink->Clear();
    f.log.V(1).Error(Error::New("e"), "m");
    got.push_back(f.sink->Lines().empty() ? "" : json::parse(f.sink->Lines()[0])["level"].get<std::string>());
    EXPECT_EQ(got, c.levels);
  }
}

TEST(LoggerTest, VerbosityClamps) {
  // -128 is the lowest value the int8_t behind Level can hold, so the threshold drops nothing and
  // each record shows the level it was given.
  Fixture f(static_cast<Level>(-128));
  f.log.V(-5).Info("negative counts as zero");
  // Level -1000 does not fit in int8_t; a bare cast would wrap it to 24, above kFatal.
  f.log.V(1000).Info("capped at 127");
  f.log.V(100).V(100).Info("capped at 127 in sum");
  std::vector<std::string> lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["level"], "info");
  EXPECT_EQ(json::parse(lines[1])["level"], "Level(-127)");
  EXPECT_EQ(json::parse(lines[2])["level"], "Level(-127)");
}

TEST(LoggerTest, ErrorRecords) {
  Fixture f;
  Logger log = f.log.WithName("controllers").WithValues({{"request", "gatekeeper"}});
  Error err = Errorf("reading: %w", Error::New("boom"));
  LogErrorFromNamedFunction(log, err);
  // An empty error drops only the "error" key; the record keeps its error level and its stack
  // trace.
  log.Error(Error(), "no error value", Fields{{"k", "v"}});
  std::vector<std::string> lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);

  json first = json::parse(lines[0]);
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["logger"], "controllers");
  EXPECT_EQ(first["msg"], "reconcile failed");
  EXPECT_EQ(first["error"], "reading: boom");
  ExpectKeyOrder(lines[0], {"level", "ts", "logger", "msg", "request", "name", "error", "stacktrace"});
  const std::string stack = first["stacktrace"].get<std::string>();
  // Only the text up to the first line break is searched, so the function must be the innermost
  // frame and not merely somewhere in the trace.
  EXPECT_NE(stack.substr(0, stack.find('\n')).find("kube::log::LogErrorFromNamedFunction("), std::string::npos)
      << "the first frame is the caller's:\n" << stack;
  EXPECT_EQ(stack.find("Logger::Error"), std::string::npos) << "the logger's own frame is skipped:\n" << stack;
  EXPECT_NE(stack.find('\n'), std::string::npos) << stack;

  json second = json::parse(lines[1]);
  EXPECT_FALSE(second.contains("error"));
  EXPECT_EQ(second["k"], "v");
  EXPECT_TRUE(second["stacktrace"].is_string());
  ExpectKeyOrder(lines[1], {"level", "ts", "logger", "msg", "request", "k", "stacktrace"});
}

TEST(LoggerTest, DiscardLogger) {
  Logger none;
  EXPECT_FALSE(none.Enabled());
  // Deriving from a logger without a core must work too. There is no sink to inspect, so the test
  // is that these calls return normally.
  none.WithName("x").WithValues({{"a", 1}}).V(1).Info("dropped");
  none.Error(Error::New("e"), "dropped");
}

TEST(SamplerTest, FirstHundredThenEveryHundredth) {
  struct Case {
    int records;
    int admitted;
  };
  // Beyond 100 records the count is 100 + (n - 100) / 100, rounded down: 199 gives 100, 200 gives
  // 101, 250 gives 101 and 1000 gives 109.
  const Case cases[] = {{1, 1}, {100, 100}, {101, 100}, {199, 100}, {200, 101}, {250, 101}, {1000, 109}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    // A new sampler for each case, since counts would otherwise carry over: all records have the
    // same time and thus share a tick.
    Sampler s(std::chrono::seconds(1), 100, 100);
    int admitted = 0;
    for (int i = 0; i < c.records; ++i) admitted += s.Admit(Level::kInfo, "same", kT0) ? 1 : 0;
    EXPECT_EQ(admitted, c.admitted);
  }
}

TEST(SamplerTest, LevelsOutsideNamedOnesAreNotSampled) {
  // One record first and then none (0), so a level that is sampled loses its second record in the
  // tick. Level -2 passes five times under the same limits.
  Sampler s(std::chrono::seconds(1), 1, 0);
  EXPECT_TRUE(s.Admit(Level::kFatal, "m", kT0));
  EXPECT_FALSE(s.Admit(Level::kFatal, "m", kT0));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.Admit(static_cast<Level>(-2), "m", kT0));
}

TEST(LoggerTest, SamplingPerMessageLevelAndTick) {
  Fixture f;
  // Clears the sink as it counts, so each figure below covers only the records since the previous
  // call.
  auto count = [&] {
    size_t n = f.sink->Lines().size();
    f.sink->Clear();
    return n;
  };
  // 250 identical records in one tick: 1..100 and the 200th.
  for (int i = 1; i <= 250; ++i) f.log.Info("same", {{"i", i}});
  std::vector<std::string> lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 101u);
  // i starts at 1, so it equals the record's position in the count: index 99 holds the 100th
  // record, and index 100 the next one admitted, the 200th.
  EXPECT_EQ(json::parse(lines[99])["i"], 100);
  EXPECT_EQ(json::parse(lines[100])["i"], 200);
  f.sink->Clear();

  // Other messages, other levels and other loggers on the same core count
  // apart by message and level only.
  for (int i = 0; i < 150; ++i) f.log.Info("other");
  EXPECT_EQ(count(), 100u);
  // Same text as the first loop but at error level, so it has a count of its own and does not
  // continue from 250.
  for (int i = 0; i < 150; ++i) f.log.Error(Error(), "same");
  EXPECT_EQ(count(), 100u);
  for (int i = 0; i < 50; ++i) f.log.WithName("n").WithValues({{"k", i}}).Info("same");
  EXPECT_EQ(count(), 1u);  // records 251..300 of "same": the 300th

  // Still in the tick just before it ends; from its end a new tick begins.
  f.clock.Advance(std::chrono::milliseconds(999));
  // kT0 lies .123 s into a second, so 999 ms later the wall clock has passed a whole second. The
  // count still continues, which shows that ticks are not aligned to whole seconds.
  for (int i = 0; i < 100; ++i) f.log.Info("same");
  EXPECT_EQ(count(), 1u);  // 301..400: the 400th
  f.clock.Advance(std::chrono::milliseconds(1));
  // Exactly one second after kT0 the count starts again from 1, which admits records 1 to 100 and
  // the 200th.
  for (int i = 0; i < 250; ++i) f.log.Info("same");
  EXPECT_EQ(count(), 101u);
}

TEST(LoggerTest, ConcurrentLoggingKeepsLinesWhole) {
  // The debug threshold is needed for the V(1) records, which the default of info would drop.
  Fixture f(Level::kDebug);
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest may be
    // captured by reference since all threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      Logger log = f.log.WithName("worker").WithValues({{"thread", t}});
      // The thread number keeps the sampler's counts apart. With one shared text, 800 error and
      // 1600 debug records would give only 107 and 115 lines.
      const std::string msg = "record from worker " + std::to_string(t);
      for (int i = 0; i < kRecords; ++i) {
        if (i % 3 == 0) {
          log.Error(Error::New("failed"), msg, {{"i", i}});
        } else {
          log.V(1).Info(msg, {{"i", i}, {"payload", std::string(200, 'x')}});
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = f.sink->Lines();
  // Per thread 100 error records and 200 debug records, all within one tick
  // and under 4096 distinct messages: all errors and the first 100 plus the
  // 200th debug record are written.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * (100 + 101)));
  for (const std::string& line : lines) {
    // Lines mixed together by two threads would not parse as one JSON value.
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["logger"], "worker");
  }
}

TEST(RootLoggerTest, FollowsTheInstalledLogger) {
  // Before installation the root writes to standard error at info.
  Logger setup = RootLogger().WithName("setup");
  testing::internal::CaptureStderr();
  setup.Info("before installation");
  setup.V(1).Info("debug before installation");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(err.back(), '\n');
  // Also shows that the debug record was dropped: parse throws when a second record follows the
  // first.
  json early = json::parse(err);
  EXPECT_EQ(early["logger"], "setup");
  EXPECT_EQ(early["msg"], "before installation");

  auto sink = std::make_shared<CaptureSink>();
  SetRootLogger(NewJSONLogger(Level::kDebug, sink, ManualClock(kT0).clock()).WithValues({{"pid", 1}}));
  // setup was derived before the installation, yet it writes to the new sink at the new threshold,
  // with the installed logger's "pid" ahead of the call's own field.
  setup.V(1).Info("after installation", {{"k", "v"}});
  RootLogger().Info("root record");
  RootLogger().WithName("controllers").WithName("gatekeeper-controller").Error(Error::New("x"), "failed");
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"level":"debug","ts":1714557600.123456,"logger":"setup","msg":"after installation","pid":1,"k":"v"})");
  EXPECT_EQ(lines[1], R"({"level":"info","ts":1714557600.123456,"msg":"root record","pid":1})");
  EXPECT_EQ(json::parse(lines[2])["logger"], "controllers.gatekeeper-controller");

  // A named root comes first in the names; installing a logger derived from
  // the root fixes what the root is at that moment.
  SetRootLogger(RootLogger().WithName("op"));
  // The sink is still the one installed above, reached now through the root named "op".
  setup.Info("named root");
  EXPECT_EQ(json::parse(sink->Lines().back())["logger"], "op.setup");

  // The root outlives the test. Standard error at info level is also what the first part expects
  // to find, so the test can be repeated or run after the next one.
  SetRootLogger(NewJSONLogger(Level::kInfo));
}

TEST(RootLoggerTest, InstallingWhileLoggingIsSafe) {
  auto sink = std::make_shared<CaptureSink>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Taken once, before the loop, so each change of root has to reach a logger that is already in
    // use.
    Logger log = RootLogger().WithName("w");
    for (int i = 0; !stop.load(); ++i) log.V(1).Info("tick", {{"i", i}});
  });
  for (int i = 0; i < 50; ++i) {
    // The thresholds alternate, so the writer's V(1) records pass under one root and are dropped
    // under the next.
    SetRootLogger(NewJSONLogger(i % 2 == 0 ? Level::kDebug : Level::kError, sink));
  }
  stop = true;
  writer.join();
  // The writer must be joined before this. How many lines there are depends on scheduling, so only
  // their content is checked: each must parse and carry the writer's name.
  for (const std::string& line : sink->Lines()) EXPECT_EQ(json::parse(line)["logger"], "w");
  SetRootLogger(NewJSONLogger(Level::kInfo));
}

}  // namespace
}  // namespace kube::log
