/*
 * Checks the flag set from argument list to stored value, error message and usage text. A table of
 * argument lists runs through Parse, usage text and HandleOutcome output are compared as whole
 * strings, and death tests cover the paths that end the process. The table tests and the random
 * one build a fresh Values and FlagSet for each case, because parsing leaves values and set marks
 * behind. The variables are declared before the set that points at them, so they outlive it.
 */
#include "kube/flags/flags.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "kube/core/format.h"

namespace kube::flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A value with a fixed set of words, standing for any custom flag value.
class ModeValue : public FlagValue {
 public:
  explicit ModeValue(std::string* target) : target_(target) {}
  // Tests the word before storing it, so a refused text leaves the target unchanged. Parse wraps
  // this error in its own message, as the "turbo" row below expects.
  Error Set(std::string_view text) override {
    if (text != "fast" && text != "safe") return Errorf("unknown mode %q", text);
    target_->assign(text);
    return Error();
  }
  // TypeName and ZeroString keep their base versions, so the usage text shows "value" as the type
  // and prints any non-empty text as the default.
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

struct Values {
  std::string s;
  bool b = false;
  int n = 0;
  int64_t big = 0;
  nanoseconds d{0};
  std::string mode;
};

// Registers one flag of each kind. The mode flag takes no default argument: the empty text already
// in v.mode becomes its default.
void Define(FlagSet& set, Values& v) {
  set.String("s", &v.s, "def", "a string");
  set.Bool("b", &v.b, false, "a boolean");
  set.Int("n", &v.n, 1, "a number");
  set.Int64("big", &v.big, 0, "a large number");
  set.Duration("d", &v.d, 5s, "a duration");
  set.Var("mode", std::make_unique<ModeValue>(&v.mode), "a mode");
}

TEST(FlagSetTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string error;
    std::function<void(const Values&)> check;
    std::vector<std::string> rest;
  };
  // For lists in which parsing stops before a flag is stored. The big and mode fields are not
  // compared.
  auto defaults = [](const Values& v) {
    EXPECT_EQ(v.s, "def");
    EXPECT_FALSE(v.b);
    EXPECT_EQ(v.n, 1);
    EXPECT_EQ(v.d, 5s);
  };
  // The number rows cover each notation: "0x1F" is 31, "-0b101" is -5, and both "0o17" and "017"
  // are 15. The int limits, with -2147483648 accepted and 2147483648 refused, presume a 32-bit
  // int. A nullptr check means the row states nothing about the values.
  const Case cases[] = {
      {{}, ParseStatus::kOk, "", defaults, {}},
      {{"-s", "v"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.s, "v"); }, {}},
      {{"--s=v"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.s, "v"); }, {}},
      {{"-s="}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.s, ""); }, {}},
      {{"-s=a=b"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.s, "a=b"); }, {}},
      {{"-s", "-b"}, ParseStatus::kOk, "",
       [](const Values& v) {
         // The leading dash does not make the second argument a flag: -s consumes it as its value,
         // so b stays false.
         EXPECT_EQ(v.s, "-b");
         EXPECT_FALSE(v.b);
       },
       {}},
      {{"-s", "a", "--s", "b"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.s, "b"); }, {}},
      {{"-b"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_TRUE(v.b); }, {}},
      {{"--b=T"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_TRUE(v.b); }, {}},
      {{"-b", "-b=false"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_FALSE(v.b); }, {}},
      {{"-b", "false"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_TRUE(v.b); }, {"false"}},
      {{"-n", "0x1F"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.n, 31); }, {}},
      {{"-n=-0b101"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.n, -5); }, {}},
      {{"-n=0o17"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.n, 15); }, {}},
      {{"-n=017"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.n, 15); }, {}},
      {{"-n=+1_000"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.n, 1000); }, {}},
      {{"-n=0"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.n, 0); }, {}},
      {{"-n=-2147483648"}, ParseStatus::kOk, "",
       [](const Values& v) { EXPECT_EQ(v.n, -2147483647 - 1); }, {}},
      {{"-big=9223372036854775807"}, ParseStatus::kOk, "",
       [](const Values& v) { EXPECT_EQ(v.big, INT64_MAX); }, {}},
      {{"-big=-9223372036854775808"}, ParseStatus::kOk, "",
       [](const Values& v) { EXPECT_EQ(v.big, INT64_MIN); }, {}},
      {{"-d=1m30s"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.d, 90s); }, {}},
      {{"-mode", "safe"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.mode, "safe"); }, {}},
      {{"--", "-s", "v"}, ParseStatus::kOk, "", defaults, {"-s", "v"}},
      {{"pos", "-s", "v"}, ParseStatus::kOk, "", defaults, {"pos", "-s", "v"}},
      {{"-", "-s", "v"}, ParseStatus::kOk, "", defaults, {"-", "-s", "v"}},
      {{"-s", "v", "rest", "--"}, ParseStatus::kOk, "", [](const Values& v) { EXPECT_EQ(v.s, "v"); },
       {"rest", "--"}},
      {{"-h"}, ParseStatus::kHelp, "", nullptr, {}},
      {{"-help"}, ParseStatus::kHelp, "", nullptr, {}},
      {{"--help", "-s", "v"}, ParseStatus::kHelp, "", defaults, {"-s", "v"}},
      {{"-help=yes"}, ParseStatus::kHelp, "", nullptr, {}},
      {{"-x"}, ParseStatus::kError, "flag provided but not defined: -x", nullptr, {}},
      {{"--verbose=1"}, ParseStatus::kError, "flag provided but not defined: -verbose", nullptr, {}},
      {{"-s"}, ParseStatus::kError, "flag needs an argument: -s", nullptr, {}},
      {{"-n", "abc"}, ParseStatus::kError, "invalid value \"abc\" for flag -n: parse error", nullptr, {}},
      {{"-n="}, ParseStatus::kError, "invalid value \"\" for flag -n: parse error", nullptr, {}},
      {{"-n=1__0"}, ParseStatus::kError, "invalid value \"1__0\" for flag -n: parse error", nullptr, {}},
      {{"-n=_1"}, ParseStatus::kError, "invalid value \"_1\" for flag -n: parse error", nullptr, {}},
      {{"-n=0x"}, ParseStatus::kError, "invalid value \"0x\" for flag -n: parse error", nullptr, {}},
      {{"-n=09"}, ParseStatus::kError, "invalid value \"09\" for flag -n: parse error", nullptr, {}},
      {{"-n=2147483648"}, ParseStatus::kError,
       "invalid value \"2147483648\" for flag -n: value out of range", nullptr, {}},
      {{"-big=9223372036854775808"}, ParseStatus::kError,
       "invalid value \"9223372036854775808\" for flag -big: value out of range", nullptr, {}},
      {{"-d", "5"}, ParseStatus::kError, "invalid value \"5\" for flag -d: parse error", nullptr, {}},
      {{"-mode=turbo"}, ParseStatus::kError,
       "invalid value \"turbo\" for flag -mode: unknown mode \"turbo\"", nullptr, {}},
      {{"-b=maybe"}, ParseStatus::kError, "invalid boolean value \"maybe\" for -b: parse error", nullptr,
       {}},
      {{"---x"}, ParseStatus::kError, "bad flag syntax: ---x", nullptr, {}},
      {{"-=x"}, ParseStatus::kError, "bad flag syntax: -=x", nullptr, {}},
      {{"--=x"}, ParseStatus::kError, "bad flag syntax: --=x", nullptr, {}},
      {{"-s", "ok", "-x", "-s", "late"}, ParseStatus::kError, "flag provided but not defined: -x",
       [](const Values& v) { EXPECT_EQ(v.s, "ok"); }, {"-s", "late"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Shows the argument list in a failure message, since the rows have no names.
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Values v;
    FlagSet set("prog");
    Define(set, v);
    ParseOutcome out = set.Parse(c.args);
    EXPECT_EQ(out.status, c.status);
    // For kOk and kHelp the expected text is empty, so this also checks that no message comes with
    // them.
    EXPECT_EQ(out.error.message(), c.error);
    EXPECT_TRUE(set.Parsed());
    if (c.check) c.check(v);
    // In an error row an empty `rest` means "not compared", so such rows need not state what is
    // left. The last row does state it: after "-x" fails, "-s" and "late" remain.
    if (c.status != ParseStatus::kError || !c.rest.empty()) {
      EXPECT_EQ(set.Args(), c.rest);
    }
  }
}

