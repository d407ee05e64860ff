#include "warden/controllers/helper.h"

#include <utility>

#include "warden/controllers/desired_objects.h"
#include "warden/controllers/object_marks.h"

namespace warden::controllers {

using kube::Error;
using kube::GroupVersionKind;
using kube::Json;
using kube::Object;

const char* ToString(OperationResult result) {
  switch (result) {
    case OperationResult::kCreated:
      return "created";
    case OperationResult::kUpdated:
      return "updated";
    case OperationResult::kUnchanged:
      break;
  }
  return "unchanged";
}

bool rulesFollowCreate(const Object& obj) {
  const std::string kind = obj.GetKind();
  if (obj.GetGroupVersionKind().group != "rbac.authorization.k8s.io" || (kind != "Role" && kind != "ClusterRole")) {
    return false;
  }
  auto rules = obj.json().find("rules");
  return rules != obj.json().end() && rules->is_array() && !rules->empty();
}

namespace {

// What a create of `desired` sends: the object itself, or a role without
// its rules (rulesFollowCreate).
Object forCreate(const Object& desired) {
  Object first = desired;
  if (rulesFollowCreate(desired)) first.json()["rules"] = Json::array();
  return first;
}

}  // namespace

ApplyResult createOrUpdateHelper(kube::Client& client, const Object* desired, MutateFn fn) {
  if (desired == nullptr) return {};
  // Callers hand over no context: these requests run under a background one
  // (a stopping program still abandons them, through its client).
  const kube::Context ctx;
  bool created = false;
  auto got = client.Get(ctx, desired->GetGroupVersionKind(), desired->GetNamespace(), desired->GetName());
  if (!got.ok()) {
    if (!kube::IsNotFound(got.error())) return {OperationResult::kUnchanged, false, got.error()};
    Object first = forCreate(*desired);
    Error err = client.Create(ctx, first);
    if (!err && !rulesFollowCreate(*desired)) return {OperationResult::kCreated, false, Error()};
    if (!err) {
      // The rules follow by the update below, which names the role.
      created = true;
      got = std::move(first);
    } else {
      if (!kube::IsAlreadyExists(err)) return {OperationResult::kUnchanged, false, err};
      // The read came from a cache that has not seen the object yet (often
      // our own create of a moment ago). Read it once more: a client that
      // knows its cache is behind on it reads the server this time.
      got = client.Get(ctx, desired->GetGroupVersionKind(), desired->GetNamespace(), desired->GetName());
      if (!got.ok()) return {OperationResult::kUnchanged, false, kube::IsNotFound(got.error()) ? err : got.error()};
    }
  }
  Object live = std::move(*got);
  const OperationResult unchanged = created ? OperationResult::kCreated : OperationResult::kUnchanged;

  Object want = *desired;
  if (Error err = copyResourceVersion(want, live)) return {unchanged, false, err};
  kube::Result<bool> changed = fn(live, want);
  if (!changed.ok()) {
    if (changed.error().Is(detectErr)) return {unchanged, true, Error()};
    return {unchanged, false, changed.error()};
  }
  if (!*changed) return {unchanged, false, Error()};
  Error err = client.Update(ctx, live);
  if (kube::IsNotFound(err)) {
    // The copy read came from a cache that has not seen the object's
    // deletion yet: what is wanted is a new object (a role's rules then
    // follow in the next pass).
    Object again = forCreate(*desired);
    err = client.Create(ctx, again);
    if (!err) return {OperationResult::kCreated, false, Error()};
  }
  if (err) return {unchanged, false, err};
  return {created ? OperationResult::kCreated : OperationResult::kUpdated, false, Error()};
}

std::string kindNameForLog(const Object& obj) {
  GroupVersionKind gvk = obj.GetGroupVersionKind();
  // The group is left out: an apps/v1 Deployment logs as "Deployment", a policy/v1beta1
  // PodSecurityPolicy as "v1beta1.PodSecurityPolicy".
  if (gvk.version == "v1") return gvk.kind;
  return gvk.version + "." + gvk.kind;
}

// An error takes precedence over detection. An object that needed no change is also logged as
// successful, with status "unchanged".
void printLog(const kube::log::Logger& log, OperationResult result, bool detected, const Error& err,
              std::string_view name, std::string_view kind, std::string_view ns) {
  if (err) {
    log.Error(err, "failed to createOrUpdate",
              {{"status", ToString(result)}, {"name", name}, {"kind", kind}, {"namespace", ns}});
  } else if (detected) {
    log.Info("skipped createOrUpdate", {{"reason", "resource already exists from prior installation of gatekeeper"},
                                        {"name", name},
                                        {"kind", kind},
                                        {"namespace", ns}});
  } else {
    log.Info("successful createOrUpdate",
             {{"status", ToString(result)}, {"name", name}, {"kind", kind}, {"namespace", ns}});
  }
}

ApplyResult createOrUpdate(kube::Client& client, const kube::log::Logger& log, const Object* desired) {
  if (desired == nullptr) return {};
  ApplyResult r = createOrUpdateHelper(client, desired, mutateFnFor(desired->GetKind()));
  printLog(log, r.result, r.detected, r.err, desired->GetName(), kindNameForLog(*desired), desired->GetNamespace());
  return r;
}

ApplyResult batchCreateOrUpdate(kube::Client& client, const kube::log::Logger& log,
                                const std::vector<Object>& desired) {
  bool detected = false;
  for (const Object& obj : desired) {
    ApplyResult r = createOrUpdate(client, log, &obj);
    if (r.err) return {OperationResult::kUnchanged, false, r.err};
    detected = detected || r.detected;
  }
  return {OperationResult::kUnchanged, detected, Error()};
}

}  // namespace warden::controllers
