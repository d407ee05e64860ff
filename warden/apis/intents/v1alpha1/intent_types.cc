/*
 * Copies a spec or status object whole without looking at its members, so unknown ones survive
 * reading and writing back.
 */
#include "warden/apis/intents/v1alpha1/intent_types.h"

namespace warden::intents {

kube::Result<RawRecord> RawRecord::FromJSON(const nlohmann::json& j) {
  RawRecord r;
  if (j.is_null()) return r;
  if (!j.is_object()) return internal::TypeError("record", "an object");
  r.Fields = j;
  return r;
}

}  // namespace warden::intents