// The flag set of the operator's entry point, with a stand-in for the
// log-level value.
TEST(FlagSetTest, UsageOfOperatorFlags) {
  // ModeValue's Set would refuse "info", yet it serves as the default here, because a default is
  // read through String() and does not pass through Set.
  std::string metrics, image, kubeconfig, level = "info";
  bool leader = false;
  FlagSet set("policy-warden");
  // The definitions are not in name order while the expected text is; the order comes from the
  // map.
  set.String("metrics-addr", &metrics, ":8080", "The address the metric endpoint binds to.");
  set.String("gatekeeper-image", &image, "", "Gatekeeper Image URL without tag/sha256.");
  set.Bool("enable-leader-election", &leader, false,
           "Enable leader election for controller manager. Enabling this will ensure there is only one "
           "active controller manager.");
  set.Var("log-level", std::make_unique<ModeValue>(&level),
          "Set log level (debug/info/warn/error). default=info.");
  set.String("kubeconfig", &kubeconfig, "", "Paths to a kubeconfig. Only required if out-of-cluster.");
  // Only the string default is quoted, because Var leaves quote_default false for "info". The
  // words "default=info." belong to the usage text itself, and the generated clause follows them.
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
            "    \tSet log level (debug/info/warn/error). default=info. (default info)\n"
            "  -metrics-addr string\n"
            "    \tThe address the metric endpoint binds to. (default \":8080\")\n");
}

