#include "warden/controllers/helper.h"

#include <algorithm>
#include <utility>

#include "kube/core/format.h"
#include "kube/core/hash.h"
#include "warden/builtin_kinds.h"
#include "warden/controllers/assets/fatal.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/platform.h"

namespace warden::controllers {

using kube::Error;
using kube::GroupVersionKind;
using kube::Json;
using kube::Object;

namespace {

const GroupVersionKind kPodSecurityPolicy{"policy", "v1beta1", "PodSecurityPolicy"};

constexpr const char* kSeccompPodAnnotation = "container.seccomp.security.alpha.kubernetes.io/manager";
constexpr const char* kSeccompRuntimeDefault = "runtime/default";
constexpr const char* kManagerContainer = "manager";

const char* const kNotAnObject = "object does not implement the Object interfaces";

bool IsPodSecurityPolicy(const Object& obj) { return obj.GetGroupVersionKind() == kPodSecurityPolicy; }

// The member `key` of the object `parent`, created as an empty JSON object
// when absent or not an object.
Json& ObjectMember(Json& parent, const char* key) {
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

// The JSON object at `key` of `parent` when `parent` is an object and the
// member is one too; nullptr otherwise.
Json* ObjectAt(Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

struct Tuning {
  const kube::Quantity& cpu_limit;
  const kube::Quantity& mem_limit;
  const kube::Quantity& cpu_req;
  const kube::Quantity& mem_req;
  int32_t replicas;
};

}  // namespace

// ---- Desired objects ----

bool isOlderThanK8s125(std::string_view k8s_version) { return k8s_version < std::string_view("v1.25"); }

kube::Result<std::vector<Object>> unstructuredToTyped(const kube::Scheme& scheme, const std::vector<Object>& objects) {
  std::vector<Object> out;
  out.reserve(objects.size());
  for (const Object& u : objects) {
    GroupVersionKind gvk = u.GetGroupVersionKind();
    if (gvk.Empty()) {
      out.emplace_back();
      continue;
    }
    auto typed = scheme.New(gvk);
    if (!typed.ok()) return kube::Errorf("instantiating typed object (%#v): %w", gvk, typed.error());
    // The typed form is the same document; what conversion checks is that the
    // content fits an object: a JSON object whose metadata is an object.
    if (!u.HasValidMetadata()) {
      return kube::Errorf("converting object (%#v): %w", gvk,
                          kube::Errorf("metadata: expected an object, got %s", u.json().at("metadata").type_name()));
    }
    Json doc = u.json();
    doc["apiVersion"] = typed->GetAPIVersion();
    doc["kind"] = typed->GetKind();
    out.emplace_back(std::move(doc));
  }
  return out;
}

std::vector<Object> getManifests(const kube::Scheme& scheme) {
  auto untyped = assets::DecodeManifests();
  if (!untyped.ok()) assets::Fatalf("loading manifests: %v", untyped.error());
  auto typed = unstructuredToTyped(scheme, *untyped);
  if (!typed.ok()) assets::Fatalf("converting manifests: %v", typed.error());
  return std::move(*typed);
}

void patchDeployment(Object& deployment, const dynamicconfig::Config& config, std::string_view k8s_version) {
  const std::string name = deployment.GetName();
  const bool manager = name == kGatekeeperDeployment;
  if (!manager && name != kGatekeeperAuditDeployment) return;
  const Tuning tuning = manager ? Tuning{config.ManagerCPULimit, config.ManagerMemLimit, config.ManagerCPUReq,
                                        config.ManagerMemReq, config.ManagerReplica}
                                : Tuning{config.AuditCPULimit, config.AuditMemLimit, config.AuditCPUReq,
                                         config.AuditMemReq, config.AuditReplica};
  Json& doc = deployment.json();
  Json& spec = ObjectMember(doc, "spec");
  Json& tmpl = ObjectMember(spec, "template");
  if (isOlderThanK8s125(k8s_version)) {
    ObjectMember(tmpl, "metadata")["annotations"] = Json{{kSeccompPodAnnotation, kSeccompRuntimeDefault}};
  }
  Json* pod_spec = ObjectAt(tmpl, "spec");
  if (pod_spec != nullptr && pod_spec->contains("containers") && (*pod_spec)["containers"].is_array()) {
    for (Json& container : (*pod_spec)["containers"]) {
      if (!container.is_object() || container.value("name", Json()) != kManagerContainer) continue;
      container["image"] = config.Image;
      Json& resources = ObjectMember(container, "resources");
      Json& limits = ObjectMember(resources, "limits");
      limits["cpu"] = tuning.cpu_limit.String();
      limits["memory"] = tuning.mem_limit.String();
      Json& requests = ObjectMember(resources, "requests");
      requests["cpu"] = tuning.cpu_req.String();
      requests["memory"] = tuning.mem_req.String();
      spec["replicas"] = tuning.replicas;
    }
  }
  const std::string digest = kube::HashObject(deployment);
  deployment.SetAnnotation(kHashAnnotation, digest);
}

Error patchOwnerReferences(Object& obj, const kube::OwnerReference* owner_ref) {
  if (owner_ref == nullptr || owner_ref->api_version.empty()) return Error();
  if (!obj.HasValidMetadata()) return Error::New(kNotAnObject);
  if (!obj.GetNamespace().empty()) return Error();
  obj.SetOwnerReferences({*owner_ref});
  return Error();
}

Error copyResourceVersion(Object& dst, const Object& src) {
  if (!dst.HasValidMetadata() || !src.HasValidMetadata()) return Error::New(kNotAnObject);
  dst.SetResourceVersion(src.GetResourceVersion());
  return Error();
}

kube::Result<std::vector<Object>> buildResources(const kube::Scheme& scheme, const dynamicconfig::Config* config,
                                                 std::string_view k8s_version, kube::OwnerReference owner_ref) {
  if (config == nullptr) return Error::New("nil config");
  std::vector<Object> objects = getManifests(scheme);
  auto index = assets::IndexByGVK(objects);
  for (Object* deployment : index[DeploymentGVK()]) patchDeployment(*deployment, *config, k8s_version);

  const bool older = isOlderThanK8s125(k8s_version);
  std::vector<Object> out;
  out.reserve(objects.size());
  for (Object& obj : objects) {
    if (!older && IsPodSecurityPolicy(obj)) continue;
    if (Error err = patchOwnerReferences(obj, &owner_ref)) return kube::Errorf("patching resource: %w", err);
    out.push_back(std::move(obj));
  }
  return out;
}

// ---- Create-or-update ----

bool kvtManaged(const Object* obj) { return obj != nullptr && obj->HasAnnotation(kManagedAnnotation); }

bool isGatekeeperResource(const Object* obj) { return obj != nullptr && obj->HasLabel(kGatekeeperSystemLabel); }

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

HelperResult createOrUpdateHelper(kube::Client& client, const Object* desired, MutateFn fn) {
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
  MutateResult mutated = fn(live, want);
  if (mutated.err) {
    if (!mutated.changed && mutated.err.Is(detectErr)) return {unchanged, true, Error()};
    return {unchanged, false, mutated.err};
  }
  if (!mutated.changed) return {unchanged, false, Error()};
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
  if (gvk.version == "v1") return gvk.kind;
  return gvk.version + "." + gvk.kind;
}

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
  HelperResult r = createOrUpdateHelper(client, desired, mutateFnFor(desired->GetKind()));
  printLog(log, r.result, r.detected, r.err, desired->GetName(), kindNameForLog(*desired), desired->GetNamespace());
  return {r.detected, r.err};
}

ApplyResult batchCreateOrUpdate(kube::Client& client, const kube::log::Logger& log,
                                const std::vector<Object>& desired) {
  bool detected = false;
  for (const Object& obj : desired) {
    ApplyResult r = createOrUpdate(client, log, &obj);
    if (r.err) return {false, r.err};
    detected = detected || r.detected;
  }
  return {detected, Error()};
}

// ---- Ordered deletion and owner references ----

int deleteOrderByKind(std::string_view kind) {
  struct Rank {
    std::string_view kind;
    int rank;
  };
  static constexpr Rank kRanks[] = {
      {"ValidatingWebhookConfiguration", 0},
      {"Deployment", 1},
      {"Service", 2},
      {"Secret", 3},
      {"ClusterRoleBinding", 4},
      {"RoleBinding", 5},
      {"ServiceAccount", 6},
      {"CustomResourceDefinition", 7},
      {"Namespace", 1000000},
  };
  for (const Rank& r : kRanks) {
    if (r.kind == kind) return r.rank;
  }
  return 500;
}

void sortForDelete(std::vector<Object>& objects) {
  std::sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) {
    return deleteOrderByKind(a.GetKind()) < deleteOrderByKind(b.GetKind());
  });
}

