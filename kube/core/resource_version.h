// Ordering of resource versions. Kubernetes servers from v1.35 on promise
// that the resourceVersions of one resource are positive decimal integers
// that grow with every write, so two of them can be ordered; a value of any
// other form (an older or different server) can only be tested for
// equality.
#pragma once

#include <optional>
#include <string_view>

namespace kube {

// -1, 0 or +1 as `a` is older than, the same as, or newer than `b`; nullopt
// when either is not a positive decimal integer without leading zeros.
std::optional<int> CompareResourceVersions(std::string_view a, std::string_view b);

}  // namespace kube
