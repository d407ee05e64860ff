/*
 * Renders a kubeconfig as YAML text and writes it to a file only its owner may read. One name
 * serves the cluster, the user and the context, so the references between the sections agree.
 * Free-form values are quoted and escaped, while PEM data goes in as base64.
 */
#include "tools/kubesim/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kube/core/base64.h"
#include "kube/core/format.h"

namespace kubesim {

namespace {

// A double-quoted YAML scalar.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps bytes from 0x80 up, negative where char is signed, out of this branch, so
        // UTF-8 passes unchanged while byte 0x01 becomes \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += kube::Format("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string KubeconfigYAML(const KubeconfigParams& p) {
  std::string y;
  y += "apiVersion: v1\n";
  y += "kind: Config\n";
  y += "clusters:\n";
  y += "- name: " + Quoted(p.name) + "\n";
  y += "  cluster:\n";
  y += "    server: " + Quoted(p.server) + "\n";
  if (!p.ca_pem.empty()) y += "    certificate-authority-data: " + kube::Base64Encode(p.ca_pem) + "\n";
  y += "users:\n";
  y += "- name: " + Quoted(p.name) + "\n";
  y += "  user:\n";
  bool any = false;
  if (!p.token.empty()) {
    y += "    token: " + Quoted(p.token) + "\n";
    any = true;
  }
  if (!p.client_cert_pem.empty()) {
    y += "    client-certificate-data: " + kube::Base64Encode(p.client_cert_pem) + "\n";
    y += "    client-key-data: " + kube::Base64Encode(p.client_key_pem) + "\n";
    any = true;
  }
  // Without credentials the newline after "user:" is swapped for " {}", since a bare "user:" would
  // read as null, not as an empty map.
  if (!any) y.replace(y.size() - 1, 1, " {}\n");
  y += "contexts:\n";
  y += "- name: " + Quoted(p.name) + "\n";
  y += "  context:\n";
  y += "    cluster: " + Quoted(p.name) + "\n";
  y += "    user: " + Quoted(p.name) + "\n";
  if (!p.ns.empty()) y += "    namespace: " + Quoted(p.ns) + "\n";
  y += "current-context: " + Quoted(p.name) + "\n";
  return y;
}

kube::Error WriteKubeconfig(const std::string& path, const KubeconfigParams& params) {
  return WritePrivateFile(path, KubeconfigYAML(params));
}

kube::Error WritePrivateFile(const std::string& path, const std::string& text) {
  // The mode counts only when the file is created; an existing one keeps its own until the fchmod,
  // which comes before any text is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kube::Errorf("writing %q: %s", path, std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so each round resumes at done.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return kube::Errorf("writing %q: %s", path, std::string(std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return kube::Errorf("writing %q: %s", path, std::string(std::strerror(errno)));
  return kube::Error();
}

}  // namespace kubesim
