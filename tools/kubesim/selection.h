// Which objects a list or watch request selects: its label selector and its
// field selector (metadata.name, and metadata.namespace for namespaced
// resources), as the API server supports them for every resource.
//
// A Selection is an immutable value; share it between threads freely.
#pragma once

#include <string_view>

#include "kube/core/labels.h"
#include "kube/core/result.h"
#include "tools/kubesim/resources.h"
#include "tools/kubesim/store.h"

namespace kubesim {

class Selection {
 public:
  // Selects everything.
  Selection() = default;
  // Reads the labelSelector and fieldSelector texts of a request for
  // `resource`. Errors are BadRequest Status errors with the API server's
  // texts ("field label not supported: spec.x", selector syntax errors).
  static kube::Result<Selection> Parse(std::string_view label_selector, std::string_view field_selector,
                                       const ResourceInfo& resource);

  bool Matches(const StoredObject& obj) const;
  bool Empty() const { return labels_.Empty() && fields_.Empty(); }

 private:
  kube::LabelSelector labels_;
  kube::FieldSelector fields_;
};

}  // namespace kubesim
