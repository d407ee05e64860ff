// The client library's own logger: rare notices such as client-side
// throttling, written as structured records (kube/log), so that a program
// logging one JSON object per line gets these as JSON records too. Until
// SetClientLogger is called, and again after ResetClientLogger, the records
// go through the process-wide root logger (kube::log::RootLogger()), the
// logger a program installs for everything else. Never given credentials.
// Thread-safe.
#pragma once

#include "kube/log/logger.h"

namespace kube {

// Sends the client library's records to `logger` from now on.
void SetClientLogger(log::Logger logger);
// Sends them through the process-wide root logger again.
void ResetClientLogger();

// The logger the client library writes its records to.
log::Logger ClientLogger();

}  // namespace kube
