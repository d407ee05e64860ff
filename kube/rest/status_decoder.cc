/*
 * Turns a failed HTTP answer into an error in two attempts. ErrorFromResponse first lets
 * DecodeStatus parse the body; a Status found there wins unless it says "Success". Otherwise it
 * builds a Status from the HTTP code, the headers and the request, where the code picks the reason
 * and the base text, and the request adds a suffix. Both ways end in Error::FromStatus, so callers
 * examine one kind of error. No state is kept between calls.
 */
#include "kube/rest/status_decoder.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "kube/core/format.h"

namespace kube {
namespace {

// Longest server text copied into a message.
constexpr size_t kMaxServerText = 2048;

// Compares only the media type, without parameters, blanks or case: "Text/Plain; charset=utf-8" is
// cut at the semicolon and lowered to "text/plain". With no semicolon, find gives npos and substr
// keeps the whole value.
bool IsTextPlain(const Headers& headers) {
  auto ct = HeaderValue(headers, "Content-Type");
  if (!ct) return false;
  std::string media = ct->substr(0, ct->find(';'));
  media.erase(std::remove_if(media.begin(), media.end(), [](unsigned char c) { return std::isspace(c); }),
              media.end());
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  return media == "text/plain";
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<APIStatus> DecodeStatus(std::string_view body) {
  // With exceptions off, malformed or truncated JSON yields a discarded value instead of a throw,
  // so a cut-off body leads to the fallback in ErrorFromResponse.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return APIStatus::FromJSON(j);
}

std::optional<int> RetryAfterSeconds(const Headers& headers) {
  auto v = HeaderValue(headers, "Retry-After");
  // Nine digits at most keep the sum below within a 32-bit int: the largest value is 999999999.
  // Longer values, including HTTP dates, are refused here.
  if (!v || v->empty() || v->size() > 9) return std::nullopt;
  int n = 0;
  for (char c : *v) {
    // A sign, blank or decimal point refuses the whole value, so "-1" gives nullopt rather than a
    // negative delay.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Error ErrorFromResponse(int code, const Headers& headers, std::string_view body, const RequestInfo& info) {
  // A "Success" Status cannot describe a failure, so it is passed over and the HTTP code decides.
  if (auto status = DecodeStatus(body); status && status->status != "Success") {
    // A nonzero code in the body is kept even when it differs from the HTTP code.
    if (status->code == 0) status->code = code;
    return Error::FromStatus(std::move(*status));
  }

  std::string server_message = "unknown";
  // The cut comes before the trim, so a huge body is never copied whole. Other content types leave
  // "unknown", which keeps HTML pages out of messages.
  if (IsTextPlain(headers)) server_message = TrimSpace(body.substr(0, std::min(body.size(), kMaxServerText)));
  int retry_after = RetryAfterSeconds(headers).value_or(0);

  APIStatus s;
  s.code = code;
  s.status = "Failure";
  s.message = Format("the server responded with the status code %d but did not return more information", code);
  switch (code) {
    case 409:
      // A 409 to a POST means the object to create exists; for other verbs it is a clash with the
      // stored version. The comparison needs the verb in capitals.
      s.reason = info.verb == "POST" ? reason::kAlreadyExists : reason::kConflict;
      s.message = "the server reported a conflict";
      break;
    case 404:
      s.reason = reason::kNotFound;
      s.message = "the server could not find the requested resource";
      break;
    case 400:
      s.reason = reason::kBadRequest;
      s.message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      s.reason = reason::kUnauthorized;
      s.message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      s.reason = reason::kForbidden;
      s.message = server_message;
      break;
    case 406:
      s.reason = reason::kNotAcceptable;
      s.message = server_message;
      break;
    case 415:
      s.reason = reason::kUnsupportedMediaType;
      s.message = server_message;
      break;
    case 405:
      s.reason = reason::kMethodNotAllowed;
      s.message = "the server does not allow this method on the requested resource";
      break;
    case 422:
      s.reason = reason::kInvalid;
      s.message = "the server rejected our request due to an error in our request";
      break;
    case 503:
      s.reason = reason::kServiceUnavailable;
      s.message = "the server is currently unable to handle the request";
      break;
    case 504:
      s.reason = reason::kTimeout;
      s.message = "the server was unable to return a response in the time allotted, but may still be processing "
                  "the request";
      break;
    case 429:
      s.reason = reason::kTooManyRequests;
      s.message = "the server has received too many requests and has asked us to try again later";
      break;
    default:
      // Reached by codes without a case of their own: 502 becomes an internal error quoting the
      // server's text, while 418 keeps an empty reason and the general message set before the
      // switch.
      if (code >= 500) {
        s.reason = reason::kInternalError;
        s.message = Format("an error on the server (%q) has prevented the request from succeeding", server_message);
      }
  }
  std::string resource = info.resource.String();
  // A name is shown only together with a resource, e.g. "(get pods web)"; a create without a name
  // gives "(post deployments.apps)".
  if (!info.resource.resource.empty() && !info.name.empty()) {
    s.message = Format("%s (%s %s %s)", s.message, Lower(info.verb), resource, info.name);
  } else if (!info.resource.resource.empty()) {
    s.message = Format("%s (%s %s)", s.message, Lower(info.verb), resource);
  }
  StatusDetails d;
  d.group = info.resource.group;
  d.kind = info.resource.resource;
  d.name = info.name;
  // The server's text is kept as a cause even where the message leaves it out, as for a 404.
  d.causes.push_back({"UnexpectedServerResponse", server_message, ""});
  // Zero stands for a missing or unreadable header as well as for "0".
  d.retry_after_seconds = retry_after;
  s.details = std::move(d);
  return Error::FromStatus(std::move(s));
}

}  // namespace kube
