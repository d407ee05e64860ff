/*
 * Tests the path from kubeconfig text to RestConfig, the choice between configuration sources, and
 * the default user agent. The first two tests are tables: each case is fed through one call, then
 * compared with expected fields or with the exact error message. Real files are written to a
 * scratch directory, since relative names, missing files and in-cluster settings depend on what is
 * on disk. Error texts are compared whole, so rewording a message in the library means changing it
 * here too.
 */
#include "kube/config/kubeconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kube/config/rest_config.h"
#include "kube/core/base64.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the trailing X characters in place, so it needs the writable buffer of a
  // non-const string. Each TempDir gets its own directory, and parallel runs do not collide.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kubeconfig-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Creates missing parent directories, which lets a test write "home/.kube/config" in one call,
  // and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file, so it is complete before the path is returned.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Not a real certificate, as these tests only compare the text. The final newline matters: the
// comparisons are exact, so trimming the content would fail them.
constexpr const char* kCA = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";

std::string B64(const std::string& s) { return Base64Encode(s); }

// Each case runs parsing and context selection together, so an expected error may come from either
// step. Those from parsing start with "decoding kubeconfig:".
TEST(KubeconfigTest, RestConfigFromKubeconfig) {
  // Must outlive the loop below: its path is the base directory for each case, and some checks
  // refer to it.
  TempDir dir;
  dir.Write("certs/ca.crt", "CA FROM FILE");
  dir.Write("certs/client.crt", "CERT FROM FILE");
  dir.Write("certs/client.key", "KEY FROM FILE");

  const std::string base = "apiVersion: v1\nkind: Config\n";
  // A set `check` means the case must succeed and `error` is unused. A null `check` means it must
  // fail with `error`, and an empty `error` then asks only for the YAML syntax prefix.
  struct Case {
    std::string name;
    std::string yaml;
    std::string context;
    std::function<void(const RestConfig&)> check;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"token and inline CA",
       base + "current-context: a\n"
              "clusters:\n- name: c\n  cluster:\n    server: https://1.2.3.4:6443/\n"
              "    certificate-authority-data: " + B64(kCA) + "\n"
              "users:\n- name: u\n  user:\n    token: secret-token\n"
              "contexts:\n- name: a\n  context:\n    cluster: c\n    user: u\n    namespace: team\n",
       "",
       [](const RestConfig& rc) {
         // The server is written with a trailing slash in the YAML, and the slash must be gone
         // here.
         EXPECT_EQ(rc.host, "https://1.2.3.4:6443");
         EXPECT_EQ(rc.ca_pem, kCA);
         EXPECT_EQ(rc.bearer_token, "secret-token");
         EXPECT_EQ(rc.namespace_, "team");
         EXPECT_FALSE(rc.insecure_skip_tls_verify);
         EXPECT_FALSE(rc.exec.has_value());
       },
       ""},
      {"files relative to the kubeconfig directory",
       base + "current-context: a\n"
              "clusters:\n- name: c\n  cluster:\n    server: kube.example:6443\n"
              "    certificate-authority: certs/ca.crt\n"
              "users:\n- name: u\n  user:\n    client-certificate: certs/client.crt\n"
              "    client-key: certs/client.key\n    tokenFile: token\n"
              "contexts:\n- name: a\n  context: {cluster: c, user: u}\n",
       "",
       [&](const RestConfig& rc) {
         // The YAML gives no scheme, so https is expected in front.
         EXPECT_EQ(rc.host, "https://kube.example:6443");
         EXPECT_EQ(rc.ca_pem, "CA FROM FILE");
         EXPECT_EQ(rc.client_cert_pem, "CERT FROM FILE");
         EXPECT_EQ(rc.client_key_pem, "KEY FROM FILE");
         // No file called "token" is written to the directory. The case still passes because only
         // the resolved name is carried over and the file is not opened.
         EXPECT_EQ(rc.bearer_token_file, dir.path() + "/token");
       },
       ""},
      {"context override and inline client certificate",
       base + "current-context: a\n"
              "clusters:\n- name: c\n  cluster:\n    server: http://127.0.0.1:8080\n"
              "- name: d\n  cluster:\n    server: https://d:443\n    insecure-skip-tls-verify: true\n"
              "users:\n- name: u\n  user:\n    client-certificate-data: " + B64("CERT") + "\n"
              "    client-key-data: " + B64("KEY") + "\n"
              "contexts:\n- name: a\n  context: {cluster: c}\n- name: b\n  context: {cluster: d, user: u}\n",
       "b",
       [](const RestConfig& rc) {
         // Context "b" is asked for while current-context is "a", so this host shows that the
         // override wins.
         EXPECT_EQ(rc.host, "https://d:443");
         // Skipping verification is accepted here because cluster "d" has no CA; the case
         // "insecure with CA" covers the refused combination.
         EXPECT_TRUE(rc.insecure_skip_tls_verify);
         EXPECT_EQ(rc.client_cert_pem, "CERT");
         EXPECT_EQ(rc.client_key_pem, "KEY");
       },
       ""},
      {"exec plugin",
       base + "current-context: a\n"
              "clusters:\n- name: c\n  cluster:\n    server: https://h\n"
              "users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
              "      command: ./bin/get-token\n      args: [--cluster, prod]\n"
              "      env:\n      - name: REGION\n        value: eu\n      installHint: install get-token\n"
              "      provideClusterInfo: true\n      interactiveMode: Never\n"
              "contexts:\n- name: a\n  context: {cluster: c, user: u}\n",
       "",
       [&](const RestConfig& rc) {
         // ASSERT rather than EXPECT, since the following lines dereference the optional. It
         // leaves only this lambda, not the whole test.
         ASSERT_TRUE(rc.exec.has_value());
         // The "./" from the YAML is kept, as resolving only puts the directory in front.
         EXPECT_EQ(rc.exec->command, dir.path() + "/./bin/get-token");
         EXPECT_EQ(rc.exec->args, (std::vector<std::string>{"--cluster", "prod"}));
         // Guards the index below against an empty list.
         ASSERT_EQ(rc.exec->env.size(), 1u);
         EXPECT_EQ(rc.exec->env[0].first, "REGION");
         EXPECT_EQ(rc.exec->env[0].second, "eu");
         EXPECT_EQ(rc.exec->api_version, "client.authentication.k8s.io/v1");
         EXPECT_EQ(rc.exec->install_hint, "install get-token");
         EXPECT_TRUE(rc.exec->provide_cluster_info);
         EXPECT_EQ(rc.exec->interactive_mode, "Never");
       },
       ""},
      {"unknown context", base + "current-context: nope\ncontexts: []\n", "", nullptr,
       "invalid configuration: context was not found for specified context: nope"},
      {"empty file", "", "", nullptr, "invalid configuration: no configuration has been provided"},
      {"cluster without server",
       base + "current-context: a\nclusters:\n- name: c\n  cluster: {}\ncontexts:\n- name: a\n  context: {cluster: c}\n",
       "", nullptr, "invalid configuration: no server found for cluster \"c\""},
      {"unknown user",
       base + "current-context: a\nclusters:\n- name: c\n  cluster: {server: https://h}\n"
              "contexts:\n- name: a\n  context: {cluster: c, user: ghost}\n",
       "", nullptr, "invalid configuration: user \"ghost\" was not found for context \"a\""},
      {"bad base64",
       base + "clusters:\n- name: c\n  cluster:\n    server: https://h\n    certificate-authority-data: '%%%'\n",
       "", nullptr,
       "decoding kubeconfig: clusters[\"c\"].cluster.certificate-authority-data: illegal base64 data at input byte 0"},
      {"unreadable certificate file",
       base + "current-context: a\nclusters:\n- name: c\n  cluster: {server: https://h}\n"
              "users:\n- name: u\n  user:\n    client-certificate: /nonexistent/client.crt\n"
              "    client-key-data: " + B64("KEY") + "\n"
              "contexts:\n- name: a\n  context: {cluster: c, user: u}\n",
       "", nullptr,
       "user \"u\": unable to read client-certificate: open /nonexistent/client.crt: No such file or directory"},
      {"certificate without key",
       base + "current-context: a\nclusters:\n- name: c\n  cluster: {server: https://h}\n"
              "users:\n- name: u\n  user:\n    client-certificate-data: " + B64("CERT") + "\n"
              "contexts:\n- name: a\n  context: {cluster: c, user: u}\n",
       "", nullptr,
       "invalid configuration: client-key-data or client-key must be specified for u to use the clientCert "
       "authentication method"},
      {"retired auth provider",
       base + "current-context: a\nclusters:\n- name: c\n  cluster: {server: https://h}\n"
              "users:\n- name: u\n  user:\n    auth-provider:\n      name: gcp\n      config: {}\n"
              "contexts:\n- name: a\n  context: {cluster: c, user: u}\n",
       "", nullptr,
       "user \"u\": the \"gcp\" auth provider is no longer built into Kubernetes clients; configure an exec "
       "credential plugin (users[].user.exec, client.authentication.k8s.io/v1) instead"},
      {"retired exec API version",
       base + "users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1alpha1\n"
              "      command: x\n",
       "", nullptr,
       "decoding kubeconfig: users[\"u\"].user.exec.apiVersion: exec plugin API version "
       "\"client.authentication.k8s.io/v1alpha1\" is not supported (use client.authentication.k8s.io/v1 or "
       "client.authentication.k8s.io/v1beta1)"},
      {"wrong type", base + "clusters: {c: 1}\n", "", nullptr, "decoding kubeconfig: clusters: expected a list"},
      {"insecure with CA",
       base + "current-context: a\nclusters:\n- name: c\n  cluster:\n    server: https://h\n"
              "    insecure-skip-tls-verify: true\n    certificate-authority-data: " + B64(kCA) + "\n"
              "contexts:\n- name: a\n  context: {cluster: c}\n",
       "", nullptr,
       "invalid configuration: cluster \"c\": specifying a root certificates file with the insecure flag is not "
       "allowed"},
      {"yaml syntax error", "clusters: [\n", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RestConfigFromKubeconfig(c.yaml, c.context, dir.path());
    if (c.check) {
      // A failed ASSERT in the test body ends the loop, so later cases do not run. The trace set
      // above names the case that stopped it.
      ASSERT_TRUE(got.ok()) << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        // Only the start is compared, which leaves the line number and the parser's own wording
        // free to change.
        EXPECT_TRUE(got.error().message().starts_with("decoding kubeconfig: yaml: line ")) << got.error().message();
      }
    }
  }
}

