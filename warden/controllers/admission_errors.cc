#include "warden/controllers/admission_errors.h"

#include <string>

namespace warden::controllers {

namespace {

// The text of the hidden link that marks an admission error in a cause
// chain. It never shows in a message: the error on top prints the wrapped
// error's text.
constexpr const char* kAdmissionMark = "gatekeeper admission failure, retriable";

}  // namespace

kube::Error admissionError(const kube::Error& err) {
  if (!err) return {};
  return kube::Error::WithCause(err.message(), kube::Error::WithCause(kAdmissionMark, err));
}

bool isAdmissionError(const kube::Error& err) {
  if (!err) return false;
  for (kube::Error e = err; e; e = e.cause()) {
    if (e.message() == kAdmissionMark) return true;
  }
  for (std::string_view fragment : admissionErrors) {
    if (err.message().find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool isAdmissionOrRetryError(const kube::Error& err) {
  if (!err) return false;
  if (kube::IsConflict(err)) return true;
  return isAdmissionError(err);
}

}  // namespace warden::controllers
