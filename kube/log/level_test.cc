/*
 * Checks level names in both directions, then the same parsing behind a command-line flag. The
 * table tests run one assertion loop over literal cases, with a trace naming the failing row. The
 * flag tests define the operator's flags on a fresh flag set and compare the usage text, the parse
 * error and the variable that the flag writes.
 */
#include "kube/log/level.h"

#include <gtest/gtest.h>

#include <memory>

#include "kube/flags/flags.h"
#include "kube/log/level_flag.h"

namespace kube::log {
namespace {

TEST(LevelTest, ParseLevelTable) {
  struct Case {
    std::string text;
    Level level;
    std::string error;
  };
  const Case cases[] = {
      {"debug", Level::kDebug, ""},   {"DEBUG", Level::kDebug, ""},   {"info", Level::kInfo, ""},
      {"INFO", Level::kInfo, ""},     {"", Level::kInfo, ""},         {"warn", Level::kWarn, ""},
      {"WARN", Level::kWarn, ""},     {"error", Level::kError, ""},   {"ERROR", Level::kError, ""},
      {"dpanic", Level::kDPanic, ""}, {"DPANIC", Level::kDPanic, ""}, {"panic", Level::kPanic, ""},
      {"PANIC", Level::kPanic, ""},   {"fatal", Level::kFatal, ""},   {"FATAL", Level::kFatal, ""},
      // Mixed case is read as lower case.
      {"Debug", Level::kDebug, ""},   {"wArN", Level::kWarn, ""},
      {"verbose", Level::kInfo, "unrecognized level: \"verbose\""},
      {"warning", Level::kInfo, "unrecognized level: \"warning\""},
      {" info", Level::kInfo, "unrecognized level: \" info\""},
      {"-1", Level::kInfo, "unrecognized level: \"-1\""},
      {"in\nfo", Level::kInfo, "unrecognized level: \"in\\nfo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Level> level = ParseLevel(c.text);
    // Successful rows expect an empty message, so this one comparison covers both outcomes: a row
    // that should fail but parses is caught here, and so is the reverse. The level is compared
    // only on success, which makes kInfo in the failing rows a filler.
    EXPECT_EQ(level.error().message(), c.error);
    if (level.ok()) {
      EXPECT_EQ(*level, c.level);
    }
  }
}

TEST(LevelTest, LevelNames) {
  struct Case {
    int level;
    std::string name;
  };
  // Covers both sides of the named range -1..5: -2 and 6 are its nearest neighbours, and -128 is
  // the lowest value an int8_t level can hold, which lands in the first slot of LevelName's table.
  const Case cases[] = {
      {-1, "debug"},     {0, "info"},      {1, "warn"},        {2, "error"},        {3, "dpanic"},
      {4, "panic"},      {5, "fatal"},     {-2, "Level(-2)"},  {-128, "Level(-128)"}, {6, "Level(6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.name);
  }
}

// The entry point's flag set, as the operator defines it.
struct OperatorFlags {
  std::string metrics_addr;
  std::string image;
  bool leader_election = false;
  Level level = Level::kInfo;
  std::string kubeconfig;

  // The set receives pointers to these members, so the struct has to outlive it. The tests declare
  // the struct first, which makes it the last of the two to be destroyed.
  void Define(flags::FlagSet& set) {
    set.String("metrics-addr", &metrics_addr, ":8080", "The address the metric endpoint binds to.");
    set.String("gatekeeper-image", &image, "", "Gatekeeper Image URL without tag/sha256.");
    set.Bool("enable-leader-election", &leader_election, false,
             "Enable leader election for controller manager. Enabling this will ensure there is only "
             "one active controller manager.");
    set.Var("log-level", std::make_unique<LevelFlag>(&level, Level::kInfo),
            "Set log level (debug/info/warn/error). default=info.");
    set.String("kubeconfig", &kubeconfig, "", "Paths to a kubeconfig. Only required if out-of-cluster.");
  }
};

TEST(LevelFlagTest, OperatorUsageText) {
  OperatorFlags f;
  flags::FlagSet set("policy-warden");
  f.Define(set);
  // The flags appear sorted by name, not in the order Define adds them. -log-level shows no
  // generated default because its String and ZeroString are both "info"; the "default=info." in
  // its line is part of the help text. -metrics-addr does show one, in quotes.
  EXPECT_EQ(set.Usage(),
            "Usage of policy-warden:\n"
            "  -enable-leader-election\n"
            "    \tEnable leader election for controller manager. Enabling this will ensure there is only "
            "one active controller manager.\n"
            "  -gatekeeper-image string\n"
            "    \tGatekeeper Image URL without tag/sha256.\n"
            "  -kubeconfig string\n"
            "    \tPaths to a kubeconfig. Only required if out-of-cluster.\n"
            "  -log-level value\n"
            "    \tSet log level (debug/info/warn/error). default=info.\n"
            "  -metrics-addr string\n"
            "    \tThe address the metric endpoint binds to. (default \":8080\")\n");
}

TEST(LevelFlagTest, ParsesLevels) {
  struct Case {
    std::vector<std::string> args;
    Level level;
    std::string error;
  };
  const Case cases[] = {
      {{}, Level::kInfo, ""},
      {{"-log-level=warn"}, Level::kWarn, ""},
      {{"--log-level", "DEBUG"}, Level::kDebug, ""},
      {{"-log-level="}, Level::kInfo, ""},
      {{"-log-level", "verbose"}, Level::kInfo,
       "invalid value \"verbose\" for flag -log-level: unrecognized level: \"verbose\""},
      {{"-log-level"}, Level::kInfo, "flag needs an argument: -log-level"},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, hence the check for the row without arguments.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    OperatorFlags f;
    flags::FlagSet set("policy-warden");
    f.Define(set);
    flags::ParseOutcome out = set.Parse(c.args);
    EXPECT_EQ(out.error.message(), c.error);
    // Holds for the failing rows too: after a bad name or a missing argument the variable still
    // has the kInfo that LevelFlag's constructor stored.
    EXPECT_EQ(f.level, c.level);
  }
}

TEST(LevelFlagTest, NonInfoDefaultIsShown) {
  // Left uninitialized on purpose of the check below: LevelFlag's constructor must write kWarn
  // before anything reads it.
  Level level;
  flags::FlagSet set("p");
  set.Var("v", std::make_unique<LevelFlag>(&level, Level::kWarn), "level");
  EXPECT_EQ(level, Level::kWarn);
  // Here String gives "warn" and ZeroString "info", so the default is printed, without the quotes
  // a string flag gets.
  EXPECT_EQ(set.Usage(), "Usage of p:\n  -v value\n    \tlevel (default warn)\n");
}

}  // namespace
}  // namespace kube::log
