// Round trips of the REST layer against kubesim: connection reuse, TLS
// verification, bearer tokens (fixed and from a rotated file) and client
// certificates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kube/config/kubeconfig.h"
#include "kube/rest/curl_transport.h"
#include "kube/rest/rest_client.h"
#include "tools/kubesim/simulator.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<kubesim::Simulator> StartSim(kubesim::Options o) {
  auto sim = std::make_unique<kubesim::Simulator>(std::move(o));
  Error err = sim->Start();
  EXPECT_FALSE(err) << err.message();
  return sim;
}

RestConfig ConfigOf(const kubesim::Simulator& sim) {
  auto text = sim.Kubeconfig();
  EXPECT_TRUE(text.ok()) << text.error().message();
  auto rc = RestConfigFromKubeconfig(*text, "", "");
  EXPECT_TRUE(rc.ok()) << rc.error().message();
  return rc.ok() ? *rc : RestConfig();
}

RestRequest GetNamespace(const std::string& name) {
  RestRequest r;
  r.path = "/api/v1/namespaces/" + name;
  r.info.resource = {"", "namespaces"};
  r.info.name = name;
  return r;
}

struct Built {
  std::shared_ptr<CurlTransport> transport;
  std::shared_ptr<RestClient> client;
};

Built Build(const RestConfig& rc) {
  Built b;
  auto t = CurlTransport::FromConfig(rc);
  EXPECT_TRUE(t.ok()) << t.error().message();
  if (!t.ok()) return b;
  b.transport = *t;
  auto creds = NewCredentialProvider(rc);
  EXPECT_TRUE(creds.ok()) << creds.error().message();
  b.client = std::make_shared<RestClient>(b.transport, creds.ok() ? *creds : nullptr, nullptr);
  return b;
}

