// Test support for the controllers' tests: the operator's scheme, a logger
// whose records the test reads back, and a kubesim cluster with a direct
// client talking to it over HTTP. Test code only; one instance per test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/client/direct_client.h"
#include "kube/config/rest_config.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"
#include "kube/log/sink.h"
#include "tools/kubesim/simulator.h"

namespace warden::controllers::testsupport {

// The built-in kinds and apiextensions, as start-up registers them.
inline kube::Scheme TestScheme() {
  kube::Scheme scheme;
  EXPECT_TRUE(kube::AddBuiltinKindsToScheme(scheme).ok());
  EXPECT_TRUE(kube::AddAPIExtensionsToScheme(scheme).ok());
  return scheme;
}

// A logger at debug level writing into memory.
struct CapturedLog {
  std::shared_ptr<kube::log::CaptureSink> sink = std::make_shared<kube::log::CaptureSink>();
  kube::log::Logger log = kube::log::NewJSONLogger(kube::log::Level::kDebug, sink).WithName("test");

  // The records so far, without their "ts", "logger" and "stacktrace" keys.
  std::vector<kube::Json> Records() const {
    std::vector<kube::Json> out;
    for (const std::string& line : sink->Lines()) {
      kube::Json j = kube::Json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      j.erase("ts");
      j.erase("logger");
      j.erase("stacktrace");
      out.push_back(std::move(j));
    }
    return out;
  }
  // The "msg" of each record.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.value("msg", ""));
    return out;
  }
};

// A running kubesim and a direct client for it.
struct SimCluster {
  std::unique_ptr<kubesim::Simulator> sim;
  std::shared_ptr<kube::DirectClient> client;

  explicit SimCluster(kubesim::Options options) {
    sim = std::make_unique<kubesim::Simulator>(std::move(options));
    kube::Error err = sim->Start();
    EXPECT_TRUE(err.ok()) << err.message();
    kube::RestConfig config;
    config.host = sim->url();
    config.qps = 10000;
    config.burst = 10000;
    auto c = kube::DirectClient::New(config);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) client = *c;
  }
};

}  // namespace warden::controllers::testsupport
