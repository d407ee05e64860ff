/*
 * Pins down when two consumer statuses count as equal, and how a map of them turns into JSON text
 * and back. The equality rows start from one base status and change a copy, so each row shows
 * which difference matters. The document tests compare encoded text byte for byte, read it back,
 * and then cover lenient input (nulls, unknown fields) apart from input that must fail. Decoding
 * failures are checked by message as well as kind, so a reworded error or a changed path breaks
 * these tests.
 */
#include "warden/settingstatus/status.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace warden::settingstatus {
namespace {

// The default time is 2024-05-01T10:00:00Z, the same instant the encoding test expects as text.
Condition Cond(const char* type, const char* status, const char* reason = "", const char* message = "",
               int64_t time = 1714557600) {
  // Severity, the third field, stays empty here; the row that needs one sets it afterwards.
  return Condition{type, status, "", reason, message, kube::Time::FromUnix(time)};
}

// Two rules are easy to miss. An observed "Applied" at the desired generation is equal whatever
// else differs. Otherwise conditions are compared by count and then by the keys both sides hold,
// so one "Ready" against one "InstallGatekeeper" is equal: the counts are 1 and 1, and no key is
// shared.
TEST(EqualStatusTest, Rules) {
  const ConsumerStatus base{"Pending", 3, "Applying policy settings", ConditionMap{{"Ready", Cond("Ready", "False")}}};
  // Takes the base by copy on every call, so a change made for one row can't leak into another.
  auto with = [&](auto change) {
    ConsumerStatus s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    ConsumerStatus observed, desired;
    bool want;
  } cases[] = {
      {"identical", base, base, true},
      {"applied same generation wins", with([](ConsumerStatus& s) { s.Phase = "Applied"; }),
       with([](ConsumerStatus& s) {
         // Phase, message and conditions all differ from the observed side, but the generation
         // stays 3, which is what lets the observed "Applied" win.
         s.Phase = "Error";
         s.Message = "other";
         s.Conditions = std::nullopt;
       }),
       true},
      {"desired applied is not enough", base, with([](ConsumerStatus& s) { s.Phase = "Applied"; }), false},
      {"applied older generation", with([](ConsumerStatus& s) { s.Phase = "Applied"; }),
       with([](ConsumerStatus& s) {
         // Both phases match here, so generation 3 against 4 alone must make the pair unequal.
         s.Phase = "Applied";
         s.ObservedGeneration = 4;
       }),
       false},
      {"phase", base, with([](ConsumerStatus& s) { s.Phase = "Error"; }), false},
      {"generation", base, with([](ConsumerStatus& s) { s.ObservedGeneration = 4; }), false},
      {"message", base, with([](ConsumerStatus& s) { s.Message = "x"; }), false},
      {"both maps absent", with([](ConsumerStatus& s) { s.Conditions = std::nullopt; }),
       with([](ConsumerStatus& s) { s.Conditions = std::nullopt; }), true},
      {"absent and empty", with([](ConsumerStatus& s) { s.Conditions = std::nullopt; }),
       with([](ConsumerStatus& s) { s.Conditions = ConditionMap{}; }), true},
      {"absent and one", with([](ConsumerStatus& s) { s.Conditions = std::nullopt; }), base, false},
      {"count differs", base,
       with([](ConsumerStatus& s) { (*s.Conditions)["InstallGatekeeper"] = Cond("InstallGatekeeper", "False"); }),
       false},
      {"only time differs", base, with([](ConsumerStatus& s) { (*s.Conditions)["Ready"].LastUpdateTime = {}; }), true},
      {"disjoint types", base,
       with([](ConsumerStatus& s) { s.Conditions = ConditionMap{{"InstallGatekeeper", Cond("InstallGatekeeper", "True")}}; }),
       true},
      {"status differs", base, with([](ConsumerStatus& s) { (*s.Conditions)["Ready"].Status = "True"; }), false},
      {"severity differs", base, with([](ConsumerStatus& s) { (*s.Conditions)["Ready"].Severity = "Info"; }), false},
      {"reason differs", base, with([](ConsumerStatus& s) { (*s.Conditions)["Ready"].Reason = "R"; }), false},
      {"message of condition differs", base, with([](ConsumerStatus& s) { (*s.Conditions)["Ready"].Message = "M"; }),
       false},
      {"type field differs", base, with([](ConsumerStatus& s) { (*s.Conditions)["Ready"].Type = "Other"; }), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EqualStatus(&tc.observed, &tc.desired), tc.want);
  }
  EXPECT_TRUE(EqualStatus(nullptr, nullptr));
  EXPECT_FALSE(EqualStatus(&base, nullptr));
  EXPECT_FALSE(EqualStatus(nullptr, &base));
}

// Keys go in unsorted and come out sorted, at both the consumer and the condition level. Empty
// severity, reason and message are left out of a condition, while a consumer's empty Message is
// still written. Absent conditions and a zero time both become null.
TEST(DocumentTest, EncodeOrder) {
  ConsumerStatuses s;
  s["policy-warden"] = ConsumerStatus{"Applied", 4, "Successfully applied policy settings",
                                      ConditionMap{{"Ready", Condition{"Ready", "True", "", "AppliedPolicySettings", "",
                                                                       kube::Time::FromUnix(1714557600)}},
                                                   {"InstallGatekeeper", Condition{"InstallGatekeeper", "False", "Info",
                                                                                   "", "m", {}}}}};
  s["another"] = ConsumerStatus{"Pending", 0, "", std::nullopt};
  auto text = EncodeConsumerStatuses(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"another":{"Phase":"Pending","ObservedGeneration":0,"Message":"","Conditions":null},)"
            R"("policy-warden":{"Phase":"Applied","ObservedGeneration":4,"Message":"Successfully applied policy settings",)"
            R"("Conditions":{"InstallGatekeeper":{"type":"InstallGatekeeper","status":"False","severity":"Info","message":"m","lastUpdateTime":null},)"
            R"("Ready":{"type":"Ready","status":"True","reason":"AppliedPolicySettings","lastUpdateTime":"2024-05-01T10:00:00Z"}}}})");
  // The round trip shows that nothing is lost by omission: left-out strings return as empty, and
  // null returns as absent conditions or a zero time.
  auto back = DecodeConsumerStatuses(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

// The encoder swaps the stray byte 0xFF for U+FFFD (EF BF BD) and succeeds, whereas the decoder
// rejects the same byte.
TEST(DocumentTest, EncodeReplacesInvalidUTF8) {
  ConsumerStatuses s;
  s["c"] = ConsumerStatus{"Error", 1, "bad \xff byte", std::nullopt};
  auto text = EncodeConsumerStatuses(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("bad \xEF\xBF\xBD byte"), std::string::npos) << *text;
}

// A null consumer or condition keeps its key and reads as a default record; a null document reads
// as an empty map. The unknown field is skipped, whatever its shape.
TEST(DocumentTest, NullsReadAsZeroRecords) {
  auto s = DecodeConsumerStatuses(
      R"({"a":null,"b":{"Phase":"Applied","ObservedGeneration":2,"Conditions":{"Ready":null},"Unknown":[1,2]}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->at("a"), ConsumerStatus{});
  const ConsumerStatus& b = s->at("b");
  EXPECT_EQ(b.Phase, "Applied");
  EXPECT_EQ(b.ObservedGeneration, 2);
  ASSERT_TRUE(b.Conditions.has_value());
  EXPECT_EQ(b.Conditions->at("Ready"), Condition{});

  auto empty = DecodeConsumerStatuses("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Syntax errors carry a line and column; shape errors carry the path to the offending value, with
// the consumer name in quotes. The integer row uses 2^63, one past the largest signed 64-bit
// value. The 5000 nested arrays are well-formed, yet the depth limit is reported rather than the
// wrong top-level type.
TEST(DocumentTest, DecodeErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"not json", "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal"},
      {"[]", "status: cannot read array as an object of consumer statuses"},
      {R"({"a":"x"})", R"("a": cannot read string as a consumer status object)"},
      {R"({"a":{"Phase":1}})", R"("a".Phase: cannot read number as a string)"},
      {R"({"a":{"ObservedGeneration":1.5}})", R"("a".ObservedGeneration: cannot read number as a 64-bit integer)"},
      {R"({"a":{"ObservedGeneration":"4"}})", R"("a".ObservedGeneration: cannot read string as a 64-bit integer)"},
      {R"({"a":{"ObservedGeneration":9223372036854775808}})",
       R"("a".ObservedGeneration: cannot read number as a 64-bit integer)"},
      {R"({"a":{"Conditions":[]}})", R"("a".Conditions: cannot read array as an object)"},
      {R"({"a":{"Conditions":{"Ready":{"status":true}}}})", R"("a".Conditions.Ready.status: cannot read bool as a string)"},
      {R"({"a":{"Conditions":{"Ready":{"lastUpdateTime":3}}}})",
       R"("a".Conditions.Ready.lastUpdateTime: cannot read number as a time)"},
      {"{\"a\":{\"Message\":\"\xff\"}}",
       "parse error at line 1, column 18: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      {std::string(5000, '[') + std::string(5000, ']'), "JSON nested deeper than 1000 levels"},
  };
  for (const Case& tc : cases) {
    // Cuts the label short, as the nesting row alone is 10000 characters long.
    SCOPED_TRACE(tc.text.substr(0, 60));
    auto r = DecodeConsumerStatuses(tc.text);
    // Stops the test if a row decodes after all, since the checks below read the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_EQ(r.error().kind(), kube::Error::Kind::kDecode);
  }
  auto bad_time = DecodeConsumerStatuses(R"({"a":{"Conditions":{"Ready":{"lastUpdateTime":"soon"}}}})");
  ASSERT_FALSE(bad_time.ok());
  // Searching backwards from position 0 can match only at the start, so this fixes the path prefix
  // and leaves the time parser's own wording free.
  EXPECT_EQ(bad_time.error().message().rfind(R"("a".Conditions.Ready.lastUpdateTime: )", 0), 0u)
      << bad_time.error().message();
}

// A single 4 MiB string (4194304 bytes) must decode whole, with no size cap or truncation at that
// length.
TEST(DocumentTest, LargeDocument) {
  std::string big = R"({"a":{"Message":")" + std::string(4 << 20, 'x') + R"("}})";
  auto r = DecodeConsumerStatuses(big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("a").Message.size(), 4u << 20);
}

}  // namespace
}  // namespace warden::settingstatus