TEST(RestKubesimTest, SequentialRequestsShareOneConnection) {
  auto sim = StartSim({});
  Built b = Build(ConfigOf(*sim));
  for (int i = 0; i < 20; ++i) {
    auto got = b.client->DoJSON(GetNamespace("default"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ((*got)["metadata"]["name"], "default");
  }
  EXPECT_EQ(b.transport->connections_opened(), 1);

  auto missing = b.client->DoJSON(GetNamespace("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "namespaces \"nope\" not found");
}

TEST(RestKubesimTest, HTTPSWithBearerToken) {
  kubesim::Options o;
  o.tls = true;
  o.token = "s3cret";
  auto sim = StartSim(o);
  RestConfig rc = ConfigOf(*sim);
  EXPECT_EQ(rc.bearer_token, "s3cret");
  EXPECT_FALSE(rc.ca_pem.empty());
  Built good = Build(rc);
  auto got = good.client->DoJSON(GetNamespace("kube-system"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  rc.bearer_token = "wrong";
  Built bad = Build(rc);
  auto refused = bad.client->DoJSON(GetNamespace("kube-system"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().message();
}

TEST(RestKubesimTest, HTTPSWithClientCertificate) {
  kubesim::Options o;
  o.tls = true;
  auto sim = StartSim(o);
  RestConfig rc = ConfigOf(*sim);
  ASSERT_FALSE(rc.client_cert_pem.empty());
  EXPECT_TRUE(rc.bearer_token.empty());
  Built b = Build(rc);
  auto got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  rc.client_cert_pem.clear();
  rc.client_key_pem.clear();
  Built anonymous = Build(rc);
  auto refused = anonymous.client->DoJSON(GetNamespace("default"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().message();
}

TEST(RestKubesimTest, TLSVerification) {
  kubesim::Options o;
  o.tls = true;
  auto sim = StartSim(o);
  RestConfig good = ConfigOf(*sim);
  auto other_ca = kubesim::CertificateAuthority::Create("someone-else");
  ASSERT_TRUE(other_ca.ok());

  struct Case {
    std::string name;
    std::function<void(RestConfig&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"the server's CA", [](RestConfig&) {}, true},
      {"another CA", [&](RestConfig& rc) { rc.ca_pem = (*other_ca)->cert_pem(); }, false},
      {"the system's trust store", [](RestConfig& rc) { rc.ca_pem.clear(); }, false},
      {"verification switched off", [](RestConfig& rc) {
         rc.ca_pem.clear();
         rc.insecure_skip_tls_verify = true;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig rc = good;
    c.change(rc);
    Built b = Build(rc);
    auto got = b.client->DoJSON(GetNamespace("default"));
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (!got.ok()) {
      EXPECT_TRUE(IsTransport(got.error()));
      EXPECT_TRUE(got.error().message().starts_with("Get \"" + sim->url() + "/api/v1/namespaces/default\": "))
          << got.error().message();
    }
  }
}

TEST(RestKubesimTest, BadCertificateData) {
  auto ca = kubesim::CertificateAuthority::Create("test-ca");
  ASSERT_TRUE(ca.ok());
  auto one = (*ca)->IssueClient("one", {});
  auto two = (*ca)->IssueClient("two", {});
  ASSERT_TRUE(one.ok() && two.ok());
  struct Case {
    std::string name;
    CurlTransportOptions options;
    std::string error;
  };
  auto opts = [](std::string ca_pem, std::string cert, std::string key) {
    CurlTransportOptions o;
    o.base_url = "https://127.0.0.1:1";
    o.ca_pem = std::move(ca_pem);
    o.client_cert_pem = std::move(cert);
    o.client_key_pem = std::move(key);
    return o;
  };
  const Case cases[] = {
      {"CA is not PEM", opts("not a certificate", "", ""),
       "unable to load root certificates: no certificate found in PEM data"},
      {"certificate is not PEM", opts("", "garbage", one->key_pem), "unable to load client certificate: "},
      {"key is not PEM", opts("", one->cert_pem, "garbage"), "unable to load client key: "},
      {"key of another certificate", opts("", one->cert_pem, two->key_pem),
       "unable to load client certificate: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = CurlTransport::New(c.options);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().message().starts_with(c.error)) << t.error().message();
  }
  auto url = CurlTransport::New(opts("", "", ""));
  ASSERT_TRUE(url.ok());
  CurlTransportOptions ftp;
  ftp.base_url = "ftp://example.com";
  auto bad_url = CurlTransport::New(ftp);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().message(), "invalid server URL \"ftp://example.com\": the scheme must be http or https");
}

TEST(RestKubesimTest, UnreachableServer) {
  // Take a free port and close it again: nothing listens there.
  int port;
  {
    auto sim = StartSim({});
    port = sim->port();
  }
  RestConfig rc;
  rc.host = "http://127.0.0.1:" + std::to_string(port);
  Built b = Build(rc);
  auto got = b.client->Do(GetNamespace("default"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsTransport(got.error()));
  EXPECT_FALSE(IsNotFound(got.error()));
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + rc.host + "/api/v1/namespaces/default\": "))
      << got.error().message();
}

// The token file is rewritten while the client runs and the server starts
// accepting only the new token: the 401 makes the client read the file again.
TEST(RestKubesimTest, RotatedTokenFile) {
  std::string tmpl = (fs::temp_directory_path() / "token-rotation-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string token_file = dir + "/token";
  std::ofstream(token_file) << "first-token\n";

  // Server "after" exists first only to learn a free port and its CA; then
  // server "before" serves that port with the old token.
  kubesim::Options after_opts;
  after_opts.tls = true;
  after_opts.token = "second-token";
  auto after = StartSim(after_opts);
  int port = after->port();
  std::string after_ca = after->ca_pem();
  after->Stop();

  kubesim::Options before_opts = after_opts;
  before_opts.port = port;
  before_opts.token = "first-token";
  auto before = StartSim(before_opts);

  RestConfig rc;
  rc.host = before->url();
  rc.ca_pem = before->ca_pem() + after_ca;
  rc.bearer_token_file = token_file;
  Built b = Build(rc);
  auto got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  // The simulator waits for idle keep-alive connections when it stops.
  b.transport->CloseIdleConnections();
  before->Stop();
  std::ofstream(token_file) << "second-token\n";
  Error err = after->Start();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(after->port(), port);
  got = b.client->DoJSON(GetNamespace("default"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kube
