#include "warden/controllers/decouple.h"

#include "warden/controllers/helper.h"

namespace warden::controllers {

kube::Error Decouple(const ctrl::Context&, detachconfig::DetachConfigReconciler& r) {
  if (!r.Scheme) return kube::Error::New("decoupling needs the reconciler's scheme");
  return unsetOwnerReferences(r, r.Log, r.K8sVersion, *r.Scheme);
}

}  // namespace warden::controllers
