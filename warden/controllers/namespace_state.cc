/*
 * Looks up one Namespace object by name and reduces the answer to a yes or no; ns is used only to
 * word the error.
 */
#include "warden/controllers/namespace_state.h"

#include <string>

#include "kube/core/format.h"
#include "warden/builtin_kinds.h"

namespace warden::controllers {

kube::Result<bool> isNamespaceTerminating(const kube::Context& ctx, kube::Reader& reader, std::string_view ns,
                                          std::string_view name) {
  auto got = reader.Get(ctx, NamespaceGVK(), "", name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) return true;
    return kube::Errorf("fetching namespace '%s': %w", std::string(ns) + "/" + std::string(name), got.error());
  }
  // A missing status or phase falls back to a default that is not "Terminating", so the answer is
  // false.
  const kube::Json& status = got->json().value("status", kube::Json::object());
  return status.is_object() && status.value("phase", kube::Json()) == "Terminating";
}

}  // namespace warden::controllers
