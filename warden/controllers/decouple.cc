#include "warden/controllers/decouple.h"

#include <functional>
#include <memory>
#include <optional>

#include "kube/client/forwarding_client.h"
#include "warden/controllers/owner_references.h"
#include "warden/controllers/server_version_change.h"

namespace warden::controllers {

namespace {

// Reads from the API server, writes through the reconciler.
class ServerReads : public kube::ForwardingClient {
 public:
  ServerReads(kube::Reader& reader, kube::Client& writer) : reader_(reader), writer_(writer) {}

  kube::Result<kube::Object> Get(const kube::Context& ctx, const kube::GroupVersionKind& gvk, std::string_view ns,
                                 std::string_view name) override {
    return reader_.Get(ctx, gvk, ns, name);
  }
  kube::Result<kube::ObjectList> List(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                      const kube::ListOptions& options) override {
    return reader_.List(ctx, gvk, options);
  }
  kube::Result<kube::ObjectList> ListEach(const kube::Context& ctx, const kube::GroupVersionKind& gvk,
                                          const kube::ListOptions& options,
                                          const std::function<kube::Error(kube::Object&)>& each) override {
    return reader_.ListEach(ctx, gvk, options, each);
  }

 protected:
  // Writes go where the reconciler's own go.
  kube::Client& Target() override { return writer_; }

 private:
  kube::Reader& reader_;
  kube::Client& writer_;
};

}  // namespace

kube::Error Decouple(const ctrl::Context& ctx, detachconfig::DetachConfigReconciler& r) {
  if (!r.Scheme) return kube::Error::New("decoupling needs the reconciler's scheme");
  // The cache may not hold what the last Gatekeeper reconcile created a
  // moment ago; an object missing there would keep its owner references
  // while the detach is reported done. Each object is read from the server.
  std::optional<ServerReads> fresh;
  if (r.APIReader) fresh.emplace(*r.APIReader, r);
  kube::Client& client = fresh ? static_cast<kube::Client&>(*fresh) : r;

  if (r.ServerVersion) r.K8sVersion = r.ServerVersion->Current();
  kube::Error err = unsetOwnerReferences(ctx, client, r.Log, r.K8sVersion, *r.Scheme);
  // A kind of the manifest set is no longer served: the control plane may
  // have been upgraded since the version was read.
  if (!err || !followServerVersion(r.ServerVersion.get(), err, r.K8sVersion, r.Log)) return err;
  return unsetOwnerReferences(ctx, client, r.Log, r.K8sVersion, *r.Scheme);
}

}  // namespace warden::controllers
