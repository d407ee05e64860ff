/*
 * Turns kubeconfig YAML into maps of clusters, users and contexts, then follows one context to its
 * cluster and user to build a RestConfig. While decoding, ForEachNamed walks a named list and
 * hands each body to a lambda that fills one map, and small field readers report wrong types
 * together with the place they occurred. Inline base64 data is decoded during parsing, but the CA,
 * certificate and key files are opened only in ToRestConfig. Several files must therefore be
 * parsed first, each with its own base directory, then merged, and only then turned into a
 * RestConfig.
 */
#include "kube/config/kubeconfig.h"

#include <utility>

#include "kube/core/base64.h"
#include "kube/core/format.h"
#include "kube/core/object.h"
#include "kube/core/yaml.h"

namespace kube {
namespace {

// `where` is the path of the offending value, so a message reads like "clusters: expected a list".
Error TypeError(const std::string& where, const char* want) {
  return Error::New(Format("%s: expected %s", where, want), Error::Kind::kDecode);
}

// Reads an optional string field; absent or null gives "".
Result<std::string> StringField(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  // Absent, null and "" look the same to callers, so a field that must be set needs its own check
  // for empty, as `name` and `command` have.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return TypeError(where + "." + key, "a string");
  return it->get<std::string>();
}

// Reads an optional boolean; YAML writers sometimes quote it.
Result<bool> BoolField(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Only the exact lower-case words pass. A quoted "True" or the number 1 ends in the type error
  // below, so a misspelt flag is not silently read as false.
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return TypeError(where + "." + key, "a boolean");
}

// Reads a base64 field and decodes it.
Result<std::string> DataField(const Json& obj, const char* key, const std::string& where) {
  auto s = StringField(obj, key, where);
  if (!s.ok()) return s.error();
  // An unset field stays empty without reaching the decoder, and ReadPEM relies on that emptiness
  // to fall back to the file name.
  if (s->empty()) return std::string();
  auto decoded = Base64Decode(*s);
  // The wrapped error adds the path of the field, giving for example:
  // clusters["c"].cluster.certificate-authority-data: illegal base64 data at input byte 0.
  if (!decoded.ok()) return Errorf("%s.%s: %w", where, key, decoded.error());
  return decoded;
}

// Joins by plain concatenation and does not normalise: "./bin/get-token" under "/etc/kube" becomes
// "/etc/kube/./bin/get-token".
std::string Resolve(const std::string& path, std::string_view base_dir) {
  // An empty path must stay empty. Joined to the directory it would look like a configured file,
  // and ToRestConfig would try to read the directory itself.
  if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
  std::string out(base_dir);
  // The check keeps a base of "/" from producing a double slash.
  if (out.back() != '/') out += '/';
  return out + path;
}

// Walks a named list ("clusters", "users", "contexts"): each entry has "name"
// and an object under `inner`. Calls `fn(name, inner_object, where)`.
template <typename Fn>
Error ForEachNamed(const Json& doc, const char* list, const char* inner, Fn fn) {
  // A missing or null list counts as an empty one, so a file may hold only some of the three
  // lists.
  auto it = doc.find(list);
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_array()) return TypeError(list, "a list");
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& entry = (*it)[i];
    // The index identifies the entry until its name is known. After that the name replaces it, so
    // later errors say clusters["c"] rather than clusters[0].
    std::string where = Format("%s[%d]", list, i);
    if (!entry.is_object()) return TypeError(where, "a mapping");
    auto name = StringField(entry, "name", where);
    if (!name.ok()) return name.error();
    if (name->empty()) return Error::New(where + ": missing name", Error::Kind::kDecode);
    where = Format("%s[%q]", list, *name);
    // An entry without a body is still passed on, as an empty mapping, so its name exists in the
    // result and a later lookup can complain about the missing field instead. The object is static
    // so that `body` can point at it without a copy.
    static const Json kEmpty = Json::object();
    const Json* body = &kEmpty;
    auto b = entry.find(inner);
    if (b != entry.end() && !b->is_null()) {
      if (!b->is_object()) return TypeError(where + "." + inner, "a mapping");
      body = &*b;
    }
    // An Error converts to true when it holds a failure, so the first bad entry ends the walk and
    // the remaining ones are not visited.
    if (Error err = fn(*name, *body, where + "." + inner)) return err;
  }
  return Error();
}

