/*
 * Implements errors as chains of shared nodes, and on top of them the classification and
 * construction of API failures. A non-empty Error points to a Rep that holds its text and its
 * cause, so lookups walk from the outermost wrap inwards: Is compares node addresses, status()
 * stops at the first node with a Status. The status predicates read that Status through
 * ReasonOrCode, while the builders go through StatusError to FromStatus and so fill in the same
 * reason and code.
 */
#include "kube/core/error.h"

#include <utility>

#include "kube/core/format.h"

namespace kube {

// Filled in by a factory and then held as a pointer to const, so copies of an Error can share it
// without locking. The cause member owns a reference to the next node, which keeps the whole chain
// alive.
struct Error::Rep {
  std::string text;
  Error cause;
  Kind kind = Kind::kGeneric;
  std::optional<APIStatus> status;
};

Error Error::New(std::string text, Kind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::FromStatus(APIStatus status) {
  auto rep = std::make_shared<Rep>();
  rep->text =
      status.message.empty()
          ? Format("the server responded with the status code %d but did not return more information", status.code)
          : status.message;
  rep->kind = Kind::kAPI;
  // Moved last because the text above is made from the status's message and code.
  rep->status = std::move(status);
  return Error(std::move(rep));
}

// A caller can wrap a result without testing it first, since success stays success. The text is
// composed in full here, so message() never has to walk the chain.
Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  return WithCause(Format("%s: %s", context, cause.message()), cause);
}

// Unlike Wrap, this gives a real error even when the cause is empty, with kind kGeneric. Otherwise
// the kind is copied from the cause, so a transport error wrapped twice still reports kTransport
// without a walk.
Error Error::WithCause(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = cause;
  rep->kind = cause ? cause.kind() : Kind::kGeneric;
  return Error(std::move(rep));
}

// The reference points into the shared node and is valid only while some Error holds that node; an
// empty error gets a static string.
const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

Error::Kind Error::kind() const { return rep_ ? rep_->kind : Kind::kGeneric; }

// Only FromStatus sets a status, and it sets no cause, so a chain has at most one, at its root.
// The pointer lives as long as the chain does.
const APIStatus* Error::status() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->status) return &*r->status;
  }
  return nullptr;
}

