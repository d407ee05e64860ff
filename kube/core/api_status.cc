/*
 * Converts APIStatus to and from the JSON body of a Kubernetes Status and recognises the reason
 * strings. Writing leaves out empty optional fields, and reading is lenient: once the body is
 * known to be a Status, a field that is absent, of the wrong type or out of range keeps its empty
 * or zero default instead of failing the parse.
 */
#include "kube/core/api_status.h"

#include <array>
#include <string_view>

namespace kube {

bool IsKnownReason(const std::string& r) {
  // kUnknown is left out, so an empty reason is not known. Keep the size equal to the number of
  // entries: a spare slot would be an empty string_view and would match an empty reason.
  static constexpr std::array<std::string_view, 18> kKnown = {
      reason::kUnauthorized,   reason::kForbidden,          reason::kNotFound,
      reason::kAlreadyExists,  reason::kConflict,           reason::kGone,
      reason::kInvalid,        reason::kServerTimeout,      reason::kTimeout,
      reason::kTooManyRequests, reason::kBadRequest,        reason::kMethodNotAllowed,
      reason::kNotAcceptable,  reason::kRequestEntityTooLarge, reason::kUnsupportedMediaType,
      reason::kInternalError,  reason::kExpired,            reason::kServiceUnavailable};
  for (auto k : kKnown) {
    if (r == k) return true;
  }
  return false;
}

nlohmann::json APIStatus::ToJSON() const {
  // These five keys are written whatever the record holds; a code of 0 stays, and an empty status
  // is written as "Failure".
  nlohmann::json j = {{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", nlohmann::json::object()},
                      {"status", status.empty() ? "Failure" : status},
                      {"code", code}};
  if (!message.empty()) j["message"] = message;
  if (!reason.empty()) j["reason"] = reason;
  if (details) {
    nlohmann::json d = nlohmann::json::object();
    if (!details->name.empty()) d["name"] = details->name;
    if (!details->group.empty()) d["group"] = details->group;
    if (!details->kind.empty()) d["kind"] = details->kind;
    if (!details->uid.empty()) d["uid"] = details->uid;
    if (!details->causes.empty()) {
      nlohmann::json causes = nlohmann::json::array();
      for (const auto& c : details->causes) {
        nlohmann::json cj = nlohmann::json::object();
        // The cause's type travels under the key "reason"; FromJSON maps it back the same way.
        if (!c.type.empty()) cj["reason"] = c.type;
        if (!c.message.empty()) cj["message"] = c.message;
        if (!c.field.empty()) cj["field"] = c.field;
        causes.push_back(std::move(cj));
      }
      d["causes"] = std::move(causes);
    }
    if (details->retry_after_seconds != 0) d["retryAfterSeconds"] = details->retry_after_seconds;
    j["details"] = std::move(d);
  }
  return j;
}

namespace {
std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace

std::optional<APIStatus> APIStatus::FromJSON(const nlohmann::json& j) {
  // This is the one test that rejects a body. StringField must not run before is_object, but &&
  // guarantees that order.
  if (!j.is_object() || StringField(j, "kind") != "Status") return std::nullopt;
  APIStatus s;
  auto code = j.find("code");
  if (code != j.end() && code->is_number_integer()) {
    auto v = code->get<int64_t>();
    // A code outside 0 to 999, such as 1000 or -1, leaves code at 0.
    if (v >= 0 && v <= 999) s.code = static_cast<int32_t>(v);
  }
  s.status = StringField(j, "status");
  s.reason = StringField(j, "reason");
  s.message = StringField(j, "message");
  auto d = j.find("details");
  if (d != j.end() && d->is_object()) {
    StatusDetails details;
    details.name = StringField(*d, "name");
    details.group = StringField(*d, "group");
    details.kind = StringField(*d, "kind");
    details.uid = StringField(*d, "uid");
    auto ra = d->find("retryAfterSeconds");
    if (ra != d->end() && ra->is_number_integer()) {
      auto v = ra->get<int64_t>();
      // The upper bound of 2^30 keeps the cast within int32_t. Zero and negative values leave the
      // field at 0, which ToJSON omits.
      if (v > 0 && v < (1 << 30)) details.retry_after_seconds = static_cast<int32_t>(v);
    }
    auto causes = d->find("causes");
    if (causes != d->end() && causes->is_array()) {
      for (const auto& c : *causes) {
        if (!c.is_object()) continue;
        // The braces fill StatusCause by position: type, message, field. Reordering that struct's
        // members would silently mix them up.
        details.causes.push_back({StringField(c, "reason"), StringField(c, "message"), StringField(c, "field")});
      }
    }
    s.details = std::move(details);
  }
  return s;
}

}  // namespace kube
