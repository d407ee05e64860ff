/*
 * Tests the credential providers against real files and real shell scripts, with only the clock
 * faked. The fixture gives a test a private directory and a settable time, so rereads and expiry
 * are reached by moving now_ instead of sleeping. Token file tests rewrite the file between calls
 * to Get; exec tests write a script, run it as a plugin and look at the token, the files it left
 * behind or the error. The decoder of plugin output is also tested alone, without starting a
 * process.
 */
#include "kube/config/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kube/config/exec_credential.h"
#include "kube/core/object.h"

namespace kube {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Time stands still unless a test adds to now_, so a change of token at the same time must come
// from a retry or from Invalidate.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "credentials-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content, bool executable = false) {
    std::string p = dir_ + "/" + name;
    { std::ofstream(p) << content; }
    // The temporary stream above is closed at the end of its statement. That matters for scripts:
    // Linux refuses to execute a file that is still open for writing.
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  WallClock FakeClock() {
    // Captures this and not the time, so later changes of now_ reach the provider. The clock must
    // not be called once the fixture is gone.
    return [this] { return now_; };
  }

  std::string dir_;
  TimePoint now_ = TimePoint(seconds(1'700'000'000));
};

// EXPECT_TRUE does not leave the function, so a failed Get still has to return something; the
// marker text then fails the caller's comparison as well.
std::string TokenOf(CredentialProvider& p) {
  auto c = p.Get();
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? c->bearer_token : "<error>";
}

TEST_F(CredentialsTest, TokenFileIsReadAgainAsItRotates) {
  std::string path = Write("token", "first\n");
  auto p = TokenFileProvider::New(path, "", FakeClock());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(TokenOf(**p), "first");

  Write("token", "second");
  // 30 s after the read is below kRereadAfter, which is 50 s; the 21 s added next make it 51 s,
  // and the file is read.
  now_ += seconds(30);
  EXPECT_EQ(TokenOf(**p), "first") << "read again before a minute is nearly over";
  now_ += seconds(21);
  EXPECT_EQ(TokenOf(**p), "second");

  // A failed read keeps the last good token, and the next call tries again.
  fs::remove(path);
  // The last good read was at 51 s, so this call is due and its read fails. The read time is not
  // advanced, which is why the calls below go to the file again although the clock stands still.
  now_ += seconds(60);
  EXPECT_EQ(TokenOf(**p), "second");
  Write("token", "   \n");
  EXPECT_EQ(TokenOf(**p), "second") << "an empty file is not a token";
  Write("token", "third");
  EXPECT_EQ(TokenOf(**p), "third");

  // A 401 forces a read at once, but only for the token that was refused.
  Write("token", "fourth");
  // Only a refused token equal to the current one sets the stale mark, so the first Invalidate
  // leaves "third" in use although the file already holds "fourth".
  Credentials old;
  old.bearer_token = "something-else";
  (*p)->Invalidate(old);
  EXPECT_EQ(TokenOf(**p), "third");
  old.bearer_token = "third";
  (*p)->Invalidate(old);
  EXPECT_EQ(TokenOf(**p), "fourth");
}

TEST_F(CredentialsTest, TokenFileMissingAtStart) {
  auto p = TokenFileProvider::New(dir_ + "/none", "", FakeClock());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "reading token file: open " + dir_ + "/none: No such file or directory");
  // With a fixed token as fallback, that token serves until the file appears.
  auto q = TokenFileProvider::New(dir_ + "/none", "fallback", FakeClock());
  // The failed first read leaves stale_ true, so each Get tries the file and finds it without any
  // move of the clock.
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(TokenOf(**q), "fallback");
  Write("none", "from-file");
  EXPECT_EQ(TokenOf(**q), "from-file");
}

TEST_F(CredentialsTest, ProviderChoice) {
  std::string token_file = Write("token", "file-token");
  struct Case {
    std::string name;
    RestConfig config;
    std::string want_token;  // "" for no provider
  };
  RestConfig fixed;
  fixed.bearer_token = "fixed";
  // Starts as a copy of fixed, so both sources are set and the choice between them is what is
  // tested.
  RestConfig file = fixed;
  file.bearer_token_file = token_file;
  // A client certificate needs no token provider: the call succeeds and its value is a null
  // pointer.
  RestConfig none;
  none.client_cert_pem = "CERT";
  const Case cases[] = {{"fixed token", fixed, "fixed"}, {"file wins", file, "file-token"}, {"none", none, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewCredentialProvider(c.config, FakeClock());
    ASSERT_TRUE(p.ok());
    if (c.want_token.empty()) {
      EXPECT_EQ(*p, nullptr);
    } else {
      ASSERT_NE(*p, nullptr);
      EXPECT_EQ(TokenOf(**p), c.want_token);
    }
  }
}

TEST(ExecCredentialTest, Decode) {
  const std::string v1 = "client.authentication.k8s.io/v1";
  struct Case {
    std::string output;
    std::string want_token;
    int64_t want_expiry;  // Unix seconds, 0 for none
    std::string error;
  };
  // The failing entries stop at different checks: version, status, no credentials, a key without
  // its certificate, expiry, JSON and kind. The Secret entry has no apiVersion either, but kind is
  // checked first. 2024-05-01T10:00:00Z is 1714557600 in Unix seconds.
  const Case cases[] = {
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"token":"abc"}})", "abc",
       0, ""},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",
           "status":{"token":"abc","expirationTimestamp":"2024-05-01T10:00:00Z"}})",
       "abc", 1714557600, ""},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"abc"}})",
       "", 0,
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1"})", "", 0,
       "exec plugin didn't return a status field"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{}})", "", 0,
       "exec plugin didn't return a token or cert/key pair"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"clientKeyData":"k"}})",
       "", 0, "exec plugin returned only one of clientCertificateData and clientKeyData"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",
           "status":{"token":"abc","expirationTimestamp":"tomorrow"}})",
       "", 0, "expirationTimestamp: "},
      {"token: abc", "", 0, "output is not an ExecCredential JSON object"},
      {R"({"kind":"Secret"})", "", 0, "output is not an ExecCredential (kind must be \"ExecCredential\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = DecodeExecCredential(c.output, v1);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->credentials.bearer_token, c.want_token);
      if (c.want_expiry == 0) {
        EXPECT_FALSE(got->expiry.has_value());
      } else {
        ASSERT_TRUE(got->expiry.has_value());
        EXPECT_EQ(std::chrono::duration_cast<seconds>(got->expiry->time_since_epoch()).count(), c.want_expiry);
      }
    } else {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, because the expiry entry gives just the prefix and leaves out
      // the text of the time parser.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      EXPECT_EQ(got.error().message().find("abc"), std::string::npos) << "the output is never quoted";
    }
  }
}