TEST(FlagSetTest, UsageLayoutRules) {
  bool v = false, x = false;
  int n = 0;
  nanoseconds timeout{0};
  std::string empty, dir, odd;
  FlagSet set("");
  // "  -v" is four characters long, so its usage follows a tab on the same line. The same holds
  // for x, whose default is shown because "true" differs from "false".
  set.Bool("v", &v, false, "verbose output");
  set.Bool("x", &x, true, "extra");
  // The back-quoted word replaces "int" as the type and loses its quotes in the text.
  set.Int("n", &n, 7, "number of `items` to keep");
  set.Duration("timeout", &timeout, 90s, "how long\nto wait");
  set.String("empty", &empty, "", "nothing");
  // An upper-case letter sorts before the lower-case ones, so -I opens the list. Ordinary double
  // quotes in the usage are left alone.
  set.String("I", &dir, "/usr/include", "search `directory` for \"include\" files");
  // The back quote has no partner, so it stays in the text and the type remains "string". The tab
  // in the default comes out escaped because string defaults are quoted.
  set.String("odd", &odd, "tab\there", "one ` quote only");
  EXPECT_EQ(set.Usage(),
            "Usage:\n"
            "  -I directory\n"
            "    \tsearch directory for \"include\" files (default \"/usr/include\")\n"
            "  -empty string\n"
            "    \tnothing\n"
            "  -n items\n"
            "    \tnumber of items to keep (default 7)\n"
            "  -odd string\n"
            "    \tone ` quote only (default \"tab\\there\")\n"
            "  -timeout duration\n"
            "    \thow long\n"
            "    \tto wait (default 1m30s)\n"
            "  -v\tverbose output\n"
            "  -x\textra (default true)\n");
}

TEST(FlagSetTest, HandleOutcomeWritesWhatGoPrograms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string before_usage;  // what precedes the usage text; "-" for no output
  };
  const Case cases[] = {
      {{"-s", "v"}, std::nullopt, "-"},
      {{"-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-n", "z"}, 2, "invalid value \"z\" for flag -n: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Values v;
    FlagSet set("prog");
    Define(set, v);
    std::ostringstream out;
    EXPECT_EQ(set.HandleOutcome(set.Parse(c.args), out), c.code);
    // The "-" marker is needed because help also has an empty prefix, but with the usage text
    // after it.
    if (c.before_usage == "-") {
      EXPECT_EQ(out.str(), "");
    } else {
      // The usage text comes from the same set, so this test depends on the error line and its
      // position, not on the layout.
      EXPECT_EQ(out.str(), c.before_usage + set.Usage());
    }
  }
}

