// Error values for the whole code base.
//
// An Error is either empty (no error) or holds a text, an optional wrapped
// cause, and, at the root of an API failure, the API server's Status. Texts
// compose as "context: cause". Tests such as IsNotFound walk the whole cause
// chain, and sentinel errors are recognised by identity through any number of
// wraps. Errors are immutable and cheap to copy (shared); safe to pass between
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kube/core/api_status.h"

namespace kube {

class [[nodiscard]] Error {
 public:
  // What failed, when it matters to a caller's decision.
  enum class Kind {
    kGeneric,    // anything else
    kAPI,        // the API server answered with a Status
    kTransport,  // no answer: connection refused, TLS, DNS, reset, time-out on the wire
    kDecode,     // an answer or input that does not parse
  };

  // The empty value: no error.
  Error() = default;

  // A new root error with `text`.
  static Error New(std::string text, Kind kind = Kind::kGeneric);
  // A root error carrying the API server's Status. Its text is the Status
  // message (or a text made from the code when the message is empty).
  static Error FromStatus(APIStatus status);
  // An error whose text is "context: cause-text" and whose cause is `cause`.
  // Wrapping an empty error gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with a complete `text` that keeps `cause` reachable (what
  // Errorf("...%w...") builds).
  static Error WithCause(std::string text, const Error& cause);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for no error.
  const std::string& message() const;
  // The wrapped cause; an empty error at the root.
  Error cause() const;
  // The kind of the root cause.
  Kind kind() const;
  // The first API Status found walking the chain; nullptr when there is none.
  const APIStatus* status() const;
  // True when `target` (a non-empty error) is this error or any of its causes,
  // compared by identity.
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Classification of API failures, following the reason first and the HTTP
// code only when the reason is not one the API defines.
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
bool IsForbidden(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsGone(const Error& err);              // 410 Gone
bool IsResourceExpired(const Error& err);   // reason Expired (a too-old resourceVersion)
bool IsTooManyRequests(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsInternalError(const Error& err);
bool IsTransport(const Error& err);         // no API answer at all
// Reason and code of the first Status in the chain ("" and 0 without one).
std::string ReasonForError(const Error& err);
int32_t CodeForError(const Error& err);
// Retry-After seconds the server suggested, 0 when none.
int32_t SuggestsClientDelay(const Error& err);

// NotFound answers are rarely errors: an empty error for not-found, else `err`.
Error IgnoreNotFound(const Error& err);

// Builders of Status errors the way the API server writes them, for the
// simulator and for tests.
Error NewNotFound(std::string_view group, std::string_view resource, std::string_view name);
Error NewAlreadyExists(std::string_view group, std::string_view resource, std::string_view name);
Error NewConflict(std::string_view group, std::string_view resource, std::string_view name,
                  std::string_view why);
Error NewGone(std::string_view message);
Error NewResourceExpired(std::string_view message);
Error NewInvalid(std::string_view group, std::string_view kind, std::string_view name,
                 std::vector<StatusCause> causes);
Error NewBadRequest(std::string_view message);
Error NewForbidden(std::string_view group, std::string_view resource, std::string_view name,
                   std::string_view why);
Error NewUnauthorized(std::string_view message);
Error NewTooManyRequests(std::string_view message, int32_t retry_after_seconds);
Error NewInternalError(std::string_view message);
Error NewServiceUnavailable(std::string_view message);

}  // namespace kube