// Checks the settings of an exec plugin without running or looking for it. A bad exec section
// fails the whole file, even when the chosen context does not use that user.
Result<ExecConfig> ParseExec(const Json& j, const std::string& where, std::string_view base_dir) {
  ExecConfig e;
  auto command = StringField(j, "command", where);
  if (!command.ok()) return command.error();
  if (command->empty()) return Error::New(where + ".command: missing", Error::Kind::kDecode);
  // A bare name such as "get-token" is kept as it is. Only a command holding a slash is taken as a
  // file name and resolved against the kubeconfig's directory.
  e.command = command->find('/') == std::string::npos ? *command : Resolve(*command, base_dir);
  auto api_version = StringField(j, "apiVersion", where);
  if (!api_version.ok()) return api_version.error();
  e.api_version = *api_version;
  // This also rejects a missing apiVersion, which arrives here as "" and matches neither string.
  if (e.api_version != "client.authentication.k8s.io/v1" && e.api_version != "client.authentication.k8s.io/v1beta1") {
    return Error::New(Format("%s.apiVersion: exec plugin API version %q is not supported (use "
                             "client.authentication.k8s.io/v1 or client.authentication.k8s.io/v1beta1)",
                             where, e.api_version),
                      Error::Kind::kDecode);
  }
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
    if (!args->is_array()) return TypeError(where + ".args", "a list");
    for (const auto& a : *args) {
      // An item that decoded as a number or boolean is refused rather than turned into text, so
      // such arguments have to be quoted in the YAML.
      if (!a.is_string()) return TypeError(where + ".args", "a list of strings");
      e.args.push_back(a.get<std::string>());
    }
  }
  if (auto env = j.find("env"); env != j.end() && !env->is_null()) {
    if (!env->is_array()) return TypeError(where + ".env", "a list");
    for (const auto& v : *env) {
      if (!v.is_object()) return TypeError(where + ".env", "a list of name/value pairs");
      auto name = StringField(v, "name", where + ".env");
      if (!name.ok()) return name.error();
      auto value = StringField(v, "value", where + ".env");
      if (!value.ok()) return value.error();
      // Pairs are appended in file order and duplicate names are kept.
      e.env.emplace_back(*name, *value);
    }
  }
  auto hint = StringField(j, "installHint", where);
  if (!hint.ok()) return hint.error();
  e.install_hint = *hint;
  auto pci = BoolField(j, "provideClusterInfo", where);
  if (!pci.ok()) return pci.error();
  e.provide_cluster_info = *pci;
  auto mode = StringField(j, "interactiveMode", where);
  if (!mode.ok()) return mode.error();
  // The default is filled in before the check below, so an unset mode passes and the stored value
  // is one of the three accepted words.
  e.interactive_mode = mode->empty() ? "IfAvailable" : *mode;
  if (e.interactive_mode != "Never" && e.interactive_mode != "IfAvailable" && e.interactive_mode != "Always") {
    return Error::New(Format("%s.interactiveMode: invalid value %q", where, e.interactive_mode),
                      Error::Kind::kDecode);
  }
  return e;
}

// Inline data wins over a file name, and the file is then not opened at all. With neither set the
// result is "", which callers read as not configured. The content is not checked to be PEM.
Result<std::string> ReadPEM(const std::string& data, const std::string& file, const char* what) {
  if (!data.empty()) return data;
  if (file.empty()) return std::string();
  auto content = ReadFile(file);
  if (!content.ok()) return Errorf("unable to read %s: %w", what, content.error());
  return content;
}

}  // namespace

