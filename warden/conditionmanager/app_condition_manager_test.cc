/*
 * Exercises a condition manager against an in-memory list and a clock that ticks on each reading,
 * so stored conditions, write counts and timestamps can all be checked exactly. A typical test
 * builds a Fixture from derivative and health-derivative types, fills the list through Seed or
 * InitializeApplicationConditions, calls a Mark, Set or Clear method, then compares Summary
 * strings. Together the cases pin how a change travels: derivatives feed both Ready and Healthy,
 * health derivatives feed Healthy alone, and Info conditions feed neither.
 */
#include "warden/conditionmanager/app_condition_manager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace warden::conditionmanager {
namespace {

// Holds the list in memory and counts the writes.
class ListAccessor : public ApplicationConditionsAccessor {
 public:
  // Returns a copy, so a change the manager makes to it reaches `list` only through
  // SetApplicationConditions, where it is counted.
  Conditions GetApplicationConditions() override { return list; }
  void SetApplicationConditions(const Conditions& c) override {
    list = c;
    ++writes;
  }
  Conditions list;
  int writes = 0;
};

// A clock the test moves: every reading is one second after the previous.
struct TickingClock {
  // The reading is taken before the increment: the first is 1714557600, the second 1714557601. A
  // stored timestamp therefore tells how many readings came before it.
  int64_t now = 1714557600;
  kube::Time operator()() { return kube::Time::FromUnix(now++); }
};

// Ties a condition set, an accessor and a clock to one manager. The clock callback captures
// `this`, so a Fixture must not be moved after construction. `manager` is declared last and so
// destroyed first, while the clock it reads still exists.
struct Fixture {
  explicit Fixture(std::vector<ConditionType> derivatives, std::vector<ConditionType> health = {}) {
    set = NewApplicationConditionSet(WithDerivativeConditions(std::move(derivatives)),
                                     WithHealthDerivativeConditions(std::move(health)));
    manager = set.Manage(accessor, [this] { return clock(); });
  }
  // The condition of type `t` in the list; fails the test when absent.
  Condition At(const ConditionType& t) const {
    for (const Condition& c : accessor->list) {
      if (c.Type == t) return c;
    }
    // ADD_FAILURE records the failure without leaving the test, so an empty condition is returned
    // for the caller to carry on with.
    ADD_FAILURE() << "no condition " << t;
    return {};
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const Condition& c : accessor->list) out.push_back(c.Type);
    return out;
  }
  // Stores `list` as it is, bypassing the manager.
  void Seed(Conditions list) { accessor->list = std::move(list); }

  ApplicationConditionSet set;
  std::shared_ptr<ListAccessor> accessor = std::make_shared<ListAccessor>();
  TickingClock clock;
  std::unique_ptr<ApplicationConditionManager> manager;
};

// Seed times start at 1700000000, well before the clock's 1714557600, so with the small offsets
// used here a condition stamped by the manager is newer than a seeded one.
kube::Time T(int64_t offset) { return kube::Time::FromUnix(1700000000 + offset); }

// The argument order is not the field order of Condition: severity comes last here but third in
// the initializer.
Condition C(const char* type, const char* status, const char* reason = "", const char* message = "",
            kube::Time time = T(0), const char* severity = "") {
  return Condition{type, status, severity, time, reason, message};
}

// Status, reason and message of a condition, for compact expectations.
std::string Summary(const Condition& c) {
  // An empty severity prints as `error`, so a true condition without reason or message gives
  // `True///error`. Type and LastTransitionTime are left out, and tests that depend on them
  // compare them separately.
  return c.Status + "/" + c.Reason + "/" + c.Message + "/" + (c.Severity.empty() ? "error" : c.Severity);
}

