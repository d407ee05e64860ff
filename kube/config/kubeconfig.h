// Kubeconfig files: decoding, merging several files, and turning the chosen
// context into a RestConfig.
//
// Relative file names inside a kubeconfig (certificate, key, token file, an
// exec command holding a '/') are resolved against the directory of the file
// that names them, at decode time, so merged files keep their own meaning.
// Plain values; no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kube/config/rest_config.h"
#include "kube/core/result.h"

namespace kube {

struct KubeconfigCluster {
  std::string server;
  std::string certificate_authority;       // file name
  std::string certificate_authority_data;  // PEM, already base64-decoded
  bool insecure_skip_tls_verify = false;
};

struct KubeconfigUser {
  std::string client_certificate;          // file name
  std::string client_certificate_data;     // PEM, already base64-decoded
  std::string client_key;                  // file name
  std::string client_key_data;             // PEM, already base64-decoded
  std::string token;
  std::string token_file;
  std::string username;                    // basic authentication is not supported
  std::optional<ExecConfig> exec;
  std::string auth_provider;               // name of a retired built-in provider
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct Kubeconfig {
  std::string current_context;
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;

  // The RestConfig of `context_override`, or of current-context when empty.
  // Errors: `context "x" does not exist`, `cluster "x" does not exist`, a
  // missing server, unreadable certificate files, a retired auth provider.
  Result<RestConfig> ToRestConfig(std::string_view context_override) const;
};

// Decodes kubeconfig YAML (or JSON). `base_dir` resolves relative file names;
// empty leaves them as they are. Bad base64 data, wrong value types and YAML
// syntax errors are errors naming the entry.
Result<Kubeconfig> ParseKubeconfig(std::string_view yaml_text, std::string_view base_dir);

// Adds `from` under `into`: entries already in `into` win, as does its
// current-context when set.
void MergeKubeconfig(Kubeconfig& into, const Kubeconfig& from);

// ParseKubeconfig and ToRestConfig in one step.
Result<RestConfig> RestConfigFromKubeconfig(std::string_view yaml_text, std::string_view context_override,
                                            std::string_view base_dir);

// Reads and decodes one kubeconfig file; relative names resolve against its
// directory. Errors start with the file name.
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

}  // namespace kube
