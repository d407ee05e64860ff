// Helpers for the runtime's tests: a kubesim server with a direct client,
// object builders, an event recorder for informer handlers, a lister/watcher
// that counts its calls, and polling with a time limit.
//
// Header-only; used by the *_test.cc files under ctrl/ only. The recorder
// and the counters are thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctrl/cache/informer.h"
#include "kube/client/direct_client.h"
#include "kube/rest/curl_transport.h"
#include "kube/config/kubeconfig.h"
#include "tools/kubesim/eventually.h"
#include "tools/kubesim/simulator.h"

namespace ctrl::testing {

inline const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
inline const kube::GroupVersionKind kNamespace{"", "v1", "Namespace"};
inline const kube::GroupVersionKind kSecret{"", "v1", "Secret"};
inline const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};

// Polls `cond` every 5 ms until it holds or `timeout` passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return kubesim::testing::Eventually(cond, timeout, std::chrono::milliseconds(5));
}

inline kube::Object ConfigMap(const std::string& ns, const std::string& name, kube::StringMap labels = {},
                              const std::string& value = "v") {
  kube::Object o;
  o.SetGroupVersionKind(kConfigMap);
  o.SetNamespace(ns);
  o.SetName(name);
  if (!labels.empty()) o.SetLabels(labels);
  o.json()["data"] = {{"k", value}};
  return o;
}

// Closes `client`'s idle keep-alive connections (the server waits for them
// when it stops).
inline void CloseIdleConnections(kube::DirectClient& client) {
  if (auto* t = dynamic_cast<kube::CurlTransport*>(&client.rest().transport())) t->CloseIdleConnections();
}

// A kubesim server and a direct client for it.
class Kubesim {
 public:
  explicit Kubesim(kubesim::Options options = {}) {
    options.namespace_termination = std::chrono::milliseconds(10);
    sim_ = std::make_unique<kubesim::Simulator>(std::move(options));
    kube::Error err = sim_->Start();
    EXPECT_FALSE(err) << err.message();
    auto text = sim_->Kubeconfig();
    EXPECT_TRUE(text.ok());
    auto rc = kube::RestConfigFromKubeconfig(*text, "", "");
    EXPECT_TRUE(rc.ok()) << rc.error().message();
    config_ = *rc;
    config_.qps = 1000;
    config_.burst = 1000;
    auto c = kube::DirectClient::New(config_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }

  kubesim::Simulator& sim() { return *sim_; }
  const kube::RestConfig& config() const { return config_; }
  std::shared_ptr<kube::DirectClient> client() { return client_; }

  void CreateNamespace(const std::string& name) {
    auto r = sim_->Create(kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Creates through the API (counted, faults apply).
  kube::Object Create(kube::Object obj) {
    kube::Error err = client_->Create(kube::Context(), obj);
    EXPECT_FALSE(err) << err.message();
    return obj;
  }

  // The server waits for its clients' idle keep-alive connections when it
  // stops; these close the client's first.
  void CloseIdleConnections() { testing::CloseIdleConnections(*client_); }
  void Stop() {
    CloseIdleConnections();
    sim_->Stop();
  }
  kube::Error Restart() {
    CloseIdleConnections();
    return sim_->Restart();
  }

  // Drops the client's connections before the server goes.
  void Reset() {
    client_.reset();
    sim_.reset();
  }

 private:
  std::unique_ptr<kubesim::Simulator> sim_;
  kube::RestConfig config_;
  std::shared_ptr<kube::DirectClient> client_;
};

// Records informer notifications as lines: "add ns/name", "update ns/name
// rv1->rv2", "delete ns/name" (with " unknown" for a final state unknown).
class Recorder : public ResourceEventHandler {
 public:
  void OnAdd(const kube::Object& obj, bool initial) override {
    Push("add " + kube::ObjectKey(obj) + (initial ? " initial" : ""), obj);
  }
  void OnUpdate(const kube::Object& old_obj, const kube::Object& new_obj) override {
    Push("update " + kube::ObjectKey(new_obj) + " " + old_obj.GetResourceVersion() + "->" +
             new_obj.GetResourceVersion(),
         new_obj);
  }
  void OnDelete(const kube::Object& obj, bool unknown) override {
    Push("delete " + kube::ObjectKey(obj) + (unknown ? " unknown" : ""), obj);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<kube::Object> Objects() const {
    std::lock_guard<std::mutex> lock(mu_);
    return objects_;
  }
  bool Has(const std::string& line) const {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool WaitFor(const std::string& line) const {
    return Eventually([&] { return Has(line); });
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

 private:
  void Push(std::string line, const kube::Object& obj) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
    objects_.push_back(obj);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<kube::Object> objects_;
};

}  // namespace ctrl::testing
