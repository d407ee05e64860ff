/*
 * Turns the embedded manifests into the finished object list in one pass. buildResources gets a
 * fresh vector from getManifests, which runs unstructuredToTyped over the decoded text, tunes the
 * deployments in place through pointers into that vector, then moves each kept object into the
 * result with its owner set. Tuning has to finish before the moves start, since the pointers refer
 * to the objects being moved. A deployment's hash is taken at the end of its own tuning, so it
 * covers the tuned content but is computed before any owner reference is applied.
 */
#include "warden/controllers/desired_objects.h"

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

// Kubernetes reads the part after the slash as a container name, so it has to match
// kManagerContainer.
constexpr const char* kSeccompPodAnnotation = "container.seccomp.security.alpha.kubernetes.io/manager";
constexpr const char* kSeccompRuntimeDefault = "runtime/default";
constexpr const char* kManagerContainer = "manager";

const char* const kNotAnObject = "object does not implement the Object interfaces";

// The member `key` of the object `parent`, created as an empty JSON object
// when absent or not an object.
Json& objectMember(Json& parent, const char* key) {
  Json& member = parent[key];
  // A value of another type is overwritten, not reported: a spec of [1] becomes {}, so callers can
  // descend further without a type check.
  if (!member.is_object()) member = Json::object();
  return member;
}

// The JSON object at `key` of `parent` when `parent` is an object and the
// member is one too; nullptr otherwise.
Json* objectAt(Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  // Unlike objectMember this creates nothing, so a template without a pod spec stays without one.
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// Borrows the quantities from the Config, so it must not outlive the patchDeployment call that
// fills it.
struct Tuning {
  const kube::Quantity& cpuLimit;
  const kube::Quantity& memLimit;
  const kube::Quantity& cpuReq;
  const kube::Quantity& memReq;
  int32_t replicas;
};

}  // namespace

// The fourth byte decides for v1.100.0 and v1.9.0: '1' sorts below the '2' of v1.25, '9' above it.
// Empty text sorts first and counts as older.
bool isOlderThanK8s125(std::string_view k8sVersion) { return k8sVersion < std::string_view("v1.25"); }

kube::Result<std::vector<Object>> unstructuredToTyped(const kube::Scheme& scheme, const std::vector<Object>& objects) {
  std::vector<Object> out;
  out.reserve(objects.size());
  for (const Object& u : objects) {
    GroupVersionKind gvk = u.GetGroupVersionKind();
    if (gvk.Empty()) {
      // The empty slot keeps output positions aligned with the input.
      out.emplace_back();
      continue;
    }
    auto typed = scheme.New(gvk);
    if (!typed.ok()) return kube::Errorf("instantiating typed object (%#v): %w", gvk, typed.error());
    // The typed form is the same document; what conversion checks is that the
    // content fits an object: a JSON object whose metadata is an object.
    if (!u.HasValidMetadata()) {
      // Absent metadata passes the check above, so `at` finds the member here.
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

void patchDeployment(Object& deployment, const dynamicconfig::Config& config, std::string_view k8sVersion) {
  const std::string name = deployment.GetName();
  const bool manager = name == kGatekeeperDeployment;
  if (!manager && name != kGatekeeperAuditDeployment) return;
  const Tuning tuning = manager ? Tuning{config.ManagerCPULimit, config.ManagerMemLimit, config.ManagerCPUReq,
                                        config.ManagerMemReq, config.ManagerReplica}
                                : Tuning{config.AuditCPULimit, config.AuditMemLimit, config.AuditCPUReq,
                                         config.AuditMemReq, config.AuditReplica};
  Json& doc = deployment.json();
  Json& spec = objectMember(doc, "spec");
  Json& tmpl = objectMember(spec, "template");
  if (isOlderThanK8s125(k8sVersion)) {
    // Assigns the whole map, so annotations the manifest gives the pod template are dropped.
    objectMember(tmpl, "metadata")["annotations"] = Json{{kSeccompPodAnnotation, kSeccompRuntimeDefault}};
  }
  Json* podSpec = objectAt(tmpl, "spec");
  if (podSpec != nullptr && podSpec->contains("containers") && (*podSpec)["containers"].is_array()) {
    for (Json& container : (*podSpec)["containers"]) {
      // The null default lets a container with a missing or non-string name be skipped without an
      // error.
      if (!container.is_object() || container.value("name", Json()) != kManagerContainer) continue;
      container["image"] = config.Image;
      Json& resources = objectMember(container, "resources");
      Json& limits = objectMember(resources, "limits");
      // String() gives canonical text, so 1024Mi and 1Gi yield the same document and the same
      // hash.
      limits["cpu"] = tuning.cpuLimit.String();
      limits["memory"] = tuning.memLimit.String();
      Json& requests = objectMember(resources, "requests");
      requests["cpu"] = tuning.cpuReq.String();
      requests["memory"] = tuning.memReq.String();
      // Set inside the loop on purpose of the match: without a "manager" container the manifest's
      // replica count stays.
      spec["replicas"] = tuning.replicas;
    }
  }
  // Must come after every other edit and before the annotation is written, or the digest would
  // miss a change or cover itself.
  const std::string digest = kube::HashObject(deployment);
  deployment.SetAnnotation(kHashAnnotation, digest);
}

Error patchOwnerReferences(Object& obj, const kube::OwnerReference* ownerRef) {
  if (ownerRef == nullptr || ownerRef->api_version.empty()) return Error();
  if (!obj.HasValidMetadata()) return Error::New(kNotAnObject);
  // Scope is judged by the namespace field alone, not by the kind.
  if (!obj.GetNamespace().empty()) return Error();
  obj.SetOwnerReferences({*ownerRef});
  return Error();
}

Error copyResourceVersion(Object& dst, const Object& src) {
  // Both sides are checked before the write, so `dst` is unchanged on error.
  if (!dst.HasValidMetadata() || !src.HasValidMetadata()) return Error::New(kNotAnObject);
  dst.SetResourceVersion(src.GetResourceVersion());
  return Error();
}

kube::Result<std::vector<Object>> buildResources(const kube::Scheme& scheme, const dynamicconfig::Config* config,
                                                 std::string_view k8sVersion, kube::OwnerReference ownerRef) {
  if (config == nullptr) return Error::New("nil config");
  std::vector<Object> objects = getManifests(scheme);
  auto index = assets::IndexByGVK(objects);
  for (Object* deployment : index[DeploymentGVK()]) patchDeployment(*deployment, *config, k8sVersion);

  const bool older = isOlderThanK8s125(k8sVersion);
  std::vector<Object> out;
  out.reserve(objects.size());
  for (Object& obj : objects) {
    // Kubernetes 1.25 removed the PodSecurityPolicy API, so applying one there would fail.
    if (!older && obj.GetGroupVersionKind() == PodSecurityPolicyGVK()) continue;
    if (Error err = patchOwnerReferences(obj, &ownerRef)) return kube::Errorf("patching resource: %w", err);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace warden::controllers
