// HTTPS, authentication and kubeconfigs.
#include "tools/kubesim/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kube/core/base64.h"
#include "tools/kubesim/kubeconfig.h"
#include "tools/kubesim/simulator.h"
#include "tools/kubesim/test_client.h"

namespace kubesim {
namespace {

using kube::Json;
using testing::HttpResult;
using testing::TestClient;
using testing::TestCredentials;
using testing::WriteTempFile;

// A file that cannot be opened reads as empty text, so the expectations on its content fail rather
// than the read itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Refusals are compared with this as parsed JSON, so key order and spacing do not matter but an
// extra or missing field does.
const Json kUnauthorized = Json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
    "message":"Unauthorized","reason":"Unauthorized","code":401})");

TEST(TlsTest, BearerTokenAuthentication) {
  Options o;
  o.tls = true;
  o.token = "s3cret-token";
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  // rfind from position 0 can match only at the start, which makes this a prefix check. The port
  // is chosen at run time and left out.
  EXPECT_EQ(sim.url().rfind("https://127.0.0.1:", 0), 0u);
  std::string ca = WriteTempFile("token-ca.pem", sim.ca_pem());
  struct Case {
    const char* name;
    std::string token;
    std::string path;
    int code;
  };
  // The wrong token differs from the right one in the case of its last letter, so a comparison
  // that ignores case or stops early would fail here. The two /version cases show that absent
  // credentials pass there while bad ones are still refused.
  const Case cases[] = {
      {"right token", "s3cret-token", "/api/v1/namespaces", 200},
      {"no token", "", "/api/v1/namespaces", 401},
      {"wrong token", "s3cret-tokeN", "/api/v1/namespaces", 401},
      {"version needs no credentials", "", "/version", 200},
      {"but refuses a wrong token", "nope", "/version", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the CA file turns on verification of the server certificate, so each case also
    // exercises the certificate chain.
    TestClient client(sim.port(), true, TestCredentials{c.token, ca, "", ""});
    HttpResult r = client.Get(c.path);
    EXPECT_EQ(r.status, c.code) << r.body;
    if (c.code == 401) {
      EXPECT_EQ(r.json, kUnauthorized);
    }
  }
}

// No token is configured, so the certificate is the one thing that tells the accepted client from
// the refused ones.
TEST(TlsTest, ClientCertificateAuthentication) {
  Options o;
  o.tls = true;
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  auto cert = sim.IssueClientCertificate("alice", {"system:masters"});
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(CertificateCommonName(cert->cert_pem), "alice");
  std::string ca = WriteTempFile("cert-ca.pem", sim.ca_pem());
  std::string crt = WriteTempFile("alice.crt", cert->cert_pem);
  std::string key = WriteTempFile("alice.key", cert->key_pem);

  TestClient with_cert(sim.port(), true, TestCredentials{"", ca, crt, key});
  EXPECT_EQ(with_cert.Get("/api/v1/namespaces").status, 200);
  // Without a certificate the handshake still completes and the refusal is an HTTP 401, unlike the
  // foreign certificate below, which gets no HTTP answer.
  TestClient without(sim.port(), true, TestCredentials{"", ca, "", ""});
  HttpResult r = without.Get("/api/v1/namespaces");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json, kUnauthorized);

  // A certificate from another authority does not get through the handshake.
  auto other = CertificateAuthority::Create("other-ca");
  ASSERT_TRUE(other.ok());
  auto foreign = (*other)->IssueClient("mallory", {});
  ASSERT_TRUE(foreign.ok());
  // This client trusts the right CA, so its own certificate is what makes the connection fail.
  // Status 0 is the helper's mark for no answer.
  TestClient stranger(sim.port(), true,
                      TestCredentials{"", ca, WriteTempFile("m.crt", foreign->cert_pem),
                                      WriteTempFile("m.key", foreign->key_pem)});
  EXPECT_EQ(stranger.Get("/api/v1/namespaces").status, 0);

  // The server's certificate does not verify against another authority.
  TestClient distrustful(sim.port(), true,
                         TestCredentials{"", WriteTempFile("other-ca.pem", (*other)->cert_pem()), crt, key});
  EXPECT_EQ(distrustful.Get("/api/v1/namespaces").status, 0);
}

// Tokens work without TLS too, but client certificates do not: asking for one is an error when the
// simulator serves plain HTTP.
TEST(TlsTest, PlainHTTPWithToken) {
  Options o;
  o.token = "t";
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  EXPECT_EQ(TestClient(sim.port()).Get("/api/v1/namespaces").status, 401);
  EXPECT_EQ(TestClient(sim.port(), false, TestCredentials{"t", "", "", ""}).Get("/api/v1/namespaces").status, 200);
  EXPECT_FALSE(sim.IssueClientCertificate("x", {}).ok());
}

TEST(TlsTest, KubeconfigWrittenAtStart) {
  std::string path = ::testing::TempDir() + "/kubesim-kubeconfig-test.yaml";
  Options o;
  o.tls = true;
  o.kubeconfig_path = path;
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds a private key, so only its owner may read or write it. The mask strips the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(path);
  // The searched text includes indentation and line ends, so a key at the wrong nesting level does
  // not match.
  EXPECT_NE(text.find("    server: \"" + sim.url() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    certificate-authority-data: " + kube::Base64Encode(sim.ca_pem()) + "\n"), std::string::npos);
  // The client certificate and key are not known to the test, so only the presence of their fields
  // is checked.
  EXPECT_NE(text.find("    client-certificate-data: "), std::string::npos);
  EXPECT_NE(text.find("    client-key-data: "), std::string::npos);
  EXPECT_NE(text.find("current-context: \"kubesim\"\n"), std::string::npos);
}

TEST(KubeconfigTest, YAMLText) {
  // No certificate fields are set, so the expected text has no certificate lines. The quote inside
  // the token checks escaping: a"b must come out as "a\"b".
  KubeconfigParams p;
  p.server = "http://127.0.0.1:1234";
  p.token = "a\"b";
  p.ns = "default";
  EXPECT_EQ(KubeconfigYAML(p),
            "apiVersion: v1\n"
            "kind: Config\n"
            "clusters:\n"
            "- name: \"kubesim\"\n"
            "  cluster:\n"
            "    server: \"http://127.0.0.1:1234\"\n"
            "users:\n"
            "- name: \"kubesim\"\n"
            "  user:\n"
            "    token: \"a\\\"b\"\n"
            "contexts:\n"
            "- name: \"kubesim\"\n"
            "  context:\n"
            "    cluster: \"kubesim\"\n"
            "    user: \"kubesim\"\n"
            "    namespace: \"default\"\n"
            "current-context: \"kubesim\"\n");
  // With no credentials left, the user entry must still be a mapping, written as {}.
  p.token.clear();
  EXPECT_NE(KubeconfigYAML(p).find("  user: {}\n"), std::string::npos);
}

}  // namespace
}  // namespace kubesim
