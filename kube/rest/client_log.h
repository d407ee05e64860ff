// The client library's own text log: rare notices such as client-side
// throttling. Lines go to standard error unless the program routes them
// elsewhere with SetClientLogger. Never given credentials. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace kube {

using ClientLogFunc = std::function<void(std::string_view line)>;

// Replaces the destination of the log; an empty function restores standard
// error.
void SetClientLogger(ClientLogFunc log);

// Writes one line.
void ClientLog(std::string_view line);

}  // namespace kube