Result<Kubeconfig> ParseKubeconfig(std::string_view yaml_text, std::string_view base_dir) {
  auto decoded = DecodeYAML(yaml_text);
  if (!decoded.ok()) return Errorf("decoding kubeconfig: %w", decoded.error());
  const Json& doc = *decoded;
  Kubeconfig kc;
  // An empty document is not an error here. It gives an empty Kubeconfig, which merges harmlessly
  // with others and is reported by ToRestConfig only if nothing else was supplied.
  if (doc.is_null()) return kc;
  if (!doc.is_object()) return Errorf("decoding kubeconfig: %w", TypeError("document", "a mapping"));

  auto current = StringField(doc, "current-context", "document");
  if (!current.ok()) return Errorf("decoding kubeconfig: %w", current.error());
  kc.current_context = *current;

  // The lambdas run before ForEachNamed returns, so capturing `kc` by reference is sound. They
  // report errors without the "decoding kubeconfig" prefix, which is added once after each walk.
  Error err = ForEachNamed(doc, "clusters", "cluster", [&](const std::string& name, const Json& c,
                                                           const std::string& where) -> Error {
    KubeconfigCluster cl;
    auto server = StringField(c, "server", where);
    if (!server.ok()) return server.error();
    cl.server = *server;
    auto ca = StringField(c, "certificate-authority", where);
    if (!ca.ok()) return ca.error();
    cl.certificate_authority = Resolve(*ca, base_dir);
    auto ca_data = DataField(c, "certificate-authority-data", where);
    if (!ca_data.ok()) return ca_data.error();
    cl.certificate_authority_data = std::move(*ca_data);
    auto insecure = BoolField(c, "insecure-skip-tls-verify", where);
    if (!insecure.ok()) return insecure.error();
    cl.insecure_skip_tls_verify = *insecure;
    // emplace does nothing if the key exists, so of two entries with the same name in one file the
    // first is kept, the same rule MergeKubeconfig applies between files.
    kc.clusters.emplace(name, std::move(cl));
    return Error();
  });
  if (err) return Errorf("decoding kubeconfig: %w", err);

  err = ForEachNamed(doc, "users", "user", [&](const std::string& name, const Json& u,
                                               const std::string& where) -> Error {
    KubeconfigUser us;
    // Each row ties a key to the field it fills and says whether the value is a file name to
    // resolve. The pointers refer to the local `us`, so the loop has to finish before `us` is
    // moved into the map.
    struct {
      const char* key;
      std::string* out;
      bool path;
    } strings[] = {{"client-certificate", &us.client_certificate, true},
                   {"client-key", &us.client_key, true},
                   {"token", &us.token, false},
                   {"tokenFile", &us.token_file, true},
                   {"username", &us.username, false}};
    for (auto& s : strings) {
      auto v = StringField(u, s.key, where);
      if (!v.ok()) return v.error();
      *s.out = s.path ? Resolve(*v, base_dir) : *v;
    }
    auto cert = DataField(u, "client-certificate-data", where);
    if (!cert.ok()) return cert.error();
    us.client_certificate_data = std::move(*cert);
    auto key = DataField(u, "client-key-data", where);
    if (!key.ok()) return key.error();
    us.client_key_data = std::move(*key);
    // `exec` stays unset unless the section is present, because ToRestConfig tests for its
    // presence and not its content.
    if (auto e = u.find("exec"); e != u.end() && !e->is_null()) {
      if (!e->is_object()) return TypeError(where + ".exec", "a mapping");
      auto exec = ParseExec(*e, where + ".exec", base_dir);
      if (!exec.ok()) return exec.error();
      us.exec = std::move(*exec);
    }
    if (auto ap = u.find("auth-provider"); ap != u.end() && !ap->is_null()) {
      if (!ap->is_object()) return TypeError(where + ".auth-provider", "a mapping");
      auto provider = StringField(*ap, "name", where + ".auth-provider");
      if (!provider.ok()) return provider.error();
      // The name must not be left empty: ToRestConfig refuses a user by testing this field for
      // non-empty, so a section without a name would otherwise pass unnoticed.
      us.auth_provider = provider->empty() ? "unnamed" : *provider;
    }
    kc.users.emplace(name, std::move(us));
    return Error();
  });
  if (err) return Errorf("decoding kubeconfig: %w", err);

  err = ForEachNamed(doc, "contexts", "context", [&](const std::string& name, const Json& c,
                                                     const std::string& where) -> Error {
    KubeconfigContext ctx;
    struct {
      const char* key;
      std::string* out;
    } strings[] = {{"cluster", &ctx.cluster}, {"user", &ctx.user}, {"namespace", &ctx.namespace_}};
    for (auto& s : strings) {
      auto v = StringField(c, s.key, where);
      if (!v.ok()) return v.error();
      *s.out = *v;
    }
    kc.contexts.emplace(name, std::move(ctx));
    return Error();
  });
  if (err) return Errorf("decoding kubeconfig: %w", err);
  return kc;
}

// Call it with the files in order of precedence, highest first. Whole entries are taken or skipped
// and never combined field by field: if both files have a user "a", the token of the later one is
// not used even when the earlier has none.
void MergeKubeconfig(Kubeconfig& into, const Kubeconfig& from) {
  if (into.current_context.empty()) into.current_context = from.current_context;
  into.clusters.insert(from.clusters.begin(), from.clusters.end());
  into.users.insert(from.users.begin(), from.users.end());
  into.contexts.insert(from.contexts.begin(), from.contexts.end());
}