std::vector<Object> buildResourcesForDelete(std::string_view k8s_version) {
  std::vector<assets::Predicate> predicates;
  if (!isOlderThanK8s125(k8s_version)) predicates.push_back(assets::ExcludeGVKPredicate(kPodSecurityPolicy));
  auto objects = assets::DecodeManifests(predicates);
  if (!objects.ok()) assets::Fatalf("loading manifests: %v", objects.error());
  sortForDelete(*objects);
  return std::move(*objects);
}

kube::Result<bool> isNamespaceTerminating(const kube::Context& ctx, kube::Reader& reader, std::string_view ns,
                                          std::string_view name) {
  auto got = reader.Get(ctx, NamespaceGVK(), "", name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) return true;
    return kube::Errorf("fetching namespace '%s': %w", std::string(ns) + "/" + std::string(name), got.error());
  }
  const Json& status = got->json().value("status", Json::object());
  return status.is_object() && status.value("phase", Json()) == "Terminating";
}

Error batchDelete(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                  bool namespace_terminating, const std::vector<Object>& objects) {
  for (const Object& obj : objects) {
    const std::string name = obj.GetName();
    const std::string ns = obj.GetNamespace();
    if (ns == kGatekeeperNamespace && namespace_terminating) {
      log.Info("skipped deletion on terminating or terminated namespace", {{"name", name}, {"namespace", ns}});
      continue;
    }
    const GroupVersionKind gvk = obj.GetGroupVersionKind();
    auto live = client.Get(ctx, gvk, ns, name);
    if (!live.ok()) {
      if (kube::IsNotFound(live.error())) continue;
      return live.error();
    }
    if (!kvtManaged(&*live)) {
      log.Info("object not managed by ZARN", {{"name", name}, {"namespace", ns}});
      continue;
    }
    if (Error err = client.Delete(ctx, gvk, ns, name)) {
      if (kube::IsNotFound(err)) continue;
      return err;
    }
    log.Info("object deleted", {{"name", name}, {"namespace", ns}});
  }
  return Error();
}