// Two errors made by separate New calls never match, even with equal texts, so a sentinel must be
// one value that is copied around. Only the target's outermost node is looked for: a wrapped
// sentinel as target does not match the bare one.
bool Error::Is(const Error& target) const {
  if (!target) return false;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

namespace {

// A matching reason decides at once; the code counts only for a reason IsKnownReason rejects. So a
// 409 with an unrecognised reason is a conflict, while one with a recognised reason other than
// Conflict is not. A want_code of 0 turns the fallback off.
bool ReasonOrCode(const Error& err, std::string_view want_reason, int32_t want_code) {
  const APIStatus* s = err.status();
  if (s == nullptr) return false;
  if (s->reason == want_reason) return true;
  return !IsKnownReason(s->reason) && want_code != 0 && s->code == want_code;
}

// An empty message is replaced in FromStatus, so NewGone("") reads "the server responded with the
// status code 410 but did not return more information".
Error StatusError(int32_t code, std::string_view r, std::string message,
                  std::optional<StatusDetails> details = std::nullopt) {
  APIStatus s;
  s.code = code;
  s.status = "Failure";
  s.reason = std::string(r);
  s.message = std::move(message);
  s.details = std::move(details);
  return Error::FromStatus(std::move(s));
}

// "deployments.apps" or "pods" as the API server names a resource in messages.
std::string QualifiedResource(std::string_view group, std::string_view resource) {
  if (group.empty()) return std::string(resource);
  return Format("%s.%s", resource, group);
}

// What lands in the kind field depends on the caller: NewInvalid passes a kind, the others a
// resource name.
StatusDetails Details(std::string_view group, std::string_view kind, std::string_view name) {
  StatusDetails d;
  d.group = std::string(group);
  d.kind = std::string(kind);
  d.name = std::string(name);
  return d;
}

}  // namespace

bool IsNotFound(const Error& e) { return ReasonOrCode(e, reason::kNotFound, 404); }
// No code fallback: 409 is shared with Conflict, so only the reason can tell them apart.
bool IsAlreadyExists(const Error& e) { return ReasonOrCode(e, reason::kAlreadyExists, 0); }
bool IsConflict(const Error& e) { return ReasonOrCode(e, reason::kConflict, 409); }
bool IsInvalid(const Error& e) { return ReasonOrCode(e, reason::kInvalid, 422); }
bool IsForbidden(const Error& e) { return ReasonOrCode(e, reason::kForbidden, 403); }
bool IsUnauthorized(const Error& e) { return ReasonOrCode(e, reason::kUnauthorized, 401); }
bool IsGone(const Error& e) { return ReasonOrCode(e, reason::kGone, 410); }
// Reason only, because NewGone uses 410 as well.
bool IsResourceExpired(const Error& e) { return ReasonOrCode(e, reason::kExpired, 0); }
// Broader than its neighbours: code 429 is enough even when the reason is a recognised one that
// says something else.
bool IsTooManyRequests(const Error& e) {
  if (ReasonOrCode(e, reason::kTooManyRequests, 429)) return true;
  const APIStatus* s = e.status();
  return s != nullptr && s->code == 429;
}
bool IsServiceUnavailable(const Error& e) { return ReasonOrCode(e, reason::kServiceUnavailable, 503); }
bool IsInternalError(const Error& e) { return ReasonOrCode(e, reason::kInternalError, 500); }
bool IsTransport(const Error& e) { return e && e.kind() == Error::Kind::kTransport; }

std::string ReasonForError(const Error& e) {
  const APIStatus* s = e.status();
  return s ? s->reason : "";
}
int32_t CodeForError(const Error& e) {
  const APIStatus* s = e.status();
  return s ? s->code : 0;
}
int32_t SuggestsClientDelay(const Error& e) {
  const APIStatus* s = e.status();
  if (s == nullptr || !s->details) return 0;
  return s->details->retry_after_seconds;
}

// A wrapped not-found is dropped too, together with its context. An empty error has no status and
// comes back unchanged.
Error IgnoreNotFound(const Error& err) { return IsNotFound(err) ? Error() : err; }

Error NewNotFound(std::string_view group, std::string_view resource, std::string_view name) {
  return StatusError(404, reason::kNotFound, Format("%s \"%s\" not found", QualifiedResource(group, resource), name),
                     Details(group, resource, name));
}

Error NewAlreadyExists(std::string_view group, std::string_view resource, std::string_view name) {
  return StatusError(409, reason::kAlreadyExists,
                     Format("%s \"%s\" already exists", QualifiedResource(group, resource), name),
                     Details(group, resource, name));
}

Error NewConflict(std::string_view group, std::string_view resource, std::string_view name,
                  std::string_view why) {
  return StatusError(
      409, reason::kConflict,
      Format("Operation cannot be fulfilled on %s \"%s\": %s", QualifiedResource(group, resource), name, why),
      Details(group, resource, name));
}

Error NewGone(std::string_view message) { return StatusError(410, reason::kGone, std::string(message)); }

Error NewResourceExpired(std::string_view message) {
  return StatusError(410, reason::kExpired, std::string(message));
}

// One cause with field "spec.x" and message "bad" gives: Deployment.apps "web" is invalid: spec.x:
// bad. Two or more are joined by ", " inside square brackets, and an empty list leaves "[]".
Error NewInvalid(std::string_view group, std::string_view kind, std::string_view name,
                 std::vector<StatusCause> causes) {
  std::string text;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i) text += ", ";
    text += causes[i].field.empty() ? causes[i].message : Format("%s: %s", causes[i].field, causes[i].message);
  }
  std::string qualified = group.empty() ? std::string(kind) : Format("%s.%s", kind, group);
  std::string message = causes.size() == 1 ? Format("%s \"%s\" is invalid: %s", qualified, name, text)
                                           : Format("%s \"%s\" is invalid: [%s]", qualified, name, text);
  StatusDetails d = Details(group, kind, name);
  // The causes are moved only after the text and the count have been taken from them.
  d.causes = std::move(causes);
  return StatusError(422, reason::kInvalid, std::move(message), std::move(d));
}

Error NewBadRequest(std::string_view message) {
  return StatusError(400, reason::kBadRequest, std::string(message));
}

Error NewForbidden(std::string_view group, std::string_view resource, std::string_view name,
                   std::string_view why) {
  // Without a name the quotes go as well: "pods is forbidden: ..." instead of pods "" is
  // forbidden.
  std::string message = name.empty()
                            ? Format("%s is forbidden: %s", QualifiedResource(group, resource), why)
                            : Format("%s \"%s\" is forbidden: %s", QualifiedResource(group, resource), name, why);
  return StatusError(403, reason::kForbidden, std::move(message), Details(group, resource, name));
}

Error NewUnauthorized(std::string_view message) {
  return StatusError(401, reason::kUnauthorized, message.empty() ? "Unauthorized" : std::string(message));
}

Error NewTooManyRequests(std::string_view message, int32_t retry_after_seconds) {
  StatusDetails d;
  // Stored where SuggestsClientDelay looks, so a value of 5 is read back as 5.
  d.retry_after_seconds = retry_after_seconds;
  return StatusError(429, reason::kTooManyRequests, std::string(message), std::move(d));
}

Error NewInternalError(std::string_view message) {
  StatusDetails d;
  // The cause keeps the bare message; only the error's text gets the prefix.
  d.causes.push_back({"", std::string(message), ""});
  return StatusError(500, reason::kInternalError, Format("Internal error occurred: %s", message), std::move(d));
}

Error NewServiceUnavailable(std::string_view message) {
  return StatusError(503, reason::kServiceUnavailable, std::string(message));
}

}  // namespace kube
