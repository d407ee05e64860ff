// Turning an API server's error answer into an error value.
//
// A body holding a Status (kind "Status", status "Failure") becomes that
// Status. Any other body (a proxy's HTML page, plain text, nothing, or a
// truncated Status) gets a Status made from the HTTP code, with the texts the
// Kubernetes Go client uses (404: reason NotFound, "the server could not find
// the requested resource"), followed by "(<verb> <resource> <name>)" when the
// request named a resource. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kube/core/api_status.h"
#include "kube/core/error.h"
#include "kube/core/gvk.h"
#include "kube/rest/http.h"

namespace kube {

// What a request was about, for texts made when the server gives no Status.
struct RequestInfo {
  std::string verb;        // the HTTP method
  GroupResource resource;  // empty for paths that name no resource
  std::string name;
};

// Reads a Status body; nullopt when `body` is not a JSON Status object.
std::optional<APIStatus> DecodeStatus(std::string_view body);

// The error for a non-2xx answer; the Status's code is the HTTP code when the
// body leaves it out. Retry-After (whole seconds) is kept in the details.
Error ErrorFromResponse(int status_code, const Headers& headers, std::string_view body, const RequestInfo& info);

// The Retry-After header in whole seconds; nullopt when absent or not a
// non-negative number.
std::optional<int> RetryAfterSeconds(const Headers& headers);

}  // namespace kube