Error resolveExtensionOwner(const kube::Context& ctx, kube::Reader& reader, kube::OwnerReference& owner_ref) {
  const GroupVersionKind extension{kClustersGroup, "v1alpha1", "Extension"};
  auto got = reader.Get(ctx, extension, kPlatformNamespace, kOperatorName);
  if (!got.ok()) {
    owner_ref = {};
    return kube::Errorf("resolving gatekeeperExtension: %v: %w",
                        std::string(kPlatformNamespace) + "/" + kOperatorName, got.error());
  }
  std::vector<kube::OwnerReference> refs = got->GetOwnerReferences();
  owner_ref = refs.size() == 1 ? refs.front() : kube::OwnerReference{};
  return Error();
}

Error unsetOwnerReferences(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& log,
                           std::string_view k8s_version, const kube::Scheme& scheme) {
  std::vector<Object> objects = getManifests(scheme);
  auto terminating = isNamespaceTerminating(ctx, client, "", kGatekeeperNamespace);
  if (!terminating.ok()) return terminating.error();
  const bool older = isOlderThanK8s125(k8s_version);
  for (const Object& obj : objects) {
    const std::string name = obj.GetName();
    const std::string ns = obj.GetNamespace();
    if (ns == kGatekeeperNamespace && *terminating) {
      log.Info("skipped deletion on terminating or terminated namespace", {{"name", name}});
      continue;
    }
    if (!older && IsPodSecurityPolicy(obj)) {
      log.Info("ignore PodSecurityPolicy manifest since it is removed with the release of K8s v1.25");
      continue;
    }
    auto live = client.Get(ctx, obj.GetGroupVersionKind(), ns, name);
    if (!live.ok()) {
      if (kube::IsNotFound(live.error())) continue;
      return live.error();
    }
    // The marker is tested on the live object: a same-named object of a
    // foreign installation is never written.
    if (!kvtManaged(&*live)) {
      log.Info("object not managed by ZARN", {{"name", name}});
      continue;
    }
    live->SetOwnerReferences({});
    if (Error err = client.Update(ctx, *live)) return err;
    log.Info("ownerReferences removed", {{"name", name}, {"namespace", ns}});
  }
  return Error();
}

}  // namespace warden::controllers
