/*
 * Builds X.509 certificates with OpenSSL and hands them out as PEM text. The self-signed authority
 * and the certificates it issues come from one internal routine, which makes a fresh key, fills in
 * the certificate, signs it and serializes both. The authority keeps just its own PEM, so each
 * issuing call parses that text into OpenSSL objects of its own and shares no mutable state with
 * other calls. Errors name the step that failed, not OpenSSL's reason for it.
 */
#include "tools/kubesim/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kube/core/error.h"

namespace kubesim {

namespace {

// These deleters let unique_ptr release OpenSSL objects on the early returns below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

kube::Error SSLError(const char* what) { return kube::Error::New(std::string("generating certificates: ") + what); }

// Copies the text out, because the pointer OpenSSL returns belongs to the BIO and dies with it.
// The length is needed since the buffer is not NUL-terminated.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Borrows both pointers. The null cipher means the private key is written unencrypted, which lets
// ReadKey load it without a password.
kube::Result<CertificateAndKey> ToPEM(X509* cert, EVP_PKEY* key) {
  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SSLError("writing PEM");
  }
  return CertificateAndKey{BioText(cb.get()), BioText(kb.get())};
}

// The BIO reads straight from `pem` without copying it, so the string must outlive the parse. Text
// that does not parse gives a null pointer.
CertPtr ReadCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr ReadKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

// `value` is in OpenSSL's configuration syntax. The context supplies what some values are computed
// from: "hash" needs the subject's public key, and "keyid:always" needs the issuer's subject key
// identifier.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct Extension {
  int nid;
  const char* value;
};

// Makes a certificate for `key` named by `subject` entries, signed by
// `issuer_key` (the issuer certificate null: self-signed).
kube::Result<CertificateAndKey> Issue(const std::vector<std::pair<std::string, std::string>>& subject,
                                      X509* issuer, EVP_PKEY* issuer_key, const std::vector<Extension>& extensions) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SSLError("making a key");
  CertPtr cert(X509_new());
  if (!cert) return SSLError("making a certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SSLError("drawing a serial number");
  // Keeps the serial below 2^127, so its signed DER form fits in 16 bytes: a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return SSLError("setting the serial number");
  }
  BN_free(bn);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    // Each entry is appended as a separate name component, so a field such as O may repeat.
    // OpenSSL refuses a CN or O that is empty or longer than 64 characters.
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
      return SSLError("setting the subject");
    }
  }
  // For a self-signed certificate the issuer is the certificate itself, so its subject must be
  // complete before the name is copied below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : key.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& e : extensions) {
    if (!AddExtension(cert.get(), signer, e.nid, e.value)) return SSLError("adding an extension");
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) return SSLError("signing");
  return ToPEM(cert.get(), key.get());
}

}  // namespace

kube::Result<std::shared_ptr<const CertificateAuthority>> CertificateAuthority::Create(
    const std::string& common_name) {
  auto ca = Issue({{"CN", common_name}}, nullptr, nullptr,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                   {NID_subject_key_identifier, "hash"}});
  if (!ca.ok()) return ca.error();
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<CertificateAuthority> out(new CertificateAuthority());
  out->ca_ = std::move(ca).value();
  return std::shared_ptr<const CertificateAuthority>(std::move(out));
}

// Clients match the address they dialled against the subject alternative names, so another host
// name or address would have to be added there.
kube::Result<CertificateAndKey> CertificateAuthority::IssueServer() const {
  CertPtr ca_cert = ReadCert(ca_.cert_pem);
  KeyPtr ca_key = ReadKey(ca_.key_pem);
  if (!ca_cert || !ca_key) return SSLError("reading the CA");
  return Issue({{"CN", "kubesim"}}, ca_cert.get(), ca_key.get(),
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                {NID_ext_key_usage, "serverAuth"},
                {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                {NID_authority_key_identifier, "keyid:always"}});
}

kube::Result<CertificateAndKey> CertificateAuthority::IssueClient(const std::string& user,
                                                                  const std::vector<std::string>& groups) const {
  CertPtr ca_cert = ReadCert(ca_.cert_pem);
  KeyPtr ca_key = ReadKey(ca_.key_pem);
  if (!ca_cert || !ca_key) return SSLError("reading the CA");
  std::vector<std::pair<std::string, std::string>> subject;
  // For user alice in system:masters the subject is O=system:masters, CN=alice; without groups it
  // is the CN alone.
  for (const auto& g : groups) subject.emplace_back("O", g);
  subject.emplace_back("CN", user);
  return Issue(subject, ca_cert.get(), ca_key.get(),
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                {NID_ext_key_usage, "clientAuth"},
                {NID_authority_key_identifier, "keyid:always"}});
}

std::string CertificateCommonName(const std::string& cert_pem) {
  CertPtr cert = ReadCert(cert_pem);
  if (!cert) return "";
  char buf[256];
  // Gives the first common name, or -1 when there is none, which becomes an empty string. The
  // buffer holds up to 255 bytes and a terminator.
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace kubesim