// The cleanup has to run after the options, since the lambda here renames Ready and blanks Healthy
// and both names still come back. Duplicates collapse to the first occurrence, `Ready` is dropped
// from the derivatives, and a type in both lists stays a derivative only: B leaves the health
// list, which ends as just C.
TEST(NewApplicationConditionSetTest, CleansTheLists) {
  ApplicationConditionSet set = NewApplicationConditionSet(
      WithDerivativeConditions({"A", "Ready", "A", "B"}), WithHealthDerivativeConditions({"B", "Healthy", "C", "C"}),
      [](ApplicationConditionSet& s) {
        s.Ready = "Other";
        s.Healthy = "";
      });
  EXPECT_EQ(set.Derivatives, (std::vector<ConditionType>{"A", "B"}));
  EXPECT_EQ(set.HealthDerivatives, (std::vector<ConditionType>{"C"}));
  EXPECT_EQ(set.Ready, "Ready");
  EXPECT_EQ(set.Healthy, "Healthy");
  EXPECT_EQ(set.ToJSON().dump(), R"({"derivatives":["A","B"],"healthDerivatives":["C"],"healthy":"Healthy","ready":"Ready"})");
  // Empty lists are omitted from the JSON instead of being written as [].
  EXPECT_EQ(NewApplicationConditionSet().ToJSON().dump(), R"({"healthy":"Healthy","ready":"Ready"})");
}

TEST(NewApplicationConditionSetTest, LaterOptionReplacesDerivatives) {
  // Options run in order and this one assigns the whole list, so {"A"} followed by {"B"} gives B,
  // not A and B.
  ApplicationConditionSet set = NewApplicationConditionSet(WithDerivativeConditions({"A"}), WithDerivativeConditions({"B"}));
  EXPECT_EQ(set.Derivatives, (std::vector<ConditionType>{"B"}));
}

TEST(SetApplicationConditionTest, SameValuesWriteNothing) {
  Fixture f({"A"});
  ASSERT_TRUE(f.manager->SetApplicationCondition(C("A", "True", "r", "m")).ok());
  ASSERT_EQ(f.accessor->writes, 1);
  const kube::Time first = f.At("A").LastTransitionTime;
  EXPECT_EQ(first, kube::Time::FromUnix(1714557600));  // the caller's time is not kept

  // Only the time differs from the stored condition, and time is not part of the comparison, so
  // nothing is written.
  ASSERT_TRUE(f.manager->SetApplicationCondition(C("A", "True", "r", "m", T(99))).ok());
  EXPECT_EQ(f.accessor->writes, 1);
  EXPECT_EQ(f.At("A").LastTransitionTime, first);

  ASSERT_TRUE(f.manager->SetApplicationCondition(C("A", "True", "r", "changed")).ok());
  EXPECT_EQ(f.accessor->writes, 2);
  EXPECT_EQ(f.At("A").Message, "changed");
  // The clock's second reading, one second after the first: the skipped write above did not
  // consume a reading.
  EXPECT_EQ(f.At("A").LastTransitionTime, kube::Time::FromUnix(1714557601));
}

TEST(SetApplicationConditionTest, KeepsOneOfEachTypeSorted) {
  Fixture f({});
  // Seeded with two conditions of type b, which one set must collapse into a single entry.
  f.Seed({C("b", "True"), C("Ready", "True"), C("b", "False")});
  ASSERT_TRUE(f.manager->SetApplicationCondition(C("b", "Unknown")).ok());
  ASSERT_TRUE(f.manager->SetApplicationCondition(C("Gatekeeper Readiness", "True")).ok());
  ASSERT_TRUE(f.manager->SetApplicationCondition(C("Healthy", "True")).ok());
  // The order is by byte value, so uppercase names come before the lowercase b.
  EXPECT_EQ(f.Types(), (std::vector<std::string>{"Gatekeeper Readiness", "Healthy", "Ready", "b"}));
}

