// Signal handling for the process's main run: the first SIGINT or SIGTERM
// cancels the returned context, a second one ends the process at once with
// status 1.
//
// The handlers only write to a pipe; a dedicated thread reads it and
// cancels, so signals may arrive on any thread, whatever its signal mask.
#pragma once

#include "ctrl/context.h"

namespace ctrl {

// Installs the handlers (once per process; later calls return the same
// context) and returns the context they cancel.
Context SetupSignalHandler();

}  // namespace ctrl