// The plugin script counts its runs in a file and prints a token naming the
// run, what it got in KUBERNETES_EXEC_INFO, its arguments and environment.
TEST_F(CredentialsTest, ExecPluginRunsCachesAndRefreshes) {
  // The count is kept in a file because each run is a new process. Its number in the token tells a
  // cached answer from a fresh run.
  std::string counter = dir_ + "/runs";
  std::string script = Write("plugin.sh",
                             "#!/bin/sh\n"
                             "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter + "\n"
                             "echo \"$KUBERNETES_EXEC_INFO\" > " + dir_ + "/info\n"
                             "read line && echo stdin-was-not-empty > " + dir_ + "/stdin\n"
                             "printf '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\","
                             "\"status\":{\"token\":\"run-%s-%s-%s\",\"expirationTimestamp\":\"%s\"}}' "
                             "\"$n\" \"$1\" \"$REGION\" \"$EXPIRY\"\n",
                             true);
  ExecConfig exec;
  exec.command = script;
  exec.args = {"prod"};
  exec.env = {{"REGION", "eu"}, {"EXPIRY", "2023-11-14T22:20:00Z"}};  // 1,700,000,400
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.provide_cluster_info = true;
  ExecClusterInfo cluster{"https://kube:6443", "CA", false};
  ExecCredentialProvider p(exec, cluster, FakeClock());

  EXPECT_EQ(TokenOf(p), "run-1-prod-eu");
  EXPECT_EQ(TokenOf(p), "run-1-prod-eu") << "cached until it expires";
  std::ifstream info_file(dir_ + "/info");
  std::string info((std::istreambuf_iterator<char>(info_file)), std::istreambuf_iterator<char>());
  // "CA" in base64 is "Q0E=". The TLS flag is false and so is left out of the cluster object, not
  // written as false.
  auto info_json = Json::parse(info);
  EXPECT_EQ(info_json, Json::parse(R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
      "spec":{"interactive":false,"cluster":{"server":"https://kube:6443","certificate-authority-data":"Q0E="}}})"));
  // The script makes this file only if it can read a line from standard input, which is /dev/null
  // here.
  EXPECT_FALSE(fs::exists(dir_ + "/stdin"));

  // EXPIRY lies 400 s after the starting time, so 401 s puts the clock just past it.
  now_ += seconds(401);
  EXPECT_EQ(TokenOf(p), "run-2-prod-eu") << "expired: the plugin runs again";
  Credentials refused;
  refused.bearer_token = "run-2-prod-eu";
  p.Invalidate(refused);
  EXPECT_EQ(TokenOf(p), "run-3-prod-eu") << "a 401 runs it again";
}

TEST_F(CredentialsTest, ExecPluginFailures) {
  ExecConfig base;
  base.api_version = "client.authentication.k8s.io/v1beta1";
  struct Case {
    std::string name;
    std::string script;  // "" for a command that does not exist
    std::string hint;
    std::chrono::milliseconds limit;
    std::string error;
  };
  // An empty script selects a path that is not written, so the start itself fails and the install
  // hint follows. "oops" goes to standard error, which is not captured, and the text printed by
  // the bad output case must stay out of the message. The hanging script uses exec so that sleep
  // takes over the shell's process and is itself killed at the limit; as a child of the shell it
  // would run on.
  const Case cases[] = {
      {"not found", "", "Install it from https://example.com", std::chrono::seconds(5),
       "exec plugin: executable " + dir_ + "/missing-plugin not found\n\nInstall it from https://example.com"},
      {"exit code", "#!/bin/sh\necho oops >&2\nexit 3\n", "", std::chrono::seconds(5),
       "exec plugin: " + dir_ + "/plugin.sh failed with exit code 3"},
      {"bad output", "#!/bin/sh\necho secret-token-text\n", "", std::chrono::seconds(5),
       "exec plugin: reading the output of " + dir_ + "/plugin.sh: output is not an ExecCredential JSON object"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", "", std::chrono::milliseconds(200),
       "exec plugin: " + dir_ + "/plugin.sh did not finish within 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig exec = base;
    exec.install_hint = c.hint;
    exec.command = c.script.empty() ? dir_ + "/missing-plugin" : Write("plugin.sh", c.script, true);
    auto got = RunExecPlugin(exec, ExecClusterInfo{}, c.limit);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kube
