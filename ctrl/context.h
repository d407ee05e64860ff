// The runtime's stop signal is the client's Context (kube/core/context.h):
// the same value travels from a controller's run into every request it makes.
#pragma once

#include "kube/core/context.h"

namespace ctrl {

using kube::CallbackHandle;
using kube::CancelFunc;
using kube::Context;
using kube::ErrCanceled;
using kube::ErrDeadlineExceeded;

}  // namespace ctrl
