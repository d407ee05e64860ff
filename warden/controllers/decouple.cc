#include "warden/controllers/decouple.h"

#include <memory>
#include <optional>

#include "warden/controllers/helper.h"

namespace warden::controllers {

namespace {

// Reads from the API server, writes through the reconciler.
class serverReads : public kube::Client {
 public:
  serverReads(kube::Reader& reader, kube::Client& writer) : reader_(reader), writer_(writer) {}

  kube::Result<kube::Object> Get(const kube::GroupVersionKind& gvk, std::string_view ns,
                                 std::string_view name) override {
    return reader_.Get(gvk, ns, name);
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionKind& gvk, const kube::ListOptions& options) override {
    return reader_.List(gvk, options);
  }
  kube::Error Create(kube::Object& obj) override { return writer_.Create(obj); }
  kube::Error Update(kube::Object& obj) override { return writer_.Update(obj); }
  kube::Error Patch(kube::Object& obj, const kube::Json& merge_patch) override {
    return writer_.Patch(obj, merge_patch);
  }
  kube::Error Delete(const kube::GroupVersionKind& gvk, std::string_view ns, std::string_view name,
                     const kube::DeleteOptions& options) override {
    return writer_.Delete(gvk, ns, name, options);
  }
  kube::Error UpdateStatus(kube::Object& obj) override { return writer_.UpdateStatus(obj); }

 private:
  kube::Reader& reader_;
  kube::Client& writer_;
};

}  // namespace

kube::Error Decouple(const ctrl::Context&, detachconfig::DetachConfigReconciler& r) {
  if (!r.Scheme) return kube::Error::New("decoupling needs the reconciler's scheme");
  // The cache may not hold what the last Gatekeeper reconcile created a
  // moment ago; an object missing there would keep its owner references
  // while the detach is reported done. Each object is read from the server.
  std::optional<serverReads> fresh;
  if (r.APIReader) fresh.emplace(*r.APIReader, r);
  kube::Client& client = fresh ? static_cast<kube::Client&>(*fresh) : r;

  if (r.ServerVersion) r.K8sVersion = r.ServerVersion->Current();
  kube::Error err = unsetOwnerReferences(client, r.Log, r.K8sVersion, *r.Scheme);
  if (!err || !r.ServerVersion || !kube::IsKindNotServed(err)) return err;

  // A kind of the manifest set is no longer served: the control plane may
  // have been upgraded since the version was read.
  kube::Result<kube::ServerVersionTracker::Refreshed> refreshed = r.ServerVersion->Refresh();
  if (!refreshed.ok()) {
    r.Log.Error(refreshed.error(), "unable to read the server version again");
    return err;
  }
  if (refreshed->current == r.K8sVersion) return err;
  r.Log.Info("Kubernetes server version changed", {{"previous", r.K8sVersion}, {"version", refreshed->current}});
  r.K8sVersion = refreshed->current;
  return unsetOwnerReferences(client, r.Log, r.K8sVersion, *r.Scheme);
}

}  // namespace warden::controllers
