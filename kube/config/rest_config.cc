/*
 * Turns the kubeconfig flag and the environment into one RestConfig. LoadRestConfig first copies
 * the environment into a ConfigSources, and LoadRestConfigFrom then picks the source from that
 * copy alone, so a caller can fill the struct by hand and get the same search. The first source
 * that applies decides the result: if it fails to load, its error is returned and later sources
 * are not tried.
 */
#include "kube/config/rest_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "kube/config/kubeconfig.h"
#include "kube/core/format.h"

#ifndef PW_VERSION
#define PW_VERSION "0.0.0"
#endif

namespace kube {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts, while a directory does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Loads and merges the existing files of a colon-separated list.
Result<RestConfig> FromKubeconfigList(const std::string& list, const std::string& context) {
  Kubeconfig merged;
  bool any = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string path = list.substr(start, end - start);
    // Stepping past the separator also ends the loop: for "a:b" (size 3) the pieces end at 1 and
    // 3, so start goes 0, 2, 4 and 4 stops it. Empty pieces, as in "a::b", are skipped below.
    start = end + 1;
    if (path.empty() || !FileExists(path)) continue;
    auto kc = LoadKubeconfigFile(path);
    if (!kc.ok()) return kc.error();
    MergeKubeconfig(merged, *kc);
    any = true;
  }
  if (!any) return Error::New("invalid configuration: no configuration has been provided");
  return merged.ToRestConfig(context);
}

}  // namespace

std::string DefaultUserAgent() { return Format("policy-warden/%s (linux/%s) kube-client", PW_VERSION, kArch); }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(Format("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  // For an empty file this sets failbit on ss, not on in, so the caller gets an empty string and
  // no error.
  ss << in.rdbuf();
  if (in.bad()) return Error::New(Format("read %s: %s", path, std::strerror(errno)));
  return ss.str();
}

ConfigSources ConfigSources::FromEnvironment(std::string_view kubeconfig_flag) {
  ConfigSources s;
  s.kubeconfig_flag = std::string(kubeconfig_flag);
  if (const char* v = std::getenv("KUBECONFIG")) s.kubeconfig_env = v;
  s.service_host = Getenv("KUBERNETES_SERVICE_HOST");
  s.service_port = Getenv("KUBERNETES_SERVICE_PORT");
  s.home = Getenv("HOME");
  return s;
}

Result<RestConfig> LoadRestConfig(std::string_view kubeconfig_flag) {
  return LoadRestConfigFrom(ConfigSources::FromEnvironment(kubeconfig_flag));
}

Result<RestConfig> LoadRestConfigFrom(const ConfigSources& s) {
  if (!s.kubeconfig_flag.empty()) {
    auto kc = LoadKubeconfigFile(s.kubeconfig_flag);
    if (!kc.ok()) return kc.error();
    return kc->ToRestConfig(s.context);
  }
  // A non-empty KUBECONFIG settles the search even when none of its files exist; set but empty, it
  // counts as unset.
  if (s.kubeconfig_env && !s.kubeconfig_env->empty()) return FromKubeconfigList(*s.kubeconfig_env, s.context);
  if (!s.service_host.empty() && !s.service_port.empty()) {
    return InClusterConfig(s.service_host, s.service_port, s.service_account_dir);
  }
  if (!s.home.empty()) {
    std::string path = s.home + "/.kube/config";
    if (FileExists(path)) {
      auto kc = LoadKubeconfigFile(path);
      if (!kc.ok()) return kc.error();
      return kc->ToRestConfig(s.context);
    }
  }
  return Error::New("invalid configuration: no configuration has been provided");
}

Result<RestConfig> InClusterConfig(std::string_view service_host, std::string_view service_port,
                                   std::string_view service_account_dir) {
  if (service_host.empty() || service_port.empty()) {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  std::string dir(service_account_dir);
  RestConfig rc;
  // Only the path is kept. The read below proves that the token can be opened now; its text is
  // dropped, so no fixed copy outlives a rotation.
  rc.bearer_token_file = dir + "/token";
  auto token = ReadFile(rc.bearer_token_file);
  if (!token.ok()) return Errorf("unable to load in-cluster configuration: %w", token.error());
  auto ca = ReadFile(dir + "/ca.crt");
  if (!ca.ok()) return Errorf("unable to load in-cluster configuration: %w", ca.error());
  rc.ca_pem = std::move(*ca);
  bool ipv6 = service_host.find(':') != std::string_view::npos;
  rc.host = Format(ipv6 ? "https://[%s]:%s" : "https://%s:%s", service_host, service_port);
  // The namespace file is optional: a failed read leaves namespace_ empty.
  if (auto ns = ReadFile(dir + "/namespace"); ns.ok()) rc.namespace_ = *ns;
  return rc;
}

}  // namespace kube