TEST(InitializeTest, EmptyList) {
  // B is declared before A, yet the stored list comes out sorted by type, not in declaration
  // order.
  Fixture f({"B", "A"}, {"H"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  EXPECT_EQ(f.Types(), (std::vector<std::string>{"A", "B", "H", "Healthy", "Ready"}));
  for (const Condition& c : f.accessor->list) {
    SCOPED_TRACE(c.Type);
    EXPECT_EQ(Summary(c), "Unknown///error");
  }
}

TEST(InitializeTest, ExistingReadyTrue) {
  Fixture f({"A"}, {"H"});
  // Ready is already true, so it keeps its reason and the new derivative A starts as True to agree
  // with it. Healthy is absent and starts Unknown, and H follows Healthy rather than Ready.
  f.Seed({C("Ready", "True", "kept")});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  EXPECT_EQ(Summary(f.At("Ready")), "True/kept//error");
  EXPECT_EQ(Summary(f.At("Healthy")), "Unknown///error");
  EXPECT_EQ(Summary(f.At("A")), "True///error");
  EXPECT_EQ(Summary(f.At("H")), "Unknown///error");
}

TEST(InitializeTest, ReadyAndHealthyTrue) {
  Fixture f({"A"}, {"H"});
  // With Healthy already true, the health derivative H starts as True as well, the counterpart of
  // A following Ready above.
  f.Seed({C("Healthy", "True"), C("Ready", "True")});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  EXPECT_EQ(f.At("H").Status, "True");
}

// A derivative that is already stored while Ready and Healthy are absent makes initialization
// fail. The message nests from the outer step to the cause, and the AlreadyExists reason must stay
// detectable through that wrapping.
TEST(InitializeTest, DerivativeAlreadyPresent) {
  struct Case {
    const char* name;
    std::vector<ConditionType> derivatives, health;
    Conditions seed;
    std::string want;
  } cases[] = {
      {"derivative", {"A"}, {}, {C("A", "True")},
       "unable to initialize derivative condition A\n: unable to initialize terminal condition\n: A condition already exists"},
      {"health derivative", {}, {"H"}, {C("H", "True")},
       "unable to initialize health-derivative condition H\n: unable to initialize terminal condition\n: H condition "
       "already exists"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(tc.derivatives, tc.health);
    f.Seed(tc.seed);
    kube::Error err = f.manager->InitializeApplicationConditions();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_TRUE(kube::IsAlreadyExists(err));
    EXPECT_EQ(kube::ReasonForError(err), "AlreadyExists");
    // Ready and Healthy are stored before the derivatives are tried, so they remain in the list
    // even though the call failed.
    EXPECT_EQ(Summary(f.At("Ready")), "Unknown///error");
    EXPECT_EQ(Summary(f.At("Healthy")), "Unknown///error");
  }
}

TEST(ClearTest, TerminalTypesStay) {
  Fixture f({"A"}, {"H"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  const Conditions before = f.accessor->list;
  // Terminal covers the two top-level types and both kinds of derivative. The whole list is
  // compared afterwards, so a rejected clear may not even touch a timestamp.
  for (const char* t : {"Ready", "Healthy", "A", "H"}) {
    SCOPED_TRACE(t);
    kube::Error err = f.manager->ClearApplicationCondition(t);
    EXPECT_EQ(err.message(), std::string("terminal conditions cannot be removed from the condition list\n: unable to "
                                         "clear application condition ") + t + "\n");
    EXPECT_EQ(f.accessor->list, before);
  }
}

TEST(ClearTest, NonTerminal) {
  Fixture f({"A"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  // `extra` is not declared in the set, which makes it removable.
  ASSERT_TRUE(f.manager->MarkFalse("extra", "r", "m").ok());
  const Condition ready = f.At("Ready");
  ASSERT_TRUE(f.manager->ClearApplicationCondition("extra").ok());
  EXPECT_EQ(f.Types(), (std::vector<std::string>{"A", "Healthy", "Ready"}));
  // Comparing the whole condition, time included, shows that clearing an unrelated type does not
  // rewrite Ready.
  EXPECT_EQ(f.At("Ready"), ready);

  // Clearing is not idempotent: a second call for the same type reports NotFound.
  kube::Error err = f.manager->ClearApplicationCondition("extra");
  EXPECT_EQ(err.message(), "unable to clear application condition extra\n: extra condition not found");
  EXPECT_TRUE(kube::IsNotFound(err));
}

TEST(MarkTrueTest, ReadyWhileDerivativeFalse) {
  Fixture f({"A"});
  f.Seed({C("A", "False", "Broken", "a is broken"), C("Healthy", "False", "Broken", "a is broken"),
          C("Ready", "False", "Broken", "a is broken")});
  // Marking Ready true does not override its derivatives: the re-evaluation finds A false and
  // copies A's reason and message back into Ready. Healthy is seeded with those same values, so it
  // adds no third write.
  ASSERT_TRUE(f.manager->MarkTrue("Ready").ok());
  EXPECT_EQ(Summary(f.At("Ready")), "False/Broken/a is broken/error");
  // Ready was written true and then back to false: two writes, time moved.
  EXPECT_EQ(f.accessor->writes, 2);
  EXPECT_EQ(f.At("Ready").LastTransitionTime, kube::Time::FromUnix(1714557601));
}

// Pins which condition is reported when several are not true. False ranks above Unknown whatever
// the times, the newer one wins within a status, and ties keep list order. For example, C false at
// T(1) beats B unknown at T(5), while of two false ones at T(1) and T(2) the second is reported.
TEST(MarkTrueTest, FailingConditionChoice) {
  struct Case {
    const char* name;
    Conditions seed;
    std::string want;  // Summary of Healthy and Ready
  } cases[] = {
      {"unknown derivative", {C("B", "Unknown", "Waiting", "b waits"), C("C", "True")}, "Unknown/Waiting/b waits/error"},
      {"newer false wins",
       {C("B", "False", "Old", "b", T(1)), C("C", "False", "New", "c", T(2))}, "False/New/c/error"},
      {"older false beats newer unknown",
       {C("B", "Unknown", "U", "b", T(5)), C("C", "False", "F", "c", T(1))}, "False/F/c/error"},
      {"equal times keep list order",
       {C("B", "False", "FirstB", "b", T(1)), C("C", "False", "C", "c", T(1))}, "False/FirstB/b/error"},
      {"info conditions never count",
       {C("B", "True"), C("C", "True"), C("X", "False", "Info", "x", T(9), "Info")}, "True///error"},
      {"undeclared error condition counts",
       {C("B", "True"), C("C", "True"), C("Z", "False", "Z", "z")}, "False/Z/z/error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // B and C are seeded in each case, so once A is marked all declared derivatives are present
    // and the missing-type rule does not interfere.
    Fixture f({"A", "B", "C"});
    f.Seed(tc.seed);
    ASSERT_TRUE(f.manager->MarkTrue("A").ok());
    EXPECT_EQ(Summary(f.At("A")), "True///error");
    EXPECT_EQ(Summary(f.At("Healthy")), tc.want);
    // A failing derivative reaches Ready too; a failure elsewhere leaves Ready true.
    const bool derivative_fails = tc.want.rfind("True", 0) != 0 && std::string(tc.name) != "undeclared error condition counts";
    EXPECT_EQ(Summary(f.At("Ready")), derivative_fails ? tc.want : "True///error");
  }
}

TEST(MarkTrueTest, MissingDerivativeIsUnknown) {
  Fixture f({"A", "B"});
  ASSERT_TRUE(f.manager->MarkTrue("A").ok());
  // B is missing: fewer candidates than declared types gives a stand-alone
  // unknown condition, which is not a derivative.
  EXPECT_EQ(Summary(f.At("Ready")), "True///error");
  EXPECT_EQ(Summary(f.At("Healthy")), "Unknown///error");
}

TEST(MarkTrueTest, HealthDerivativeFalse) {
  Fixture f({"A", "B"}, {"H"});
  // Both derivatives are true once A is marked, so the false H can only pull down Healthy, which
  // takes H's reason and message.
  f.Seed({C("B", "True"), C("H", "False", "Slow", "h is slow")});
  ASSERT_TRUE(f.manager->MarkTrue("A").ok());
  EXPECT_EQ(Summary(f.At("Ready")), "True///error");
  EXPECT_EQ(Summary(f.At("Healthy")), "False/Slow/h is slow/error");
}

TEST(MarkTrueTest, AllTrue) {
  Fixture f({"A"}, {"H"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  // H goes first while A is still Unknown; only the following mark leaves nothing failing, and
  // that is when Ready and Healthy turn true.
  ASSERT_TRUE(f.manager->MarkTrue("H").ok());
  ASSERT_TRUE(f.manager->MarkTrueWithReason("A", "Healthy", "%s is %d", "a", 1).ok());
  EXPECT_EQ(Summary(f.At("A")), "True/Healthy/a is 1/error");
  // The reason and message given for A are not passed on: a true result is stored on Healthy and
  // Ready with both fields empty.
  EXPECT_EQ(Summary(f.At("Healthy")), "True///error");
  EXPECT_EQ(Summary(f.At("Ready")), "True///error");
  EXPECT_TRUE(*f.manager->IsReady());
  EXPECT_TRUE(*f.manager->IsHealthy());
}

TEST(MarkTrueTest, NonTerminal) {
  Fixture f({"A"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  // A type outside the set is stored with severity Info and leaves Ready as it was.
  ASSERT_TRUE(f.manager->MarkTrueWithReason("note", "R", "%s", "m").ok());
  EXPECT_EQ(Summary(f.At("note")), "True/R/m/Info");
  EXPECT_EQ(Summary(f.At("Ready")), "Unknown///error");
}

// A false derivative is copied to both Healthy and Ready, a false health derivative to Healthy
// only, and an undeclared type to neither. Marking Ready itself false does not spread to Healthy.
TEST(MarkFalseTest, WhatFollows) {
  struct Case {
    const char* type;
    const char* want_healthy;
    const char* want_ready;
    const char* want_type;
  } cases[] = {
      {"A", "False/R/m 7/error", "False/R/m 7/error", "False/R/m 7/error"},
      {"H", "False/R/m 7/error", "Unknown///error", "False/R/m 7/error"},
      {"X", "Unknown///error", "Unknown///error", "False/R/m 7/Info"},
      {"Ready", "Unknown///error", "False/R/m 7/error", "False/R/m 7/error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    Fixture f({"A"}, {"H"});
    ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
    ASSERT_TRUE(f.manager->MarkFalse(tc.type, "R", "m %d", 7).ok());
    EXPECT_EQ(Summary(f.At(tc.type)), tc.want_type);
    EXPECT_EQ(Summary(f.At("Healthy")), tc.want_healthy);
    EXPECT_EQ(Summary(f.At("Ready")), tc.want_ready);
  }
}

TEST(MarkFalseTest, InfoConditionNeverFails) {
  Fixture f({"A"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  // X is stored as a false condition of severity Info, so it is passed over when A turns true and
  // both top-level conditions are recomputed.
  ASSERT_TRUE(f.manager->MarkFalse("X", "R", "m").ok());
  ASSERT_TRUE(f.manager->MarkTrue("A").ok());
  EXPECT_EQ(Summary(f.At("Ready")), "True///error");
  EXPECT_EQ(Summary(f.At("Healthy")), "True///error");
}

// Marking a type Unknown re-evaluates what depends on it, and an existing false condition outranks
// the new Unknown. With A and B true, marking A gives Unknown/Skipped on Ready and Healthy; with B
// false, both take B's Down instead. A false health derivative changes Healthy only: marking A
// then leaves Ready at True/Kept, although A itself is Unknown.
TEST(MarkUnknownTest, ReEvaluation) {
  struct Case {
    const char* name;
    std::vector<ConditionType> derivatives, health;
    Conditions seed;
    const char* type;
    const char* want_ready;
    const char* want_healthy;
  } cases[] = {
      {"derivative while another is false", {"A", "B"}, {},
       {C("A", "True"), C("B", "False", "Down", "b down"), C("Healthy", "True"), C("Ready", "True")}, "A",
       "False/Down/b down/error", "False/Down/b down/error"},
      {"derivative alone", {"A", "B"}, {},
       {C("A", "True"), C("B", "True"), C("Healthy", "True"), C("Ready", "True")}, "A", "Unknown/Skipped/m/error",
       "Unknown/Skipped/m/error"},
      {"ready alone", {"A"}, {"H"},
       {C("A", "True"), C("H", "True"), C("Healthy", "True"), C("Ready", "True")}, "Ready", "Unknown/Skipped/m/error",
       "True///error"},
      {"ready with a false derivative", {"A"}, {"H"},
       {C("A", "False", "Down", "a down"), C("H", "True"), C("Healthy", "True"), C("Ready", "True")}, "Ready",
       "False/Down/a down/error", "False/Down/a down/error"},
      {"ready with a false health derivative", {"A"}, {"H"},
       {C("A", "True"), C("H", "False", "Slow", "h slow"), C("Healthy", "True"), C("Ready", "True")}, "Ready",
       "Unknown/Skipped/m/error", "False/Slow/h slow/error"},
      {"derivative with a false health derivative", {"A"}, {"H"},
       {C("A", "True"), C("H", "False", "Slow", "h slow"), C("Healthy", "True"), C("Ready", "True", "Kept")}, "A",
       "True/Kept//error", "False/Slow/h slow/error"},
      {"health derivative alone", {"A"}, {"H"},
       {C("A", "True"), C("H", "True"), C("Healthy", "True"), C("Ready", "True")}, "H", "True///error",
       "Unknown/Skipped/m/error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(tc.derivatives, tc.health);
    f.Seed(tc.seed);
    ASSERT_TRUE(f.manager->MarkUnknown(tc.type, "Skipped", "%s", "m").ok());
    // Ready is skipped here because re-evaluation may replace its Unknown with a false
    // derivative's values, as in the case expecting False/Down.
    if (std::string(tc.type) != "Ready") {
      EXPECT_EQ(Summary(f.At(tc.type)), "Unknown/Skipped/m/error");
    }
    EXPECT_EQ(Summary(f.At("Ready")), tc.want_ready);
    EXPECT_EQ(Summary(f.At("Healthy")), tc.want_healthy);
  }
}

TEST(MarkUnknownTest, NonTerminalIsInfoOnly) {
  Fixture f({"A"});
  ASSERT_TRUE(f.manager->MarkUnknown("X", "R", "m").ok());
  // The list holds X alone: marking an undeclared type does not create Ready, Healthy or the
  // declared A.
  EXPECT_EQ(f.Types(), (std::vector<std::string>{"X"}));
  EXPECT_EQ(Summary(f.At("X")), "Unknown/R/m/Info");
}

// MarkUnknown needs the other declared types to be present, unlike MarkTrue, which treats a
// missing one as Unknown. The list starts empty, so after A is set the lookup of B or H fails. The
// wording shows which stage failed: ready/health for a derivative, health for a health derivative.
TEST(MarkUnknownTest, MissingDerivative) {
  struct Case {
    const char* name;
    std::vector<ConditionType> derivatives, health;
    std::string want;
  } cases[] = {
      {"derivative", {"A", "B"}, {},
       "error while re-evaluating ready/health condition after setting condition: A to Unknown: B condition not found"},
      {"health derivative", {"A"}, {"H"},
       "error while re-evaluating health condition after setting condition: A to Unknown: H condition not found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(tc.derivatives, tc.health);
    kube::Error err = f.manager->MarkUnknown("A", "R", "m");
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_TRUE(kube::IsNotFound(err));
  }
}

TEST(ReadinessTest, MissingConditions) {
  Fixture f({"A"});
  // An absent Ready condition is an error, not a plain false, so callers can tell not ready from
  // not initialized.
  kube::Result<bool> ready = f.manager->IsReady();
  ASSERT_FALSE(ready.ok());
  EXPECT_FALSE(ready.value_or(false));
  EXPECT_EQ(ready.error().message(), "unable to determine readiness of application: Ready condition not found");
  EXPECT_TRUE(kube::IsNotFound(ready.error()));
  kube::Result<bool> healthy = f.manager->IsHealthy();
  ASSERT_FALSE(healthy.ok());
  EXPECT_EQ(healthy.error().message(), "unable to determine the health of application: Healthy condition not found");
  auto got = f.manager->GetApplicationCondition("A");
  ASSERT_FALSE(got.ok());
  // The error also carries an API status, with code 404 and the NotFound reason that
  // kube::IsNotFound looks for.
  const kube::APIStatus* status = got.error().status();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 404);
  EXPECT_EQ(status->status, "Failure");
  EXPECT_EQ(status->reason, "NotFound");
  EXPECT_EQ(status->message, "A condition not found");
}

TEST(GetTest, ReturnsCopies) {
  Fixture f({"A"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  auto ready = f.manager->GetReadyCondition();
  ASSERT_TRUE(ready.ok());
  // Changes the returned condition only; the stored one must keep its status until it is set
  // through the manager.
  ready->Status = "True";
  EXPECT_EQ(f.At("Ready").Status, "Unknown");
  EXPECT_EQ(f.manager->GetHealthCondition()->Type, "Healthy");
}

TEST(NoAccessorTest, ErrorTexts) {
  const std::string base = "condition accessor is not set for this Condition Manager instance";
  // A null accessor is accepted when the manager is built, and the failure appears at each later
  // call.
  auto manager = NewApplicationConditionSet(WithDerivativeConditions({"A"})).Manage(nullptr);
  struct Case {
    const char* name;
    kube::Error err;
    std::string want;
  } cases[] = {
      {"get", manager->GetApplicationCondition("A").error(), base},
      {"ready", manager->GetReadyCondition().error(), base},
      {"is ready", manager->IsReady().error(), "unable to determine readiness of application: " + base},
      {"set", manager->SetApplicationCondition(C("A", "True")), base + "\n"},
      {"initialize", manager->InitializeApplicationConditions(), base + "\n"},
      {"clear", manager->ClearApplicationCondition("X"), base + "\n: unable to clear application condition X\n"},
      {"mark true", manager->MarkTrue("A"), "unable to set the condition: A status to true: " + base + "\n"},
      {"mark true with reason", manager->MarkTrueWithReason("A", "R", "m"),
       "unable to set the condition: A status to true: " + base + "\n"},
      {"mark false", manager->MarkFalse("A", "R", "m"), "unable to update condition A to false: " + base + "\n"},
      {"mark unknown", manager->MarkUnknown("A", "R", "m"), "unable to mark condition A to Unknown: " + base + "\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.err.message(), tc.want);
  }
}

TEST(ManageTest, RebindsToAnotherAccessor) {
  Fixture f({"A"});
  // Manage is reached through conditionsImpl, so the interface pointer is cast first and the test
  // stops if the type differs.
  auto* impl = dynamic_cast<conditionsImpl*>(f.manager.get());
  ASSERT_NE(impl, nullptr);
  auto other = std::make_shared<ListAccessor>();
  auto rebound = impl->Manage(other);
  ASSERT_TRUE(rebound->InitializeApplicationConditions().ok());
  // Three entries are A, Healthy and Ready: the rebound manager keeps the same condition set but
  // writes to the new accessor only.
  EXPECT_EQ(other->list.size(), 3u);
  EXPECT_TRUE(f.accessor->list.empty());
}

// The operator's configuration: one derivative, no health derivatives.
TEST(OperatorConfigurationTest, ConditionsMoveTogether) {
  Fixture f({"Gatekeeper Readiness"});
  ASSERT_TRUE(f.manager->InitializeApplicationConditions().ok());
  EXPECT_EQ(f.Types(), (std::vector<std::string>{"Gatekeeper Readiness", "Healthy", "Ready"}));
  for (const Condition& c : f.accessor->list) EXPECT_EQ(Summary(c), "Unknown///error") << c.Type;

  ASSERT_TRUE(f.manager->MarkTrueWithReason("Gatekeeper Readiness", "Healthy", "%s", "gatekeeper is ready").ok());
  EXPECT_EQ(Summary(f.At("Gatekeeper Readiness")), "True/Healthy/gatekeeper is ready/error");
  EXPECT_EQ(Summary(f.At("Healthy")), "True///error");
  EXPECT_EQ(Summary(f.At("Ready")), "True///error");

  const int writes = f.accessor->writes;
  const Conditions before = f.accessor->list;
  // Repeating the same mark must leave the list untouched, dependents included. Had Ready or
  // Healthy been rewritten on the way, the count or a timestamp would differ.
  ASSERT_TRUE(f.manager->MarkTrueWithReason("Gatekeeper Readiness", "Healthy", "%s", "gatekeeper is ready").ok());
  EXPECT_EQ(f.accessor->writes, writes);
  EXPECT_EQ(f.accessor->list, before);

  // With a single derivative there is no competing condition, so its false or Unknown state,
  // reason and message appear unchanged on all three entries.
  ASSERT_TRUE(f.manager->MarkFalse("Gatekeeper Readiness", "Unhealthy", "%s", "gatekeeper deployment is not ready").ok());
  for (const Condition& c : f.accessor->list) {
    EXPECT_EQ(Summary(c), "False/Unhealthy/gatekeeper deployment is not ready/error") << c.Type;
  }

  ASSERT_TRUE(f.manager->MarkUnknown("Gatekeeper Readiness", "Skipped", "%s", "detected").ok());
  for (const Condition& c : f.accessor->list) EXPECT_EQ(Summary(c), "Unknown/Skipped/detected/error") << c.Type;
  EXPECT_EQ(f.Types(), (std::vector<std::string>{"Gatekeeper Readiness", "Healthy", "Ready"}));
}

}  // namespace
}  // namespace warden::conditionmanager
