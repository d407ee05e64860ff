#include "kube/rest/client_log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace kube {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const ClientLogFunc>& Current() {
  static std::shared_ptr<const ClientLogFunc> current;
  return current;
}

}  // namespace

void SetClientLogger(ClientLogFunc log) {
  std::lock_guard<std::mutex> lock(Mu());
  Current() = log ? std::make_shared<const ClientLogFunc>(std::move(log)) : nullptr;
}

void ClientLog(std::string_view line) {
  std::shared_ptr<const ClientLogFunc> f;
  {
    std::lock_guard<std::mutex> lock(Mu());
    f = Current();
  }
  if (f) {
    (*f)(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace kube
