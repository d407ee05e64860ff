// The one way the operator stops on a failure of its own embedded data: the
// manifest text does not decode, does not convert into typed objects, or
// holds an object without a kind. Such a failure is a programming error
// fixed at build time, never a condition of the cluster, so there is nothing
// to retry. Safe to call from any thread; it does not return.
#pragma once

#include <string_view>

#include "kube/core/format.h"

namespace warden::assets {

// Logs `message` as an error record of the root logger (logger name
// "fatal") and ends the process with exit status 1, without running static
// destructors, so threads still running cannot trip over torn-down state.
[[noreturn]] void Fatal(std::string_view message);

// Fatal(kube::Format(format, args...)).
template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Fatal(kube::Format(format, args...));
}

}  // namespace warden::assets
