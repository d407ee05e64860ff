// Recognising the failures that Gatekeeper's own admission webhooks cause: a
// denial by its namespace-label check, or one of its webhooks unreachable.
// The exemption of the system namespaces retries on these (webhook.h).
//
// Pure functions of their arguments; callable from any thread.
#pragma once

#include <string_view>

#include "kube/core/error.h"

namespace warden::controllers {

// Text fragments of the failures Gatekeeper's webhooks cause.
inline constexpr std::string_view admissionErrors[] = {
    "admission webhook \"check-ignore-label.gatekeeper.sh\" denied the request",
    "failed calling webhook \"check-ignore-label.gatekeeper.sh\"",
    "failed calling webhook \"validation.gatekeeper.sh\"",
};

// Wraps `err` as an admission error: the result prints exactly `err`'s text,
// keeps `err` reachable (IsForbidden and the like still answer through it),
// and isAdmissionError recognises it whatever the text. An empty `err` gives
// an empty error.
kube::Error admissionError(const kube::Error& err);

// False for no error; true for an error made by admissionError (also when
// wrapped further); otherwise true exactly when the error's text contains one
// of the admissionErrors fragments.
bool isAdmissionError(const kube::Error& err);

// False for no error; true for an API conflict; otherwise isAdmissionError.
bool isAdmissionOrRetryError(const kube::Error& err);

}  // namespace warden::controllers
