// The fixture of the system tests: a platform cluster on kubesim with the
// Gatekeeper stand-in, and the built operator running against it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "systest/operator_process.h"
#include "systest/platform_cluster.h"

namespace systest {

class SystemTest : public ::testing::Test {
 protected:
  // A cluster whose Gatekeeper becomes ready half a second after its
  // deployment appears and whose namespaces terminate quickly.
  static kubesim::Options ClusterOptions() {
    kubesim::Options o;
    o.gatekeeper = true;
    o.gatekeeper_delay = std::chrono::milliseconds(500);
    o.namespace_termination = std::chrono::milliseconds(200);
    return o;
  }

  void SetUpCluster(kubesim::Options options = ClusterOptions()) {
    cluster = std::make_unique<PlatformCluster>(std::move(options));
  }

  // Starts policy-warden at debug level, so every reconcile leaves a record.
  void StartOperator() {
    std::string home = cluster->dir() + "/home";
    std::filesystem::create_directories(home);
    op = std::make_unique<OperatorProcess>(
        PW_POLICY_WARDEN_BINARY, std::vector<std::string>{"--kubeconfig", cluster->kubeconfig(), "--log-level", "debug"},
        home);
  }

  // Waits until the installation matches `targets`; fails with the last
  // difference seen otherwise.
  void ExpectConverged(const std::set<Target>& targets, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::string last;
    bool ok = Eventually(
        [&] {
          last = cluster->Unconverged(targets);
          return last.empty();
        },
        timeout);
    EXPECT_TRUE(ok) << "not converged: " << last;
  }

  int Reconciles() { return op->Count("reconcile called"); }

  // True while some request's latest reconcile failed: its retry is still
  // waiting out its back-off and will come.
  bool RetriesPending() {
    std::map<std::string, bool> failed;  // by request name
    for (const kube::Json& r : op->Records()) {
      const std::string msg = r.value("msg", "");
      if (msg == "reconcile called") {
        for (const auto& [key, request] : r.items()) {
          if (request.is_object() && request.contains("name")) failed[request.value("name", "")] = false;
        }
      } else if (msg == "Reconciler error") {
        failed[r.value("name", "")] = true;
      }
    }
    for (const auto& [name, f] : failed) {
      if (f) return true;
    }
    return false;
  }

  // Waits until the operator has gone `window` without a reconcile, no
  // retry is pending and every resource it watched is watched again (only
  // the operator watches in these tests); false if that does not happen
  // within `timeout` (a hot loop).
  bool WaitQuiet(std::chrono::seconds window = std::chrono::seconds(3),
                 std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return Eventually(
        [&] {
          int before = Reconciles();
          std::this_thread::sleep_for(window);
          // Every informer watching again: one still waiting out its
          // back-off would see the changes it missed (and cause reconciles)
          // when it comes back.
          return Reconciles() == before && !RetriesPending() &&
                 cluster->sim().control().UnwatchedResources().empty();
        },
        timeout);
  }

  // Keeps the operator's log of a failed test beside its kubeconfig (of
  // every test with PW_SYSTEST_KEEP_LOGS=1).
  void TearDown() override {
    const char* keep = std::getenv("PW_SYSTEST_KEEP_LOGS");
    if ((HasFailure() || (keep != nullptr && std::string(keep) == "1")) && op && cluster) {
      std::string log = cluster->dir() + "/operator.log";
      std::ofstream(log) << op->Stderr();
      std::cerr << "the operator's log: " << log << "\n";
    }
  }

  // Stops the operator with SIGTERM and expects a clean exit.
  void StopOperator() {
    ASSERT_TRUE(op->Running()) << "the operator ended early:\n" << op->Stderr().substr(0, 4000);
    op->Signal(SIGTERM);
    EXPECT_EQ(op->Wait(std::chrono::seconds(60)), 0) << op->Errors();
  }

  std::unique_ptr<PlatformCluster> cluster;
  std::unique_ptr<OperatorProcess> op;
};

}  // namespace systest
