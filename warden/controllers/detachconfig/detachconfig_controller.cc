#include "warden/controllers/detachconfig/detachconfig_controller.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ctrl/controller/builder.h"
#include "ctrl/log.h"
#include "kube/client/direct_client.h"
#include "kube/core/format.h"
#include "warden/apis/intents/v1alpha1/detachconfig_types.h"
#include "warden/apis/intents/v1alpha1/groupversion_info.h"
#include "warden/platform.h"

namespace warden::detachconfig {

namespace {

kube::log::Logger setupLog() { return ctrl::Log().WithName("setup"); }

// The index of the first status entry named `name`, or -1.
int findEntry(const intents::DetachConfigStatus& status, std::string_view name) {
  const auto& entries = status.ExtensionStatuses;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// ---- Reconcile ----

std::pair<ctrl::Result, kube::Error> DetachConfigReconciler::Reconcile(const ctrl::Context& ctx,
                                                                       const ctrl::Request& request) {
  kube::Result<kube::Object> read = Client->Get(ctx, intents::DetachConfigGVK(), request.namespace_, request.name);
  if (!read.ok()) {
    if (kube::IsNotFound(read.error())) return {ctrl::Result{}, kube::Error()};
    Log.Error(read.error(), "failed to get DetachConfig", {{"NamespacedName", request.ToLog()}});
    return {ctrl::Result{}, read.error()};
  }
  Log.V(1).Info("DetachConfig found", {{"NamespacedName", request.ToLog()}});

  // The lock is set before anything else is decided: from here on the
  // Gatekeeper controller starts no new reconcile.
  if (!DetachLock) return {ctrl::Result{}, kube::Error::New("detach lock is not set")};
  DetachLock->Set();
  if (!DetachLock->HasSynced()) return {ctrl::Result{}, kube::Error::New(kErrWaitForControllers)};
  {
    std::lock_guard<std::mutex> lock(writtenMu_);
    auto it = writtenOver_.find(request.name);
    if (it != writtenOver_.end() && it->second == read->GetResourceVersion()) {
      Log.V(1).Info("waiting for the cache to show the last status write", {{"NamespacedName", request.ToLog()}});
      return {ctrl::Result{}, kube::Error()};
    }
  }

  kube::Result<intents::DetachConfig> detach = intents::DetachConfig::FromObject(*read);
  if (!detach.ok()) {
    return {ctrl::Result{}, kube::Errorf("decoding DetachConfig %q: %w", request.name, detach.error())};
  }

  const int index = findEntry(detach->Status, kOperatorName);
  if (index < 0) {
    intents::ExtensionStatus entry{kOperatorName, intents::kDetachStatusUnspecified, kStatusInitializedMessage};
    if (kube::Error err = WriteEntry(ctx, *read, -1, entry)) return {ctrl::Result{}, err};
    // The cleanup runs in the next reconcile, on the object with its entry.
    return {ctrl::Result{.requeue = true}, kube::Error()};
  }
  intents::ExtensionStatus entry = detach->Status.ExtensionStatuses[static_cast<size_t>(index)];
  if (entry.Status == intents::kDetachStatusSucceeded) {
    Log.Info("detach process is completed already");
    return {ctrl::Result{}, kube::Error()};
  }

  if (CleanupFunc) {
    if (kube::Error err = CleanupFunc(ctx, *this)) {
      // The outcome is recorded, not retried: the next change of the object
      // (this write included) brings the next attempt.
      entry.Status = intents::kDetachStatusFailed;
      entry.Message = kube::Format(kFailedCleanupMessage, err.message());
      return {ctrl::Result{}, WriteEntry(ctx, *read, index, entry)};
    }
  }

  entry.Status = intents::kDetachStatusSucceeded;
  entry.Message.clear();
  if (kube::Error err = WriteEntry(ctx, *read, index, entry)) return {ctrl::Result{}, err};
  Log.Info("update DetachConfig succeeded", {{"status", entry.ToJSON()}});
  return {ctrl::Result{}, kube::Error()};
}

// Everything else of the object, the other entries included, goes back
// exactly as read. The decoded status has one entry per element of the list
// read, so `index` names the same element in both.
kube::Error DetachConfigReconciler::WriteEntry(const ctrl::Context& ctx, const kube::Object& read, int index,
                                               const intents::ExtensionStatus& entry) {
  kube::Object out = read;
  kube::Json& status = out.json()["status"];
  if (!status.is_object()) status = kube::Json::object();
  kube::Json& entries = status["extensionStatus"];
  if (!entries.is_array()) entries = kube::Json::array();
  if (index >= 0 && static_cast<size_t>(index) < entries.size()) {
    entries[static_cast<size_t>(index)] = entry.ToJSON();
  } else {
    entries.push_back(entry.ToJSON());
  }
  if (kube::Error err = Status().UpdateStatus(ctx, out)) return err;
  // Remembered only when the server moved the version on, as it does on
  // every write that it accepts.
  if (out.GetResourceVersion() != read.GetResourceVersion()) {
    std::lock_guard<std::mutex> lock(writtenMu_);
    writtenOver_[read.GetName()] = read.GetResourceVersion();
  }
  return kube::Error();
}

// ---- Registration ----

kube::Error SetupWithManager(std::shared_ptr<DetachConfigReconciler> r, ctrl::Manager& mgr) {
  return ctrl::ControllerManagedBy(mgr).For(intents::DetachConfigGVK()).Complete(std::move(r));
}

// ---- Start-up check ----

namespace {

// Lists and decodes every DetachConfig through `client`; `scheme` must know
// the kind.
kube::Result<std::vector<intents::DetachConfig>> listDetachConfigs(const ctrl::Context& ctx, kube::Reader& client,
                                                                   const kube::Scheme* scheme) {
  if (scheme == nullptr || !scheme->Recognizes(intents::DetachConfigListGVK())) {
    return kube::Errorf("no kind is registered for the type %s in the scheme", intents::DetachConfigListGVK().String());
  }
  kube::Result<kube::ObjectList> listed = client.List(ctx, intents::DetachConfigGVK(), kube::ListOptions{});
  if (!listed.ok()) return listed.error();
  std::vector<intents::DetachConfig> out;
  out.reserve(listed->items.size());
  for (const kube::Object& item : listed->items) {
    kube::Result<intents::DetachConfig> detach = intents::DetachConfig::FromObject(item);
    if (!detach.ok()) return kube::Errorf("decoding DetachConfig %q: %w", item.GetName(), detach.error());
    out.push_back(std::move(*detach));
  }
  return out;
}

}  // namespace

kube::Error detectDetachConfig(const ctrl::Context& ctx, const kube::RestConfig& config,
                               std::shared_ptr<const kube::Scheme> scheme, DetachLock& lock) {
  auto [listCtx, cancel] = ctrl::Context::WithTimeout(ctx, DetectDetachConfigTimeout);
  struct Release {
    ctrl::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};

  // Each request is bounded by the time the context has left: a request cut
  // short by the deadline ends with the context's error.
  kube::Result<std::shared_ptr<kube::DirectClient>> client = kube::DirectClient::New(config);
  if (!client.ok()) {
    setupLog().Error(client.error(), "create", {{"client", "direct client"}});
    return kube::Errorf("creating a direct client: %w", client.error());
  }

  kube::Result<std::vector<intents::DetachConfig>> detaches =
      listCtx.Done() ? kube::Result<std::vector<intents::DetachConfig>>(listCtx.Err())
                     : listDetachConfigs(listCtx, **client, scheme.get());
  if (!detaches.ok()) {
    // A request cut short by the time-out reads as the context's end (the
    // transport ends it no sooner than the deadline, so the context is done
    // by then).
    kube::Error err = listCtx.Done() ? listCtx.Err() : detaches.error();
    setupLog().Error(err, "list", {{"object", "DetachConfig"}});
    return kube::Errorf("failed to list DetachConfig: %w", err);
  }

  for (const intents::DetachConfig& detach : *detaches) {
    for (const intents::Extension& extension : detach.Spec.Extensions) {
      if (extension.Name == kOperatorName) {
        setupLog().Info("Set DetachLock for a valid DetachConfig");
        lock.Set();
        break;
      }
    }
  }
  return {};
}

}  // namespace warden::detachconfig
