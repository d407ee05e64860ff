#include "warden/http_endpoint.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include <httplib.h>

#include "kube/core/format.h"

namespace warden {

bool EndpointDisabled(std::string_view address) { return address.empty() || address == "0"; }

kube::Result<BindAddress> ParseBindAddress(std::string_view address, std::string_view purpose) {
  auto invalid = [&](std::string_view reason) {
    return kube::Errorf("invalid %s address %q: %s", purpose, address, reason);
  };
  BindAddress out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return invalid("missing port after the bracketed host");
    out.host = std::string(address.substr(1, close - 1));
    if (out.host.empty()) return invalid("empty host in brackets");
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalid("missing port");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return invalid("an IPv6 host needs brackets");
    out.host = host.empty() ? "0.0.0.0" : std::string(host);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return invalid("invalid port");
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid("invalid port");
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return invalid("invalid port");
  out.port = value;
  return out;
}

kube::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(
    std::string_view address, std::string_view purpose, std::string_view serving,
    const std::function<void(httplib::Server&)>& routes) {
  kube::Result<BindAddress> parsed = ParseBindAddress(address, purpose);
  if (!parsed.ok()) return parsed.error();

  std::unique_ptr<HttpEndpoint> s(new HttpEndpoint());
  s->server_ = std::make_unique<httplib::Server>();
  routes(*s->server_);
  // The port is this process's alone (no SO_REUSEPORT, which would let a
  // second process share it and answer for this one); SO_REUSEADDR only
  // allows binding again while old connections linger in TIME_WAIT.
  s->server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Requests are small: a client that sends nothing is dropped soon.
  s->server_->set_read_timeout(std::chrono::seconds(2));
  s->server_->set_write_timeout(std::chrono::seconds(2));
  s->server_->set_keep_alive_max_count(10);

  s->host_ = parsed->host;
  if (parsed->port == 0) {
    s->port_ = s->server_->bind_to_any_port(parsed->host);
    if (s->port_ < 0) s->port_ = 0;
  } else if (s->server_->bind_to_port(parsed->host, parsed->port)) {
    s->port_ = parsed->port;
  }
  if (s->port_ == 0) return kube::Errorf("listening for %s on %s: cannot bind", serving, address);

  HttpEndpoint* self = s.get();
  s->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    self->finished_ = true;
  });
  // Stop only takes effect once the server runs; wait for that, so that a
  // Stop right after Start cannot be missed.
  while (!s->server_->is_running() && !s->finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

HttpEndpoint::~HttpEndpoint() { Stop(); }

void HttpEndpoint::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpEndpoint::Address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

}  // namespace warden
