// The Kubernetes API's Status record: what the API server answers with when a
// request fails (code, reason, message, details). Plain values; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kube {

// Reasons the API server gives in Status.reason.
namespace reason {
inline constexpr const char* kUnknown = "";
inline constexpr const char* kUnauthorized = "Unauthorized";
inline constexpr const char* kForbidden = "Forbidden";
inline constexpr const char* kNotFound = "NotFound";
inline constexpr const char* kAlreadyExists = "AlreadyExists";
inline constexpr const char* kConflict = "Conflict";
inline constexpr const char* kGone = "Gone";
inline constexpr const char* kInvalid = "Invalid";
inline constexpr const char* kServerTimeout = "ServerTimeout";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kTooManyRequests = "TooManyRequests";
inline constexpr const char* kBadRequest = "BadRequest";
inline constexpr const char* kMethodNotAllowed = "MethodNotAllowed";
inline constexpr const char* kNotAcceptable = "NotAcceptable";
inline constexpr const char* kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr const char* kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr const char* kInternalError = "InternalError";
inline constexpr const char* kExpired = "Expired";
inline constexpr const char* kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

// True for the reasons the API defines; an unknown reason lets callers fall
// back to the HTTP code, as the Go client does.
bool IsKnownReason(const std::string& reason);

struct StatusCause {
  std::string type;     // "reason" in JSON, e.g. "FieldValueRequired"
  std::string message;
  std::string field;
};

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  int32_t retry_after_seconds = 0;
};

struct APIStatus {
  int32_t code = 0;             // HTTP status code
  std::string status;           // "Success" or "Failure"
  std::string reason;           // one of kube::reason, or empty
  std::string message;
  std::optional<StatusDetails> details;

  // The JSON form the API server writes: kind Status, apiVersion v1.
  nlohmann::json ToJSON() const;
  // Reads a Status body. Returns nullopt when `j` is not a Status object.
  static std::optional<APIStatus> FromJSON(const nlohmann::json& j);
};

}  // namespace kube
