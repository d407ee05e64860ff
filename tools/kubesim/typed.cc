/*
 * Custom resources, told by a non-empty crd_name, are pruned and defaulted by their schema, while
 * built-in kinds go through a round trip of their Go type. Either way the decode only collects the
 * unknown fields, and a second call turns that list into nothing, warnings or an error according
 * to the request's mode.
 */
#include "tools/kubesim/typed.h"

#include <utility>

#include "kube/core/format.h"
#include "tools/kubesim/structural.h"

namespace kubesim {

namespace {

std::string CannotBeHandled(const ResourceInfo& r, const std::string& why) {
  return kube::Format("%s in version \"%s\" cannot be handled as a %s: %s", r.kind, r.version, r.kind, why);
}

}  // namespace

kube::Result<kube::RoundTripped> DecodeTyped(const ResourceInfo& r, const kube::Json& obj) {
  if (!r.crd_name.empty()) {
    kube::RoundTripped out{obj, {}};
    // Without a schema the object is kept as it came and no field counts as unknown.
    if (r.schema) out.unknown_fields = PruneAndDefault(*r.schema, out.object);
    return out;
  }
  kube::Result<kube::RoundTripped> rt = kube::TypedRoundTrip(obj, {r.group, r.version, r.kind});
  if (!rt.ok()) return kube::NewBadRequest(CannotBeHandled(r, rt.error().message()));
  return rt;
}

std::optional<kube::Json> ZeroStatus(const ResourceInfo& r) {
  if (!r.crd_name.empty()) return std::nullopt;
  // Round-tripping an object with nothing but its type makes the encoder write out the zero
  // values, so no table of statuses per kind is needed.
  kube::Json empty = {{"apiVersion", r.GroupVersion()}, {"kind", r.kind}};
  kube::Result<kube::RoundTripped> rt = kube::TypedRoundTrip(empty, {r.group, r.version, r.kind});
  if (!rt.ok()) return std::nullopt;
  auto status = rt->object.find("status");
  if (status == rt->object.end()) return std::nullopt;
  return *status;
}

kube::Error CheckUnknownFields(const ResourceInfo& r, const std::vector<std::string>& unknown_fields,
                               FieldValidation mode, std::vector<std::string>& warnings) {
  if (unknown_fields.empty() || mode == FieldValidation::kIgnore) return kube::Error();
  if (mode == FieldValidation::kWarn) {
    for (const std::string& field : unknown_fields) warnings.push_back("unknown field \"" + field + "\"");
    return kube::Error();
  }
  // All the fields go into a single error, separated by commas.
  std::string why = "strict decoding error: ";
  for (size_t i = 0; i < unknown_fields.size(); ++i) {
    if (i > 0) why += ", ";
    why += "unknown field \"" + unknown_fields[i] + "\"";
  }
  return kube::NewBadRequest(CannotBeHandled(r, why));
}

}  // namespace kubesim
