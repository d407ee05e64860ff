// Test helpers for kubesim's own tests: raw HTTP(S) calls against a running
// Simulator, and a watch reader that collects event lines on its own thread.
// Header-only; used by the *_test.cc files of this directory only.
//
// A TestClient may be used from one thread at a time; a WatchReader's
// accessors are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "kube/core/object.h"
#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"

namespace kubesim::testing {

struct HttpResult {
  int status = 0;  // 0: no answer at all
  std::string body;
  kube::Json json;  // the body parsed, or discarded when it is not JSON
  httplib::Headers headers;

  std::string Header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Client credentials for HTTPS.
struct TestCredentials {
  std::string token;
  std::string ca_file;    // PEM file of the CA to trust
  std::string cert_file;  // client certificate and key files, or empty
  std::string key_file;
};

class TestClient {
 public:
  explicit TestClient(int port, bool tls = false, TestCredentials creds = {})
      : port_(port), tls_(tls), creds_(std::move(creds)) {}
  explicit TestClient(const Simulator& sim) : TestClient(sim.port(), sim.options().tls) {}

  HttpResult Get(const std::string& path) { return Do("GET", path, "", ""); }
  HttpResult Post(const std::string& path, const std::string& body) {
    return Do("POST", path, body, "application/json");
  }
  HttpResult Put(const std::string& path, const std::string& body) {
    return Do("PUT", path, body, "application/json");
  }
  HttpResult Patch(const std::string& path, const std::string& body,
                   const std::string& content_type = "application/merge-patch+json") {
    return Do("PATCH", path, body, content_type);
  }
  HttpResult Delete(const std::string& path, const std::string& body = "") {
    return Do("DELETE", path, body, body.empty() ? "" : "application/json");
  }

  HttpResult Do(const std::string& method, const std::string& path, const std::string& body,
                const std::string& content_type) {
    auto client = MakeClient();
    httplib::Headers headers;
    if (!creds_.token.empty()) headers.emplace("Authorization", "Bearer " + creds_.token);
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return client->Get(path.c_str(), headers);
      if (method == "POST") return client->Post(path.c_str(), headers, body, content_type.c_str());
      if (method == "PUT") return client->Put(path.c_str(), headers, body, content_type.c_str());
      if (method == "PATCH") return client->Patch(path.c_str(), headers, body, content_type.c_str());
      if (body.empty()) return client->Delete(path.c_str(), headers);
      return client->Delete(path.c_str(), headers, body, content_type.c_str());
    };
    httplib::Result res = send();
    HttpResult out;
    if (!res) {
      // No answer: status 0, and the transport's reason in place of a body.
      out.body = "no answer: " + httplib::to_string(res.error());
      return out;
    }
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    out.json = kube::Json::parse(out.body, nullptr, false);
    return out;
  }

  std::unique_ptr<httplib::ClientImpl> MakeClient() const {
    std::unique_ptr<httplib::ClientImpl> c;
    if (tls_) {
      std::unique_ptr<httplib::SSLClient> s;
      if (!creds_.cert_file.empty()) {
        s = std::make_unique<httplib::SSLClient>("127.0.0.1", port_, creds_.cert_file, creds_.key_file);
      } else {
        s = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
      }
      if (!creds_.ca_file.empty()) s->set_ca_cert_path(creds_.ca_file.c_str());
      s->enable_server_certificate_verification(!creds_.ca_file.empty());
      c = std::move(s);
    } else {
      c = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
    }
    c->set_read_timeout(30, 0);
    return c;
  }

 private:
  int port_;
  bool tls_;
  TestCredentials creds_;
};

// Reads one watch stream on a thread and keeps its lines. Destroying the
// reader cuts the connection if the stream is still open.
class WatchReader {
 public:
  WatchReader(int port, std::string path)
      : path_(std::move(path)), client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    client_->set_read_timeout(60, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~WatchReader() {
    client_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until at least `n` lines arrived (or the stream ended, or
  // `timeout` passed) and returns the lines seen, each parsed.
  std::vector<kube::Json> WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n || done_; });
    return lines_;
  }
  // Waits until the stream ends; true when it did within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  int status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

 private:
  void Run() {
    std::string partial;
    auto res = client_->Get(
        path_.c_str(),
        [this](const httplib::Response& r) {
          std::lock_guard<std::mutex> lock(mu_);
          status_ = r.status;
          return true;
        },
        [this, &partial](const char* data, size_t len) {
          partial.append(data, len);
          size_t nl;
          while ((nl = partial.find('\n')) != std::string::npos) {
            kube::Json j = kube::Json::parse(partial.substr(0, nl), nullptr, false);
            partial.erase(0, nl + 1);
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(std::move(j));
            cv_.notify_all();
          }
          return true;
        });
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::string path_;
  std::unique_ptr<httplib::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<kube::Json> lines_;
  int status_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Writes `text` to a new file in the temporary directory and returns its
// path.
inline std::string WriteTempFile(const std::string& name, const std::string& text) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string path = dir + name;
  std::ofstream(path) << text;
  return path;
}


}  // namespace kubesim::testing
