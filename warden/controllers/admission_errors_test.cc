/*
 * Checks how errors are sorted into admission failures and retriable ones, and that marking an
 * error leaves its text and its cause intact. One table drives both classifiers over the same
 * errors, covering matches by text, by the hidden mark and by conflict status. A second test
 * follows one denial through the wrapper.
 */
#include "warden/controllers/admission_errors.h"

#include <string>

#include <gtest/gtest.h>

#include "kube/core/format.h"

namespace warden::controllers {
namespace {

// Built as a 403 status rather than plain text, so one error can serve both the fragment match and
// the IsForbidden check. The message runs on past the fragment, which must match as a substring.
kube::Error Denied() {
  kube::APIStatus s;
  s.code = 403;
  s.status = "Failure";
  s.reason = "Forbidden";
  s.message =
      "admission webhook \"check-ignore-label.gatekeeper.sh\" denied the request: Only exempt namespace can have "
      "the admission.gatekeeper.sh/ignore label";
  return kube::Error::FromStatus(s);
}

// The two expectations differ only in the conflict rows, which are retriable without being
// admission failures. "boom" contains no fragment, so those rows pass only if the mark is found in
// the cause chain. The row without quotes fails to match because the quotes belong to the
// fragment.
TEST(AdmissionErrorTest, Recognition) {
  const kube::Error conflict = kube::NewConflict("", "namespaces", "kube-system", "the object has been modified");
  struct Case {
    const char* name;
    kube::Error err;
    bool admission;
    bool retry;
  } cases[] = {
      {"no error", kube::Error(), false, false},
      {"denial by the label check", Denied(), true, true},
      {"first fragment alone",
       kube::Error::New("admission webhook \"check-ignore-label.gatekeeper.sh\" denied the request"), true, true},
      {"denial wrapped", kube::Errorf("updating namespace: %w", Denied()), true, true},
      {"label check unreachable",
       kube::Error::New("Internal error occurred: failed calling webhook \"check-ignore-label.gatekeeper.sh\": "
                        "Post \"https://gatekeeper-webhook-service.gatekeeper-system.svc:443/v1/admitlabel\": "
                        "dial tcp: connection refused"),
       true, true},
      {"validation unreachable",
       kube::Error::New("Internal error occurred: failed calling webhook \"validation.gatekeeper.sh\": timeout"), true,
       true},
      {"another webhook's denial", kube::Error::New("admission webhook \"other.example.com\" denied the request"),
       false, false},
      {"fragment without quotes",
       kube::Error::New("admission webhook check-ignore-label.gatekeeper.sh denied the request"), false, false},
      {"forbidden otherwise", kube::NewForbidden("", "namespaces", "kube-system", "no RBAC"), false, false},
      {"conflict", conflict, false, true},
      {"conflict wrapped", kube::Errorf("updating: %w", conflict), false, true},
      {"admission error of any text", admissionError(kube::Error::New("boom")), true, true},
      {"admission error wrapped", kube::Errorf("updating exempt namespace 'x': %w", admissionError(kube::Error::New("boom"))),
       true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(isAdmissionError(tc.err), tc.admission);
    EXPECT_EQ(isAdmissionOrRetryError(tc.err), tc.retry);
  }
}

TEST(AdmissionErrorTest, WrapperKeepsTextAndCause) {
  kube::Error denied = Denied();
  kube::Error wrapped = admissionError(denied);
  EXPECT_EQ(wrapped.message(), denied.message());
  // The denial sits two links down, below the mark, so this holds only while the mark keeps it as
  // its cause.
  EXPECT_TRUE(wrapped.Is(denied));
  EXPECT_TRUE(kube::IsForbidden(wrapped));
  EXPECT_EQ(kube::Errorf("disabling: %w", wrapped).message(), "disabling: " + denied.message());
  EXPECT_FALSE(admissionError(kube::Error()));
}

}  // namespace
}  // namespace warden::controllers
