// A throw-away certificate authority for the simulator's HTTPS mode: it
// issues the server certificate (for 127.0.0.1 and localhost) and client
// certificates whose common name is the user and whose organizations are the
// groups, the way the API server reads client certificates. Keys are ECDSA
// P-256; everything is PEM text held in memory.
//
// A CertificateAuthority is immutable after Create; issuing certificates
// from several threads at once is safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/core/result.h"

namespace kubesim {

struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;
};

class CertificateAuthority {
 public:
  // A new self-signed CA named `common_name`, valid for a year.
  static kube::Result<std::shared_ptr<const CertificateAuthority>> Create(const std::string& common_name);

  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A serving certificate for 127.0.0.1 and localhost.
  kube::Result<CertificateAndKey> IssueServer() const;
  // A client certificate for `user` in `groups`.
  kube::Result<CertificateAndKey> IssueClient(const std::string& user, const std::vector<std::string>& groups) const;

 private:
  CertificateAuthority() = default;
  CertificateAndKey ca_;
};

// The user a client certificate (PEM) names: its subject's common name.
// Empty when the text holds no certificate.
std::string CertificateCommonName(const std::string& cert_pem);

}  // namespace kubesim
