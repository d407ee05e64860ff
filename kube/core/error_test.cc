/*
 * Checks how errors are built, wrapped, recognised and carried as JSON, and how Result holds
 * either a value or an error. The error tests build a root error, add context with Error::Wrap or
 * Errorf, then ask the outermost error about its text, cause or class. Text grows from the outside
 * in, while identity and class are looked up through the chain of causes.
 */
#include "kube/core/error.h"

#include <gtest/gtest.h>

#include "kube/core/format.h"
#include "kube/core/result.h"

namespace kube {
namespace {

TEST(ErrorTest, EmptyErrorIsNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(IsNotFound(e));
  // Wrapping an empty error gives an empty error, so a caller may wrap a returned error without
  // testing it first; the context text alone does not create a failure.
  EXPECT_TRUE(Error::Wrap("context", e).ok());
}

TEST(ErrorTest, WrapComposesTextAndKeepsCause) {
  Error root = Error::New("boom");
  Error mid = Error::Wrap("reading", root);
  // The outer text holds the whole text of mid, while cause() steps back one layer at a time: top
  // to mid, then mid to root. Is() looks only inward, so root does not match top.
  Error top = Errorf("fetching namespace '%s': %w", "gatekeeper-system", mid);
  EXPECT_EQ(top.message(), "fetching namespace 'gatekeeper-system': reading: boom");
  EXPECT_EQ(top.cause(), mid);
  EXPECT_EQ(top.cause().cause(), root);
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_FALSE(root.Is(top));
}

TEST(ErrorTest, SentinelIsRecognisedByIdentityNotText) {
  static const Error kSentinel = Error::New("unmanaged object is detected");
  Error same_text = Error::New("unmanaged object is detected");
  Error wrapped = Errorf("a: %w", Errorf("b: %w", kSentinel));
  // Is() finds the sentinel two wraps down. An error with equal text does not match, so callers
  // must compare with the shared object and not build their own copy.
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(same_text.Is(kSentinel));
  EXPECT_FALSE(Errorf("a: %v", kSentinel).Is(kSentinel)) << "%v does not wrap";
}

TEST(ErrorTest, ClassifiersSeeThroughWraps) {
  struct Case {
    const char* name;
    Error err;
    bool (*test)(const Error&);
  };
  const Case cases[] = {
      {"not found", NewNotFound("apps", "deployments", "x"), IsNotFound},
      {"already exists", NewAlreadyExists("", "namespaces", "x"), IsAlreadyExists},
      {"conflict", NewConflict("", "configmaps", "x", "the object has been modified"), IsConflict},
      {"gone", NewGone("too old resource version: 1 (5)"), IsGone},
      {"expired", NewResourceExpired("too old"), IsResourceExpired},
      {"invalid", NewInvalid("apps", "Deployment", "x", {{"FieldValueInvalid", "bad", "spec"}}), IsInvalid},
      {"forbidden", NewForbidden("", "secrets", "x", "no"), IsForbidden},
      {"unauthorized", NewUnauthorized(""), IsUnauthorized},
      {"too many", NewTooManyRequests("slow down", 2), IsTooManyRequests},
      {"unavailable", NewServiceUnavailable("later"), IsServiceUnavailable},
      {"internal", NewInternalError("oops"), IsInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error wrapped = Errorf("outer: %w", Error::Wrap("inner", c.err));
    EXPECT_TRUE(c.test(c.err));
    EXPECT_TRUE(c.test(wrapped));
    // Two layers of context keep the kind of the API error inside, which is what lets the
    // classifiers work on wrapped errors.
    EXPECT_EQ(wrapped.kind(), Error::Kind::kAPI);
    for (const auto& other : cases) {
      // Each classifier must reject the errors of the other cases. Pairs with IsGone on either
      // side are left out, so this test says nothing about whether IsGone overlaps with another
      // class.
      if (other.test != c.test && other.test != IsGone && c.test != IsGone) {
        EXPECT_FALSE(other.test(c.err)) << other.name;
      }
    }
  }
}

TEST(ErrorTest, UnknownReasonFallsBackToCode) {
  APIStatus s;
  s.code = 404;
  s.reason = "SomethingNew";
  EXPECT_TRUE(IsNotFound(Error::FromStatus(s)));
  // The code is still 404 here; only the reason changed. The code decides only when the reason is
  // not a known one.
  s.reason = reason::kForbidden;
  EXPECT_FALSE(IsNotFound(Error::FromStatus(s))) << "a known reason wins over the code";
}

TEST(ErrorTest, StatusMessagesMatchTheAPIServer) {
  EXPECT_EQ(NewNotFound("apps", "deployments", "gk").message(), "deployments.apps \"gk\" not found");
  EXPECT_EQ(NewNotFound("", "namespaces", "ns").message(), "namespaces \"ns\" not found");
  EXPECT_EQ(NewAlreadyExists("", "configmaps", "c").message(), "configmaps \"c\" already exists");
  EXPECT_EQ(NewConflict("", "configmaps", "c",
                        "the object has been modified; please apply your changes to the latest version and try again")
                .message(),
            "Operation cannot be fulfilled on configmaps \"c\": the object has been modified; please apply your "
            "changes to the latest version and try again");
  // The delay of 3 given to the inner error is read through the wrap.
  EXPECT_EQ(SuggestsClientDelay(Errorf("x: %w", NewTooManyRequests("m", 3))), 3);
}

TEST(ErrorTest, StatusRoundTripsThroughJSON) {
  Error e = NewInvalid("apps", "Deployment", "d", {{"FieldValueRequired", "Required value", "spec.x"}});
  auto j = e.status()->ToJSON();
  EXPECT_EQ(j["kind"], "Status");
  EXPECT_EQ(j["code"], 422);
  auto back = APIStatus::FromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->reason, "Invalid");
  // The message is composed from the cause list: the field "spec.x", then its text "Required
  // value".
  EXPECT_EQ(back->message, "Deployment.apps \"d\" is invalid: spec.x: Required value");
  ASSERT_TRUE(back->details.has_value());
  ASSERT_EQ(back->details->causes.size(), 1u);
  EXPECT_EQ(back->details->causes[0].field, "spec.x");
  EXPECT_FALSE(APIStatus::FromJSON(nlohmann::json::array()).has_value());
  EXPECT_FALSE(APIStatus::FromJSON({{"kind", "Pod"}}).has_value());
  // Wrongly typed members do not reject a Status: the text "x" as code reads as 0, and numbers in
  // place of cause objects are tolerated. Only a wrong kind or a non-object fails above.
  auto odd = APIStatus::FromJSON({{"kind", "Status"}, {"code", "x"}, {"details", {{"causes", {1, 2}}}}});
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->code, 0);
}

TEST(ErrorTest, TransportErrorsAreDistinct) {
  Error t = Error::Wrap("get", Error::New("connection refused", Error::Kind::kTransport));
  EXPECT_TRUE(IsTransport(t));
  EXPECT_FALSE(IsNotFound(t));
  // Only an error that carries an API status has one to return, so callers must check for null
  // before using it.
  EXPECT_EQ(t.status(), nullptr);
  EXPECT_FALSE(IsTransport(NewNotFound("", "pods", "p")));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().ok());
  Result<int> bad = Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  EXPECT_EQ(bad.value_or(7), 7);
  Result<std::string> moved = std::string("abc");
  // Calling value() on an rvalue lets the string be moved out instead of copied; moved should not
  // be read afterwards.
  std::string s = std::move(moved).value();
  EXPECT_EQ(s, "abc");
}

}  // namespace
}  // namespace kube
