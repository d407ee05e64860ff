/*
 * Checks how failed answers become errors, how Retry-After is read, and how request paths and
 * queries are encoded. Each test walks a table of inputs and expected results, so a new case is
 * usually one more row. The error table goes through ErrorFromResponse and then looks at the
 * result with the public helpers for reason, code and kind, as a caller would. No server or
 * transport is involved.
 */
#include "kube/rest/status_decoder.h"

#include <gtest/gtest.h>

#include "kube/core/format.h"
#include "kube/rest/api_path.h"

namespace kube {
namespace {

TEST(StatusDecoderTest, ErrorFromResponse) {
  // The charset parameter makes rows using this header also prove that parameters are dropped
  // before the media type is compared.
  const Headers text = {{"Content-Type", "text/plain; charset=utf-8"}};
  const Headers json = {{"Content-Type", "application/json"}};
  // The three requests cover the suffix forms: resource and name, resource with a group but no
  // name, and no resource at all, which adds no suffix.
  const RequestInfo get_pod{"GET", {"", "pods"}, "web"};
  const RequestInfo post_deploy{"POST", {"apps", "deployments"}, ""};
  const RequestInfo raw{"GET", {}, ""};
  struct Case {
    std::string name;
    int code;
    Headers headers;
    std::string body;
    RequestInfo info;
    std::string want_message;
    std::string want_reason;
    int want_code;
    // The predicate expected to recognise the error; null for a row whose code has none to check,
    // as 418 here.
    bool (*is)(const Error&);
  };
  // The first three rows carry a readable Status, so their message and reason come from the body;
  // the second omits the code and must get 409 from HTTP. The third has a reason no predicate
  // knows, so IsGone has to go by code 410. The later rows exercise the texts made from the HTTP
  // code: the truncated Status must read exactly like a plain 404, and the HTML rows must show
  // "unknown" instead of markup.
  const Case cases[] = {
      {"Status body", 404, json,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"web\" not found",)"
       R"("reason":"NotFound","details":{"name":"web","kind":"pods"},"code":404})",
       get_pod, "pods \"web\" not found", "NotFound", 404, IsNotFound},
      {"Status body without code", 409, json, R"({"kind":"Status","status":"Failure","reason":"Conflict","message":"x"})",
       get_pod, "x", "Conflict", 409, IsConflict},
      {"Status with unknown reason falls back to the code", 410, json,
       R"({"kind":"Status","status":"Failure","reason":"Whatever","message":"too old","code":410})", raw, "too old",
       "Whatever", 410, IsGone},
      {"404 without Status", 404, {}, "404 page not found", get_pod,
       "the server could not find the requested resource (get pods web)", "NotFound", 404, IsNotFound},
      {"404 on a path naming no resource", 404, text, "404 page not found", raw,
       "the server could not find the requested resource", "NotFound", 404, IsNotFound},
      {"409 on create is already-exists", 409, {}, "", post_deploy,
       "the server reported a conflict (post deployments.apps)", "AlreadyExists", 409, IsAlreadyExists},
      {"403 keeps the server's text", 403, text, "  forbidden: user cannot list pods\n", raw,
       "forbidden: user cannot list pods", "Forbidden", 403, IsForbidden},
      {"403 with a non-text body", 403, {{"Content-Type", "text/html"}}, "<html>no</html>", raw, "unknown",
       "Forbidden", 403, IsForbidden},
      {"500 HTML", 500, {{"Content-Type", "text/html"}}, "<html>boom</html>", raw,
       "an error on the server (\"unknown\") has prevented the request from succeeding", "InternalError", 500,
       IsInternalError},
      {"502 text", 502, text, "bad gateway", raw,
       "an error on the server (\"bad gateway\") has prevented the request from succeeding", "InternalError", 502,
       IsInternalError},
      {"429", 429, {{"Retry-After", "3"}}, "", raw,
       "the server has received too many requests and has asked us to try again later", "TooManyRequests", 429,
       IsTooManyRequests},
      {"422", 422, {}, "", raw, "the server rejected our request due to an error in our request", "Invalid", 422,
       IsInvalid},
      {"truncated Status", 404, json, R"({"kind":"Status","status":"Failure","message":"pods \"web\" no)", get_pod,
       "the server could not find the requested resource (get pods web)", "NotFound", 404, IsNotFound},
      {"unusual code", 418, {}, "", raw,
       "the server responded with the status code 418 but did not return more information", "", 418, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ErrorFromResponse(c.code, c.headers, c.body, c.info);
    // An Error converts to true when it holds a failure; the assertion stops the test before the
    // fields of an empty one are read.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), Error::Kind::kAPI);
    EXPECT_EQ(err.message(), c.want_message);
    EXPECT_EQ(ReasonForError(err), c.want_reason);
    EXPECT_EQ(CodeForError(err), c.want_code);
    if (c.is) {
      // Callers add context with %w, so the predicate must find the API error inside the wrapping
      // one, not just at the top.
      EXPECT_TRUE(c.is(Errorf("context: %w", err))) << "recognised through a wrap";
    }
  }
  // The lower-case header name shows that the lookup ignores case, and the result 3 shows that the
  // delay survives the trip through the Status details.
  EXPECT_EQ(SuggestsClientDelay(ErrorFromResponse(429, {{"retry-after", "3"}}, "", raw)), 3);
}

TEST(StatusDecoderTest, RetryAfterSeconds) {
  struct Case {
    const char* value;
    std::optional<int> want;
  };
  // "0" is a valid delay and must differ from nullopt. The eleven-digit value would overflow an
  // int and is refused by its length, as is the date form; "-1" is short enough and fails on its
  // sign.
  const Case cases[] = {{"0", 0}, {"12", 12}, {"", std::nullopt}, {"-1", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"99999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfterSeconds({{"Retry-After", c.value}}), c.want);
  }
  EXPECT_EQ(RetryAfterSeconds({}), std::nullopt);
}

// The empty group lives under /api and named groups under /apis/<group>. An empty namespace leaves
// out the namespaces segment, which is how cluster-wide resources are addressed, and a trailing
// argument adds a subresource such as status. Reserved characters are percent-encoded in names and
// query values: ":" becomes %3A and a space %20, not "+". A query with nothing set encodes to an
// empty string, without a question mark.
TEST(APIPathTest, ResourcePathAndQuery) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {ResourcePath("", "v1", "", "namespaces", "kube-system"), "/api/v1/namespaces/kube-system"},
      {ResourcePath("", "v1", "default", "pods"), "/api/v1/namespaces/default/pods"},
      {ResourcePath("apps", "v1", "a", "deployments", "web", "status"),
       "/apis/apps/v1/namespaces/a/deployments/web/status"},
      {ResourcePath("rbac.authorization.k8s.io", "v1", "", "clusterroles", "system:admin"),
       "/apis/rbac.authorization.k8s.io/v1/clusterroles/system%3Aadmin"},
      {Query().Set("labelSelector", "app in (a,b),tier!=db").Set("limit", "5").Encode(),
       "?labelSelector=app%20in%20%28a%2Cb%29%2Ctier%21%3Ddb&limit=5"},
      {Query().SetIfNotEmpty("continue", "").Encode(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kube