Result<RestConfig> Kubeconfig::ToRestConfig(std::string_view context_override) const {
  // The cast gives both branches the same type, so the choice is made between views and the chosen
  // name is copied once.
  std::string context_name(context_override.empty() ? std::string_view(current_context) : context_override);
  if (context_name.empty()) {
    // Tells a wholly empty configuration, such as an empty file, from one that has entries but
    // selects no context.
    if (clusters.empty() && users.empty() && contexts.empty()) {
      return Error::New("invalid configuration: no configuration has been provided");
    }
    return Error::New("invalid configuration: current-context is not set");
  }
  auto ctx = contexts.find(context_name);
  if (ctx == contexts.end()) {
    return Error::New("invalid configuration: context was not found for specified context: " + context_name);
  }
  auto cl = clusters.find(ctx->second.cluster);
  // A context that names no cluster, one that names an unknown cluster, and a cluster without a
  // server all end in this one message.
  if (cl == clusters.end() || cl->second.server.empty()) {
    return Error::New(Format("invalid configuration: no server found for cluster %q", ctx->second.cluster));
  }
  const KubeconfigCluster& cluster = cl->second;

  RestConfig rc;
  rc.namespace_ = ctx->second.namespace_;
  rc.host = cluster.server;
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  while (!rc.host.empty() && rc.host.back() == '/') rc.host.pop_back();
  rc.insecure_skip_tls_verify = cluster.insecure_skip_tls_verify;
  auto ca = ReadPEM(cluster.certificate_authority_data, cluster.certificate_authority, "certificate-authority");
  if (!ca.ok()) return Errorf("cluster %q: %w", ctx->second.cluster, ca.error());
  rc.ca_pem = std::move(*ca);
  // Tested after ReadPEM so that a CA given as a file name conflicts with the flag just as inline
  // data does.
  if (rc.insecure_skip_tls_verify && !rc.ca_pem.empty()) {
    return Error::New(Format("invalid configuration: cluster %q: specifying a root certificates file with the "
                             "insecure flag is not allowed",
                             ctx->second.cluster));
  }

  // A context may leave out its user. The result then has the cluster settings and no credentials,
  // whereas a user that is named but missing is an error.
  if (ctx->second.user.empty()) return rc;
  auto us = users.find(ctx->second.user);
  if (us == users.end()) {
    return Error::New(Format("invalid configuration: user %q was not found for context %q", ctx->second.user,
                             context_name));
  }
  const KubeconfigUser& user = us->second;
  const std::string& uname = ctx->second.user;
  if (!user.auth_provider.empty()) {
    return Error::New(Format("user %q: the %q auth provider is no longer built into Kubernetes clients; configure "
                             "an exec credential plugin (users[].user.exec, client.authentication.k8s.io/v1) instead",
                             uname, user.auth_provider));
  }
  // A username is refused only when it stands without a token, token file or exec plugin; beside
  // one of those it is ignored. A client certificate does not lift the refusal.
  if (!user.username.empty() && user.token.empty() && user.token_file.empty() && !user.exec) {
    return Error::New(Format("user %q: basic authentication (username and password) is not supported; use a "
                             "token, a client certificate or an exec credential plugin",
                             uname));
  }
  auto cert = ReadPEM(user.client_certificate_data, user.client_certificate, "client-certificate");
  if (!cert.ok()) return Errorf("user %q: %w", uname, cert.error());
  auto key = ReadPEM(user.client_key_data, user.client_key, "client-key");
  if (!key.ok()) return Errorf("user %q: %w", uname, key.error());
  // Both halves are compared after loading, so a certificate given inline may be paired with a key
  // from a file, and the reverse.
  if (!cert->empty() && key->empty()) {
    return Error::New(Format("invalid configuration: client-key-data or client-key must be specified for %s to use "
                             "the clientCert authentication method",
                             uname));
  }
  if (cert->empty() && !key->empty()) {
    return Error::New(Format("invalid configuration: client-certificate-data or client-certificate must be "
                             "specified for %s to use the clientCert authentication method",
                             uname));
  }
  rc.client_cert_pem = std::move(*cert);
  rc.client_key_pem = std::move(*key);
  // The token file's name is passed on unread and the plugin is not run. All three sources may be
  // set at once, as no choice between them is made here.
  rc.bearer_token = user.token;
  rc.bearer_token_file = user.token_file;
  rc.exec = user.exec;
  return rc;
}

Result<RestConfig> RestConfigFromKubeconfig(std::string_view yaml_text, std::string_view context_override,
                                            std::string_view base_dir) {
  auto kc = ParseKubeconfig(yaml_text, base_dir);
  if (!kc.ok()) return kc.error();
  return kc->ToRestConfig(context_override);
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return Errorf("loading kubeconfig: %w", text.error());
  auto slash = path.rfind('/');
  // "/etc/kube/config" gives "/etc/kube", "/config" gives "/", and a plain "config" gives "." so
  // that relative names still have a base.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto kc = ParseKubeconfig(*text, dir);
  if (!kc.ok()) return Errorf("%s: %w", path, kc.error());
  return kc;
}

}  // namespace kube