// EXPECT_EXIT runs its statement in a child process and matches the pattern against that process's
// standard error, hence std::cerr. The parent's set stays untouched.
TEST(FlagSetDeathTest, ParseOrExitUsesGoExitStatuses) {
  Values v;
  FlagSet set("prog");
  Define(set, v);
  EXPECT_EXIT(set.ParseOrExit({"-help"}, std::cerr), testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(set.ParseOrExit({"-nope"}, std::cerr), testing::ExitedWithCode(2),
              "flag provided but not defined: -nope\nUsage of prog:");
  // Runs in the test process itself: a successful parse must return, and an exit here would end
  // the whole test run.
  set.ParseOrExit({"-s", "v"}, std::cerr);
  EXPECT_EQ(v.s, "v");
}

// Each statement runs in a child process that must die in DefinitionFailure after writing its
// message. The redefinition message carries the program name; the two about malformed names do
// not.
TEST(FlagSetDeathTest, DefinitionMistakesAbort) {
  EXPECT_DEATH(
      {
        std::string a;
        std::string b;
        FlagSet set("prog");
        set.String("dup", &a, "", "");
        set.String("dup", &b, "", "");
      },
      "prog flag redefined: dup");
  EXPECT_DEATH(
      {
        bool b;
        FlagSet set("prog");
        set.Bool("-b", &b, false, "");
      },
      "flag \"-b\" begins with -");
  EXPECT_DEATH(
      {
        bool b;
        FlagSet set("prog");
        set.Bool("a=b", &b, false, "");
      },
      "flag \"a=b\" contains =");
}

TEST(FlagSetTest, SetLookupAndIsSet) {
  Values v;
  FlagSet set("prog");
  Define(set, v);
  ASSERT_NE(set.Lookup("s"), nullptr);
  EXPECT_EQ(set.Lookup("s")->default_value, "def");
  EXPECT_EQ(set.Lookup("d")->default_value, "5s");
  EXPECT_EQ(set.Lookup("missing"), nullptr);
  EXPECT_FALSE(set.IsSet("n"));
  EXPECT_EQ(set.Set("n", "42").message(), "");
  EXPECT_EQ(v.n, 42);
  EXPECT_TRUE(set.IsSet("n"));
  // The live value and the recorded default differ from here on: Set changed the target to 42,
  // while default_value keeps the text from the definition.
  EXPECT_EQ(set.Lookup("n")->value->String(), "42");
  EXPECT_EQ(set.Lookup("n")->default_value, "1");
  // Set hands back the value's own error; the wording "invalid value ... for flag" is added only
  // by Parse.
  EXPECT_EQ(set.Set("n", "x").message(), "parse error");
  EXPECT_EQ(set.Set("missing", "1").message(), "no such flag -missing");
  std::vector<std::string> names;
  set.VisitAll([&](const Flag& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"b", "big", "d", "mode", "n", "s"}));
}

TEST(FlagSetTest, BorrowedValueAndDefaultsStoredAtDefinition) {
  std::string mode = "fast";
  ModeValue value(&mode);
  std::string s = "overwritten";
  FlagSet set("prog");
  // Picks the overload that takes a plain pointer, so the set does not delete `value`, which lives
  // on the stack. Its current text "fast" becomes the default, whereas String below overwrites
  // what `s` held.
  set.Var("mode", &value, "mode");
  set.String("s", &s, "initial", "s");
  EXPECT_EQ(s, "initial");
  EXPECT_EQ(set.Lookup("mode")->default_value, "fast");
  EXPECT_EQ(set.Parse({"-mode=safe"}).status, ParseStatus::kOk);
  EXPECT_EQ(mode, "safe");
}

// Arbitrary argument vectors end in one of the three outcomes, never a crash.
TEST(FlagSetTest, ArbitraryArgumentsAreHandled) {
  // Dashes, "=", flag names and number fragments are joined at random, so valid flags such as "-"
  // "n" "=" "1" can arise beside broken ones. "\xff" is not valid UTF-8 and "\x01" is a control
  // character, which puts odd bytes into the error messages.
  static constexpr std::string_view kPieces[] = {"-",  "--", "=",   "s",  "b",  "n",   "big", "d", "mode",
                                                 "h",  "0x", "_",   "1",  "9",  "ms",  "\xff", "t", " ",
                                                 "\x01", "help", "safe", "-1", "e9", "."};
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Zero to four arguments of zero to four pieces each, so empty lists and empty arguments occur
    // too.
    std::vector<std::string> args(rng() % 5);
    for (std::string& a : args) {
      for (size_t k = rng() % 5; k > 0; --k) a += kPieces[rng() % std::size(kPieces)];
    }
    Values v;
    FlagSet set("prog");
    Define(set, v);
    ParseOutcome out = set.Parse(args);
    // An error must be present exactly when the status is kError; success and help carry none.
    EXPECT_EQ(out.status == ParseStatus::kError, !out.error.ok());
    std::ostringstream sink;
    (void)set.HandleOutcome(out, sink);
  }
}

}  // namespace
}  // namespace kube::flags