// Uses `context` as the name of the cluster, the user and the context alike. The server is quoted
// because it stands inside a flow mapping and holds a colon. The text ends within the contexts
// list, so a caller can append further "- name:" entries, as the second KUBECONFIG file below
// does.
std::string SimpleKubeconfig(const std::string& context, const std::string& server, const std::string& token) {
  return "current-context: " + context + "\nclusters:\n- name: " + context + "\n  cluster: {server: '" + server +
         "'}\nusers:\n- name: " + context + "\n  user: {token: " + token + "}\ncontexts:\n- name: " + context +
         "\n  context: {cluster: " + context + ", user: " + context + "}\n";
}

// Each source points at a different server, so the host in the result tells which source was
// chosen.
TEST(LoadRestConfigTest, Precedence) {
  TempDir dir;
  std::string flag_file = dir.Write("flag.yaml", SimpleKubeconfig("flag", "https://flag", "t-flag"));
  std::string env_a = dir.Write("a.yaml", SimpleKubeconfig("a", "https://a", "t-a"));
  // The second file names a context "a" too, and sets another current-context: the first file wins both.
  std::string env_b = dir.Write("b.yaml", SimpleKubeconfig("b", "https://b", "t-b") +
                                              "- name: a\n  context: {cluster: b, user: b}\n");
  // This is the home directory itself; the loader is expected to find .kube/config beneath it.
  std::string home = dir.path() + "/home";
  dir.Write("home/.kube/config", SimpleKubeconfig("home", "https://home", "t-home"));
  std::string sa = dir.path() + "/sa";
  // These three files stand in for a service account directory, with the token, the CA and the
  // namespace each in its own file.
  dir.Write("sa/token", "sa-token\n");
  dir.Write("sa/ca.crt", kCA);
  dir.Write("sa/namespace", "kube-system");

  struct Case {
    std::string name;
    ConfigSources sources;
    std::string want_host;
    std::string want_error;
  };
  // Builds the sources explicitly, so the cases do not depend on the real environment or home
  // directory. An unset KUBECONFIG is passed as nullopt, distinct from one that is set but names
  // no existing file.
  auto src = [&](std::string flag, std::optional<std::string> env, std::string host, std::string port,
                 std::string home_dir) {
    ConfigSources s;
    s.kubeconfig_flag = std::move(flag);
    s.kubeconfig_env = std::move(env);
    s.service_host = std::move(host);
    s.service_port = std::move(port);
    s.service_account_dir = sa;
    s.home = std::move(home_dir);
    return s;
  };
  const std::vector<Case> cases = {
      {"flag first", src(flag_file, env_a, "10.0.0.1", "443", home), "https://flag", ""},
      {"missing flag file is an error", src(dir.path() + "/nope.yaml", env_a, "", "", home), "",
       "loading kubeconfig: open " + dir.path() + "/nope.yaml: No such file or directory"},
      {"KUBECONFIG list merged, first wins", src("", "/missing.yaml:" + env_a + ":" + env_b, "10.0.0.1", "443", home),
       "https://a", ""},
      {"KUBECONFIG without existing files", src("", "/missing.yaml", "", "", home), "",
       "invalid configuration: no configuration has been provided"},
      {"in-cluster", src("", std::nullopt, "10.0.0.1", "443", home), "https://10.0.0.1:443", ""},
      {"in-cluster IPv6", src("", std::nullopt, "fd00::1", "6443", home), "https://[fd00::1]:6443", ""},
      {"home", src("", std::nullopt, "", "", home), "https://home", ""},
      {"nothing", src("", std::nullopt, "", "", dir.path() + "/nohome"), "",
       "invalid configuration: no configuration has been provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadRestConfigFrom(c.sources);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->host, c.want_host);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }

  auto in_cluster = InClusterConfig("10.0.0.1", "443", sa);
  ASSERT_TRUE(in_cluster.ok());
  // The token is handed over as a file name and its text is not copied, so bearer_token must stay
  // empty.
  EXPECT_EQ(in_cluster->bearer_token_file, sa + "/token");
  EXPECT_EQ(in_cluster->bearer_token, "");
  EXPECT_EQ(in_cluster->ca_pem, kCA);
  EXPECT_EQ(in_cluster->namespace_, "kube-system");
  // The directory does not exist, and the error must name the token file that could not be opened.
  auto no_token = InClusterConfig("10.0.0.1", "443", dir.path() + "/nosa");
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().message(),
            "unable to load in-cluster configuration: open " + dir.path() + "/nosa/token: No such file or directory");
}

TEST(RestConfigTest, DefaultUserAgent) {
  // "policy-warden/<version> (linux/<arch>) kube-client"
  std::string ua = DefaultUserAgent();
  // The parts are checked one by one because the version and the architecture depend on the build.
  EXPECT_TRUE(ua.starts_with("policy-warden/")) << ua;
  EXPECT_NE(ua.find(" (linux/"), std::string::npos) << ua;
  EXPECT_TRUE(ua.ends_with(") kube-client")) << ua;
#if defined(__x86_64__)
  // The compiler's x86_64 must appear under the name amd64. The check is compiled only for that
  // architecture, so others are tested just for the general shape.
  EXPECT_NE(ua.find("(linux/amd64)"), std::string::npos) << ua;
#endif
}

}  // namespace
}  // namespace kube
