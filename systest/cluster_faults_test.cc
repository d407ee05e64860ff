// Faults of the control plane under a running operator: the API server
// killed between reconciles and in the middle of an installation, its watch
// history compacted away, etcd stopped, the controller manager stopped while
// Gatekeeper's namespace terminates, the API server's port silently dropped,
// the operator's cluster-wide rights taken away for a while, and Gatekeeper's
// controller-manager pods deleted.
//
// After each fault the installation converges to what the policies ask for
// (or is removed entirely), and nothing the platform owns has changed: the
// OpaPolicy, DetachConfig and Extension objects and the ConfigMaps
// "kvt-feature-flags", "policy-warden-dependent-images" and "policy-settings"
// (that one outside the operator's own entry of its status) read back byte
// for byte as they were before the fault, bar the test's own writes. On the
// real control plane the operator's request rate during each fault, from the
// API server's audit log, stays at or below its peak rate of the first
// installation.
//
// ControlPlaneFaultTest's scenarios run on kubesim and on the real control
// plane; RealControlPlaneFaultTest's only on the latter, whose components the
// launcher controls through PW_REAL_CLUSTER_CTL.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kube/config/kubeconfig.h"
#include "kube/core/yaml.h"
#include "kube/rest/rest_client.h"
#include "systest/cluster_fixture.h"
#include "systest/service_account.h"
#include "tools/kubesim/kubeconfig.h"

namespace systest {
namespace {

constexpr const char* kPlatformNamespace = "halden-system-zarn";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The time `t` as the audit log writes it: "2026-01-02T03:04:05.123456Z".
std::string AuditTime(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros % 1000000));
  return text;
}

// Microseconds since the epoch of an audit timestamp; -1 when it is not one.
int64_t AuditMicros(const std::string& text) {
  std::tm utc{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &micros) != 7) {
    return -1;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&utc)) * 1000000 + micros;
}

// The operator's requests in a stretch of the API server's audit log, and
// their busiest second.
struct RequestRate {
  int64_t peak = 0;           // the most requests received within any one second
  std::string from;           // when that second began, as the log writes it; "" without requests
  std::map<std::string, int64_t> peak_requests;  // that second's requests by "<verb> <resource>"
  int64_t total = 0;          // requests in the whole stretch
  int64_t server_errors = 0;  // of those, answered 5xx
  int64_t created = 0;        // creates received before `created_before` and answered 201 Created
};

// The operator's requests (user agent "policy-warden/...") among the audit
// log's lines from byte `from` up to byte `to`, each counted once (a request's
// stages share its auditID) at its requestReceivedTimestamp; the peak is
// taken over every one-second window, wherever it starts. A line the killed
// server left incomplete is passed over.
RequestRate OperatorRequestRate(const std::string& path, std::uintmax_t from, std::uintmax_t to,
                                const std::string& created_before = "~") {
  RequestRate rate;
  std::ifstream in(path);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<std::pair<int64_t, std::string>> received;  // time, "<verb> <resource>"
  std::set<std::string> seen;
  std::string line;
  std::uintmax_t at = from;
  while (at < to && std::getline(in, line)) {
    at += line.size() + 1;
    kube::Json event = kube::Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) continue;
    if (event.value("userAgent", "").rfind("policy-warden/", 0) != 0) continue;
    if (!seen.insert(event.value("auditID", "")).second) continue;
    const std::string when = event.value("requestReceivedTimestamp", "");
    const kube::Json& ref = event.value("objectRef", kube::Json::object());
    received.emplace_back(AuditMicros(when), event.value("verb", "") + " " + ref.value("resource", ""));
    ++rate.total;
    const int code = event.value("responseStatus", kube::Json::object()).value("code", 0);
    if (code >= 500) ++rate.server_errors;
    if (event.value("verb", "") == "create" && code == 201 && when < created_before) ++rate.created;
  }
  std::sort(received.begin(), received.end());
  size_t first = 0;
  size_t best = 0;
  for (size_t last = 0; last < received.size(); ++last) {
    while (received[last].first - received[first].first >= 1000000) ++first;
    if (static_cast<int64_t>(last - first + 1) > rate.peak) {
      rate.peak = static_cast<int64_t>(last - first + 1);
      best = first;
    }
  }
  if (rate.peak > 0) {
    rate.from = AuditTime(std::chrono::system_clock::time_point(std::chrono::microseconds(received[best].first)));
    for (size_t i = best; i < best + static_cast<size_t>(rate.peak); ++i) ++rate.peak_requests[received[i].second];
  }
  return rate;
}

class ControlPlaneFaultTest : public ClusterTest {
 protected:
  // A short watch history, so that a burst of writes pushes the operator's
  // resume points out of it.
  kubesim::Options KubesimOptions() override {
    kubesim::Options o = ClusterOptions();
    o.event_window = 20;
    return o;
  }

  // Kills the API server and starts it again on the same address with the
  // same storage.
  void RestartAPIServer() {
    if (real()) {
      ASSERT_TRUE(Ctl("restart kube-apiserver --kill"));
    } else {
      ASSERT_FALSE(cluster->sim().Restart());
    }
  }

  // Leaves every open watch with a resume point the server no longer has.
  void ExpireWatchHistory() {
    if (real()) {
      ASSERT_TRUE(Ctl("compact --restart-apiserver"));
      return;
    }
    // No watch reopens before the history has moved on.
    cluster->sim().control().FailNext({"watch", "", "", ""}, 1000000, 503);
    cluster->sim().CloseAllWatches();
    for (int i = 0; i < 30; ++i) cluster->ApplyConfigMap("churn", {{"round", std::to_string(i)}});
    cluster->sim().control().ClearFaults();
  }

  // The operator's list requests in `requests`.
  static int64_t Lists(const std::map<std::string, int64_t>& requests) {
    int64_t n = 0;
    for (const auto& [request, count] : requests) {
      if (request.rfind("list ", 0) == 0) n += count;
    }
    return n;
  }

  // ---- What the platform owns.

  // The platform's ConfigMaps as a running platform has them: feature flags,
  // the dependent images (naming the manifest's own image) and the settings
  // with another consumer's status entry.
  void SetUpPlatformConfigMaps() {
    cluster->ApplyConfigMap("kvt-feature-flags", {{"unrelated", "kept"}});
    cluster->ApplyConfigMap("policy-warden-dependent-images",
                            {{"dependent-images.yaml", "gatekeeper: openpolicyagent/gatekeeper:v3.19.1\n"}});
    const kube::Json other = {{"other-consumer",
                               {{"Conditions", nullptr}, {"Message", ""}, {"ObservedGeneration", 3}, {"Phase", "Applied"}}}};
    cluster->ApplyConfigMap("policy-settings", {{"setting", "{}"}, {"generation", "1"}, {"status", other.dump()}});
  }

  // The platform's objects as text, by "<kind> <namespace>/<name>". The
  // ConfigMap "policy-settings" is taken without what the operator may
  // write in it: its entry of the status document, and the metadata that
  // write moves (resourceVersion, managedFields).
  std::map<std::string, std::string> PlatformObjects() {
    std::map<std::string, std::string> objects;
    for (const auto& [kind, gvr, ns] : {std::tuple{"OpaPolicy", kOpaPolicies, ""},
                                        std::tuple{"DetachConfig", kDetachConfigs, ""},
                                        std::tuple{"Extension", kExtensions, kPlatformNamespace}}) {
      auto list = cluster->api().List(gvr, ns);
      EXPECT_TRUE(list.ok()) << kind << ": " << list.error().message();
      if (!list.ok()) continue;
      for (const kube::Json& item : *list) {
        // Each read on its own, so that the text is a single object's GET
        // (list items may be written differently).
        const std::string name = item["metadata"].value("name", "");
        auto one = cluster->api().Get(gvr, ns, name);
        EXPECT_TRUE(one.ok()) << kind << " " << name << ": " << one.error().message();
        if (one.ok()) objects[std::string(kind) + " " + ns + "/" + name] = one->dump();
      }
    }
    for (const char* name : {"kvt-feature-flags", "policy-warden-dependent-images", "policy-settings"}) {
      auto cm = cluster->api().Get(kConfigMaps, kPlatformNamespace, name);
      if (!cm.ok()) {
        EXPECT_TRUE(kube::IsNotFound(cm.error())) << name << ": " << cm.error().message();
        continue;
      }
      objects[std::string("ConfigMap ") + kPlatformNamespace + "/" + name] = PlatformView(*cm);
    }
    return objects;
  }

  // `cm` without what the operator is allowed to change in it.
  static std::string PlatformView(kube::Json cm) {
    if (cm["metadata"].value("name", "") != "policy-settings") return cm.dump();
    cm["metadata"].erase("resourceVersion");
    cm["metadata"].erase("managedFields");
    if (cm.contains("data") && cm["data"].contains("status")) {
      kube::Json status = kube::Json::parse(cm["data"].value("status", ""), nullptr, false);
      if (status.is_object()) {
        status.erase("policy-warden");
        cm["data"]["status"] = status.dump();
      }
    }
    return cm.dump();
  }

  // Takes the snapshot ExpectPlatformUnchanged compares with.
  void SnapshotPlatform() { platform_ = PlatformObjects(); }

  // Fails for every platform object that differs from the snapshot (the
  // test's own policy writes since then included in it).
  void ExpectPlatformUnchanged(const std::string& fault) {
    const std::map<std::string, std::string> now = PlatformObjects();
    for (const auto& [key, text] : platform_) {
      auto it = now.find(key);
      if (it == now.end()) {
        ADD_FAILURE() << fault << ": " << key << " is gone";
        continue;
      }
      EXPECT_EQ(it->second, text) << fault << ": " << key << " changed";
    }
    for (const auto& [key, text] : now) {
      EXPECT_TRUE(platform_.count(key) > 0) << fault << ": " << key << " appeared: " << text;
    }
  }

  // Creates or replaces the OpaPolicy `name`, and records the server's
  // answer as the platform's state to compare with.
  void WritePolicy(const std::string& name, const std::string& policy) {
    kube::Json obj = {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                      {"kind", "OpaPolicy"},
                      {"metadata", {{"name", name}}},
                      {"spec", {{"policy", policy}}}};
    kube::Result<kube::Json> written = kube::Json();
    auto live = cluster->api().Get(kOpaPolicies, "", name);
    if (live.ok()) {
      obj["metadata"]["resourceVersion"] = (*live)["metadata"]["resourceVersion"];
      written = cluster->api().Update(kOpaPolicies, obj);
    } else {
      written = cluster->api().Create(kOpaPolicies, obj);
    }
    ASSERT_TRUE(written.ok()) << name << ": " << written.error().message();
    platform_["OpaPolicy /" + name] = written->dump();
  }

  // Deletes the OpaPolicy `name` and takes it out of the recorded state.
  void RemovePolicy(const std::string& name) {
    kube::Error err = cluster->api().Delete(kOpaPolicies, "", name);
    ASSERT_FALSE(err) << name << ": " << err.message();
    platform_.erase("OpaPolicy /" + name);
  }

  // ---- Convergence and the request rate.

  // Waits until the last policy's removal has taken every Gatekeeper object,
  // the namespace last.
  void ExpectRemoved(std::chrono::seconds timeout = std::chrono::seconds(180)) {
    bool removed = Eventually(
        [&] {
          auto ns = Get(kNamespaces, "", "gatekeeper-system");
          return !ns.ok() && kube::IsNotFound(ns.error()) && cluster->ExistingGatekeeperObjects() == 0;
        },
        timeout);
    EXPECT_TRUE(removed) << cluster->ExistingGatekeeperObjects() << " Gatekeeper objects left";
  }

  // The audit log's size now: where a stretch of requests starts or ends.
  std::uintmax_t AuditMark() {
    if (!real()) return 0;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(AuditLog(), ec);
    EXPECT_FALSE(ec) << AuditLog() << ": " << ec.message();
    return ec ? 0 : size;
  }

  static std::string AuditLog() {
    const char* path = std::getenv("PW_REAL_CLUSTER_AUDIT_LOG");
    return path == nullptr ? "" : path;
  }

  // The operator's requests in the audit log from `mark` on, each once
  // (an event per audit ID).
  static std::vector<kube::Json> OperatorAuditEvents(std::uintmax_t mark) {
    std::vector<kube::Json> events;
    std::ifstream in(AuditLog());
    in.seekg(static_cast<std::streamoff>(mark));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
      kube::Json e = kube::Json::parse(line, nullptr, false);
      if (e.is_discarded() || e.value("userAgent", "").rfind("policy-warden/", 0) != 0) continue;
      if (seen.insert(e.value("auditID", "")).second) events.push_back(std::move(e));
    }
    return events;
  }

  // Starts the operator (through `start`, the plain one when null), applies
  // the policies of `targets` and waits until the installation has converged
  // and settled; on the real control plane records its peak request rate.
  void InstallFirst(const std::map<std::string, std::string>& policies, const std::set<Target>& targets,
                    const std::function<void()>& start = nullptr) {
    const std::uintmax_t mark = AuditMark();
    const Clock::time_point began = Clock::now();
    if (start) {
      start();
    } else {
      StartOperator();
    }
    for (const auto& [name, policy] : policies) ASSERT_NO_FATAL_FAILURE(WritePolicy(name, policy));
    ExpectConverged(targets, std::chrono::seconds(180));
    const double took = SecondsSince(began);
    ASSERT_TRUE(WaitSettled());
    if (real()) {
      install_ = OperatorRequestRate(AuditLog(), mark, AuditMark());
      std::cout << "first installation: converged in " << took << " s; peak " << install_.peak << " requests/s from "
                << install_.from << " " << ::testing::PrintToString(install_.peak_requests) << ", " << install_.total
                << " requests\n";
    }
  }

  // Reports the fault `name` whose requests lie in the audit log from
  // `mark` on: its peak rate against the first installation's (the former
  // must not be higher), and the time from the fault's end to convergence.
  void ReportFault(const std::string& name, std::uintmax_t mark, double converged_after) {
    std::cout << "fault \"" << name << "\": converged " << converged_after << " s after the fault ended";
    if (!real()) {
      std::cout << "\n";
      return;
    }
    const RequestRate rate = OperatorRequestRate(AuditLog(), mark, AuditMark());
    std::cout << "; peak " << rate.peak << " requests/s from " << rate.from << " (first installation: "
              << install_.peak << "), " << rate.total << " requests, " << rate.server_errors << " answered 5xx; busiest second "
              << ::testing::PrintToString(rate.peak_requests) << "\n";
    EXPECT_GT(install_.peak, 0) << "no first installation measured";
    EXPECT_LE(rate.peak, install_.peak) << name << ": the operator's requests peaked at " << rate.peak << "/s from "
                                        << rate.from << ", above the installation's " << install_.peak << ": "
                                        << ::testing::PrintToString(rate.peak_requests) << "; the installation's: "
                                        << ::testing::PrintToString(install_.peak_requests);
  }

  RequestRate install_;
  std::map<std::string, std::string> platform_;
};

TEST_P(ControlPlaneFaultTest, APIServerRestartAndCompactedHistoryLoseNothing) {
  StartOperator();
  cluster->ApplyPolicy("deployments", PlatformCluster::PolicyFor("apps", {"Deployment"}));
  ExpectConverged({{"apps", "deployments"}});
  ASSERT_TRUE(WaitSettled());

  // The server killed and started again under the running operator; a policy
  // created right after must be seen.
  ASSERT_NO_FATAL_FAILURE(RestartAPIServer());
  cluster->ApplyPolicy("pods", PlatformCluster::PolicyFor("", {"Pod"}));
  ExpectConverged({{"apps", "deployments"}, {"", "pods"}});
  EXPECT_TRUE(op->Running());
  ASSERT_TRUE(WaitSettled());

  // The history behind the operator's watches gone: they resume into 410
  // Gone and the informers list again; a policy deleted meanwhile is seen.
  cluster->MarkRequests();
  ASSERT_NO_FATAL_FAILURE(ExpireWatchHistory());
  cluster->DeletePolicy("deployments");
  ExpectConverged({{"", "pods"}});
  EXPECT_TRUE(Eventually([&] { return Lists(cluster->OperatorRequests()) > 0; }, 120s))
      << "no informer listed again: " << ::testing::PrintToString(cluster->OperatorRequests());
  std::cout << "requests after the history expired: " << ::testing::PrintToString(cluster->OperatorRequests())
            << "\n";
  EXPECT_TRUE(op->Running());
  StopOperator();
}

// The API server killed (SIGKILL) and started again: once while the operator
// is idle between reconciles, once in the middle of an installation's batch
// of writes, after the first Gatekeeper object exists and before the last.
TEST_P(ControlPlaneFaultTest, APIServerKilledBetweenReconcilesAndDuringAnInstallation) {
  SetUpPlatformConfigMaps();
  const std::string deployments = PlatformCluster::PolicyFor("apps", {"Deployment"});
  ASSERT_NO_FATAL_FAILURE(InstallFirst({{"deployments", deployments}}, {{"apps", "deployments"}}));

  // Between reconciles; a policy written once the server is back.
  SnapshotPlatform();
  std::uintmax_t mark = AuditMark();
  ASSERT_NO_FATAL_FAILURE(RestartAPIServer());
  Clock::time_point back = Clock::now();
  ASSERT_NO_FATAL_FAILURE(WritePolicy("pods", PlatformCluster::PolicyFor("", {"Pod"})));
  ExpectConverged({{"apps", "deployments"}, {"", "pods"}});
  ReportFault("kube-apiserver killed between reconciles", mark, SecondsSince(back));
  ExpectPlatformUnchanged("kube-apiserver killed between reconciles");
  ASSERT_TRUE(WaitSettled());

  // Everything removed, so that the next policy starts a whole installation.
  ASSERT_NO_FATAL_FAILURE(RemovePolicy("deployments"));
  ASSERT_NO_FATAL_FAILURE(RemovePolicy("pods"));
  ExpectRemoved();
  ASSERT_TRUE(WaitSettled());

  // In the middle of the installation's batch: killed as soon as its first
  // object, the namespace, exists. On kubesim each create is slowed down so
  // that the batch lasts long enough to be caught.
  SnapshotPlatform();
  mark = AuditMark();
  if (!real()) cluster->sim().control().Delay({"create", "", "", ""}, std::chrono::milliseconds(30));
  ASSERT_NO_FATAL_FAILURE(WritePolicy("deployments", deployments));
  ASSERT_TRUE(Eventually([&] { return Get(kNamespaces, "", "gatekeeper-system").ok(); }, 120s))
      << "no Gatekeeper object was created";
  size_t created = real() ? 0 : cluster->ExistingGatekeeperObjects();
  const std::string killed_at = AuditTime(std::chrono::system_clock::now());
  ASSERT_NO_FATAL_FAILURE(RestartAPIServer());
  back = Clock::now();
  if (real()) {
    // The creates the killed server received before the kill (the
    // operator's retries on the restarted one come later).
    created = static_cast<size_t>(OperatorRequestRate(AuditLog(), mark, AuditMark(), killed_at).created);
  } else {
    cluster->sim().control().ClearFaults();
  }
  const size_t desired = cluster->ExistingGatekeeperObjects() + cluster->MissingGatekeeperObjects().size();
  std::cout << "killed after " << created << " of " << desired << " Gatekeeper objects were created\n";
  EXPECT_LT(created, desired) << "the installation was complete before the kill";
  ExpectConverged({{"apps", "deployments"}});
  ReportFault("kube-apiserver killed during an installation", mark, SecondsSince(back));
  ExpectPlatformUnchanged("kube-apiserver killed during an installation");
  EXPECT_TRUE(op->Running());
  StopOperator();
}

// The API server's storage gone for a while: etcd stopped for 20 s (on
// kubesim every request answered 503 for 5 s and the watches closed), so
// the operator's requests time out or answer 5xx. A policy written just
// before the stop may or may not reach the installation before it; a
// policy deleted once etcd is back must.
//
// On the real control plane the controller manager is stopped across the
// outage: kwok cannot renew its nodes' leases meanwhile, so the node
// lifecycle controller could take the nodes for lost and mark Gatekeeper's
// pods not ready, which kwok (unlike a kubelet) never reverts.
TEST_P(ControlPlaneFaultTest, StorageStoppedThenAPolicyChangeConverges) {
  SetUpPlatformConfigMaps();
  ASSERT_NO_FATAL_FAILURE(InstallFirst({{"deployments", PlatformCluster::PolicyFor("apps", {"Deployment"})}},
                                       {{"apps", "deployments"}}));

  SnapshotPlatform();
  const std::uintmax_t mark = AuditMark();
  ASSERT_NO_FATAL_FAILURE(WritePolicy("pods", PlatformCluster::PolicyFor("", {"Pod"})));
  const int errors_before = op->Count("Reconciler error");
  if (real()) {
    ASSERT_TRUE(Ctl("stop kube-controller-manager"));
    ASSERT_TRUE(Ctl("stop etcd"));
    std::this_thread::sleep_for(20s);
    ASSERT_TRUE(Ctl("start etcd"));
    ASSERT_TRUE(Ctl("start kube-controller-manager"));
  } else {
    cluster->sim().control().FailNext({"", "", "", ""}, 1000000, 503);
    cluster->sim().CloseAllWatches();
    std::this_thread::sleep_for(5s);
    cluster->sim().control().ClearFaults();
  }
  const Clock::time_point back = Clock::now();
  // The test's own writes may meet the server still catching up.
  kube::Error removed;
  ASSERT_TRUE(Eventually(
      [&] {
        removed = cluster->api().Delete(kOpaPolicies, "", "deployments");
        return !removed || kube::IsNotFound(removed);
      },
      60s))
      << removed.message();
  platform_.erase("OpaPolicy /deployments");
  ExpectConverged({{"", "pods"}}, 180s);
  ReportFault(real() ? "etcd stopped for 20 s" : "every request answered 503 for 5 s", mark, SecondsSince(back));
  std::cout << "reconciles that failed meanwhile: " << op->Count("Reconciler error") - errors_before << "\n";
  ExpectPlatformUnchanged("storage stopped");
  EXPECT_TRUE(op->Running());
  StopOperator();
}

INSTANTIATE_TEST_SUITE_P(Kubesim, ControlPlaneFaultTest, ::testing::Values(ClusterKind::kKubesim), KindName);
INSTANTIATE_TEST_SUITE_P(Real, ControlPlaneFaultTest, ::testing::Values(ClusterKind::kReal), KindName);

// The faults only the real control plane has: its controller manager, its
// network and its authorizer.
class RealControlPlaneFaultTest : public ControlPlaneFaultTest {
 protected:
  // The records of the operator's log written since `from` (a count of
  // records) with `text` in some string field (the API server's message sits
  // in "error"), as lines.
  std::vector<std::string> LogLines(size_t from, const std::string& text) {
    std::vector<std::string> lines;
    std::vector<kube::Json> records = op->Records();
    for (size_t i = from; i < records.size(); ++i) {
      for (const auto& [key, value] : records[i].items()) {
        if (value.is_string() && value.get<std::string>().find(text) != std::string::npos) {
          lines.push_back(records[i].dump().substr(0, 600));
          break;
        }
      }
    }
    return lines;
  }

  // ---- The operator as its service account (deploy/operator's rights).

  // The service account, roles and bindings of deploy/operator, as the
  // files have them; then a kubeconfig with a token the TokenRequest API
  // issues for the account.
  void SetUpServiceAccount() {
    for (const char* file : {"service-account.yaml", "rbac.yaml"}) {
      std::ifstream in(std::string(PW_SOURCE_DIR) + "/deploy/operator/" + file);
      std::stringstream text;
      text << in.rdbuf();
      auto docs = kube::DecodeYAMLDocuments(text.str());
      ASSERT_TRUE(docs.ok()) << file << ": " << docs.error().message();
      for (const kube::Json& doc : *docs) {
        const std::string kind = doc.value("kind", "");
        ASSERT_TRUE(kRBACResources.count(kind) > 0) << file << ": unexpected kind " << kind;
        if (kind == "ClusterRoleBinding") binding_ = doc;
        auto created = cluster->api().Create(kRBACResources.at(kind), doc);
        ASSERT_TRUE(created.ok()) << kind << ": " << created.error().message();
      }
    }
    ASSERT_TRUE(binding_.is_object()) << "rbac.yaml has no ClusterRoleBinding";

    kube::Result<AdminServer> admin = OpenAdminServer(std::getenv("KUBECONFIG"));
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = admin->client;
    sa_kubeconfig_ = cluster->dir() + "/service-account.kubeconfig";
    kube::Error written = WriteOperatorKubeconfig(*admin, sa_kubeconfig_);
    ASSERT_FALSE(written) << written.message();
  }

  void StartOperatorAsServiceAccount() {
    std::string home = cluster->dir() + "/home";
    std::filesystem::create_directories(home);
    op = std::make_unique<OperatorProcess>(
        PW_POLICY_WARDEN_BINARY, std::vector<std::string>{"--kubeconfig", sa_kubeconfig_, "--log-level", "debug"},
        home);
  }

  // Whether the authorizer now lets the operator's service account `verb`
  // the cluster-scoped `resource` of `group`; a SubjectAccessReview.
  bool OperatorMay(const std::string& verb, const std::string& group, const std::string& resource) {
    kube::RestRequest req;
    req.method = "POST";
    req.path = "/apis/authorization.k8s.io/v1/subjectaccessreviews";
    req.body = kube::Json{{"apiVersion", "authorization.k8s.io/v1"},
                          {"kind", "SubjectAccessReview"},
                          {"spec",
                           {{"user", kOperatorUser},
                            {"groups", {"system:serviceaccounts", "system:serviceaccounts:halden-system-zarn",
                                        "system:authenticated"}},
                            {"resourceAttributes", {{"verb", verb}, {"group", group}, {"resource", resource}}}}}}
                   .dump();
    req.info.resource = {"authorization.k8s.io", "subjectaccessreviews"};
    auto answer = admin_->DoJSON(req);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() && (*answer)["status"].value("allowed", false);
  }

  static constexpr const char* kOperatorUser = "system:serviceaccount:halden-system-zarn:policy-warden";
  inline static const std::map<std::string, kube::GroupVersionResource> kRBACResources = {
      {"ServiceAccount", {"", "v1", "serviceaccounts"}},
      {"ClusterRole", {"rbac.authorization.k8s.io", "v1", "clusterroles"}},
      {"ClusterRoleBinding", {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}},
      {"Role", {"rbac.authorization.k8s.io", "v1", "roles"}},
      {"RoleBinding", {"rbac.authorization.k8s.io", "v1", "rolebindings"}},
  };

  // "<status>: <message>" of the condition "Gatekeeper Readiness" in the
  // operator's ExtensionIntegration; "" without it.
  std::string GatekeeperReadiness() {
    auto ei = Get(kExtensionIntegrations, kPlatformNamespace, "policy-warden");
    if (!ei.ok() || !(*ei).contains("status") || !(*ei)["status"].is_object()) return "";
    for (const kube::Json& c : (*ei)["status"].value("applicationConditions", kube::Json::array())) {
      if (c.value("type", "") == "Gatekeeper Readiness") return c.value("status", "") + ": " + c.value("message", "");
    }
    return "";
  }

  std::shared_ptr<kube::RestClient> admin_;
  std::string sa_kubeconfig_;
  kube::Json binding_;  // the deployed ClusterRoleBinding
};

// The controller manager stopped while the last policy's removal runs:
// without the namespace controller Gatekeeper's namespace stays Terminating
// with its content; once the controller manager is back everything goes.
TEST_P(RealControlPlaneFaultTest, ControllerManagerStoppedDuringRemoval) {
  SetUpPlatformConfigMaps();
  ASSERT_NO_FATAL_FAILURE(InstallFirst({{"deployments", PlatformCluster::PolicyFor("apps", {"Deployment"})}},
                                       {{"apps", "deployments"}}));

  SnapshotPlatform();
  const std::uintmax_t mark = AuditMark();
  // Stopped before the removal starts, so that the namespace controller
  // cannot finish the namespace first, however quickly the operator gets to
  // it.
  ASSERT_TRUE(Ctl("stop kube-controller-manager --grace 5s"));
  ASSERT_NO_FATAL_FAILURE(RemovePolicy("deployments"));
  bool gone = false;
  const bool terminating = Eventually(
      [&] {
        auto ns = Get(kNamespaces, "", "gatekeeper-system");
        gone = !ns.ok() && kube::IsNotFound(ns.error());
        return ns.ok() && (*ns)["metadata"].contains("deletionTimestamp");
      },
      60s);
  ASSERT_TRUE(terminating) << (gone ? "the namespace was removed without the namespace controller"
                                    : "the operator did not delete the namespace");
  // It stays so, with the operator running, for as long as the controller
  // manager is stopped (15 s here).
  const Clock::time_point until = Clock::now() + 15s;
  while (Clock::now() < until) {
    auto ns = Get(kNamespaces, "", "gatekeeper-system");
    ASSERT_TRUE(ns.ok() && (*ns)["metadata"].contains("deletionTimestamp") &&
                (*ns)["status"].value("phase", "") == "Terminating")
        << (ns.ok() ? ns->dump() : ns.error().message());
    std::this_thread::sleep_for(500ms);
  }
  std::cout << "while the namespace terminated, cluster-scoped Gatekeeper objects left: "
            << ::testing::PrintToString(ClusterScopedGatekeeperObjects()) << "\n";
  ASSERT_TRUE(Ctl("start kube-controller-manager"));
  const Clock::time_point back = Clock::now();
  ExpectRemoved(240s);
  ReportFault("kube-controller-manager stopped during a removal", mark, SecondsSince(back));
  EXPECT_TRUE(Eventually([&] { return cluster->SettingsStatus().empty(); }, 60s)) << cluster->SettingsStatus().dump();
  ExpectPlatformUnchanged("kube-controller-manager stopped during a removal");
  EXPECT_TRUE(op->Running());
  StopOperator();
}

// The API server's port silent for 60 s, for every client (the test's own
// requests included): connections stay established and carry nothing, new
// ones hang in SYN. A policy written right before the drop leaves the
// operator's reconcile, or the event that starts it, in flight; a policy
// deleted right after the restore must be in force within 60 s of it.
//
// The controller manager is stopped across the drop: kwok cannot renew its
// nodes' leases while the port is silent, so the node lifecycle controller
// would take the nodes for lost and mark Gatekeeper's pods not ready, which
// kwok (unlike a kubelet) never reverts.
TEST_P(RealControlPlaneFaultTest, SilentConnectionRecoversWithinAMinute) {
  SetUpPlatformConfigMaps();
  ASSERT_NO_FATAL_FAILURE(InstallFirst({{"deployments", PlatformCluster::PolicyFor("apps", {"Deployment"})}},
                                       {{"apps", "deployments"}}));

  SnapshotPlatform();
  const std::uintmax_t mark = AuditMark();
  ASSERT_TRUE(Ctl("stop kube-controller-manager"));
  const size_t records = op->Records().size();
  ASSERT_NO_FATAL_FAILURE(WritePolicy("pods", PlatformCluster::PolicyFor("", {"Pod"})));
  ASSERT_TRUE(Ctl("drop-traffic"));
  std::this_thread::sleep_for(60s);
  ASSERT_TRUE(Ctl("restore-traffic"));
  const Clock::time_point back = Clock::now();
  const std::string restored_at = AuditTime(std::chrono::system_clock::now());
  ASSERT_TRUE(Ctl("start kube-controller-manager"));

  ASSERT_NO_FATAL_FAILURE(RemovePolicy("deployments"));
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(60s - (Clock::now() - back));
  ExpectConverged({{"", "pods"}}, left);
  const double took = SecondsSince(back);
  EXPECT_LE(took, 60.0);
  ReportFault("the API server's port silent for 60 s", mark, took);

  // How the operator came through: its failed requests and watches, and
  // the watches it opened again after the restore.
  for (const std::string& line : LogLines(records, "timed out")) std::cout << "  " << line << "\n";
  for (const std::string& line : LogLines(records, "watch failed")) std::cout << "  " << line << "\n";
  int64_t rewatched = 0;
  for (const kube::Json& e : OperatorAuditEvents(mark)) {
    if (e.value("verb", "") == "watch" && e.value("requestReceivedTimestamp", "") >= restored_at) ++rewatched;
  }
  std::cout << "watches opened after the restore: " << rewatched << "\n";
  ExpectPlatformUnchanged("the API server's port silent for 60 s");
  EXPECT_TRUE(op->Running());
  StopOperator();
}

// The operator's cluster-wide rights taken away for 30 s: it runs as its
// service account with deploy/operator's roles, and its ClusterRoleBinding
// is deleted and created again. A policy written meanwhile asks for
// cluster-scoped writes; the operator's log names what was refused, and
// once the binding is back the same process converges.
TEST_P(RealControlPlaneFaultTest, ClusterWideRightsTakenAwayForAWhile) {
  SetUpPlatformConfigMaps();
  ASSERT_NO_FATAL_FAILURE(SetUpServiceAccount());
  ASSERT_NO_FATAL_FAILURE(InstallFirst({{"deployments", PlatformCluster::PolicyFor("apps", {"Deployment"})}},
                                       {{"apps", "deployments"}}, [&] { StartOperatorAsServiceAccount(); }));

  SnapshotPlatform();
  const std::uintmax_t mark = AuditMark();
  const size_t records = op->Records().size();
  const kube::GroupVersionResource bindings = kRBACResources.at("ClusterRoleBinding");
  ASSERT_FALSE(cluster->api().Delete(bindings, "", "policy-warden"));
  const Clock::time_point taken = Clock::now();
  ASSERT_TRUE(Eventually(
      [&] { return !OperatorMay("update", "admissionregistration.k8s.io", "validatingwebhookconfigurations"); }, 30s))
      << "the authorizer still allows the operator";
  ASSERT_NO_FATAL_FAILURE(WritePolicy("pods", PlatformCluster::PolicyFor("", {"Pod"})));
  const std::string refused = std::string("is forbidden: User \"") + kOperatorUser + "\" cannot ";
  EXPECT_TRUE(Eventually([&] { return !LogLines(records, refused).empty(); }, 30s))
      << "no refusal in the operator's log";
  std::this_thread::sleep_until(taken + 30s);
  auto restored = cluster->api().Create(bindings, binding_);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  const Clock::time_point back = Clock::now();

  ExpectConverged({{"apps", "deployments"}, {"", "pods"}});
  ReportFault("the operator's ClusterRoleBinding gone for 30 s", mark, SecondsSince(back));
  // Each refusal once, with how often the operator met it.
  std::map<std::string, int> refusals;
  for (const kube::Json& r : op->Records()) {
    const std::string error = r.value("error", "");
    if (r.value("msg", "") == "Reconciler error" && error.find(refused) != std::string::npos) ++refusals[error];
  }
  EXPECT_FALSE(refusals.empty()) << "no reconcile failed with a refusal";
  for (const auto& [error, n] : refusals) std::cout << "refused " << n << " time(s): " << error << "\n";
  ExpectPlatformUnchanged("the operator's ClusterRoleBinding gone for 30 s");
  EXPECT_TRUE(op->Running()) << "the operator ended:\n" << op->Errors().substr(0, 4000);
  StopOperator();
}

// Gatekeeper's controller-manager pods deleted: their replacements cannot
// be scheduled for a while (the scheduler is stopped), so the deployment is
// not available. Gatekeeper's readiness goes false in the platform's status;
// the operator waits for Gatekeeper and leaves the validating webhook
// configuration as it was (no write to it, none deleted: the exempt
// namespaces are labelled already); and once the new pods are Ready (their
// readiness probe answers) everything converges with the certificate
// Gatekeeper keeps in its Secret unchanged.
TEST_P(RealControlPlaneFaultTest, GatekeeperControllerManagerPodsDeleted) {
  SetUpPlatformConfigMaps();
  ASSERT_NO_FATAL_FAILURE(InstallFirst({{"deployments", PlatformCluster::PolicyFor("apps", {"Deployment"})}},
                                       {{"apps", "deployments"}}));
  auto webhook_before = Get(kVWCs, "", "gatekeeper-validating-webhook-configuration");
  ASSERT_TRUE(webhook_before.ok()) << webhook_before.error().message();

  SnapshotPlatform();
  const std::uintmax_t mark = AuditMark();
  const std::string deleted_at = AuditTime(std::chrono::system_clock::now());
  const int waits_before = op->Count("waiting for healthy gatekeeper...");
  std::vector<std::string> deleted;
  ASSERT_NO_FATAL_FAILURE(DeleteGatekeeperWebhookPods(deleted));

  std::string readiness;
  EXPECT_TRUE(Eventually(
      [&] {
        readiness = GatekeeperReadiness();
        return readiness == "False: gatekeeper deployment is not ready" && cluster->Condition("Ready") == "False";
      },
      60s))
      << "Gatekeeper Readiness: " << readiness << ", Ready: " << cluster->Condition("Ready");
  EXPECT_TRUE(Eventually([&] { return op->Count("waiting for healthy gatekeeper...") > waits_before; }, 60s));
  // The old pods are gone: the pod runner stopped their processes and
  // finished their deletion, as a kubelet does.
  EXPECT_TRUE(Eventually([&] { return PodsGone(deleted); }, 90s)) << "a deleted pod is still there";
  auto webhook_unready = Get(kVWCs, "", "gatekeeper-validating-webhook-configuration");
  ASSERT_TRUE(webhook_unready.ok()) << "the webhook configuration went while Gatekeeper was not ready: "
                                    << webhook_unready.error().message();
  EXPECT_EQ((*webhook_unready)["metadata"].value("resourceVersion", ""),
            (*webhook_before)["metadata"].value("resourceVersion", ""))
      << "the webhook configuration was written while Gatekeeper was not ready";

  ASSERT_TRUE(Ctl("start kube-scheduler"));
  const Clock::time_point back = Clock::now();
  const std::string restarted_at = AuditTime(std::chrono::system_clock::now());
  ExpectConverged({{"apps", "deployments"}}, 180s);
  EXPECT_TRUE(Eventually([&] { return GatekeeperReadiness() == "True: gatekeeper is ready"; }, 60s))
      << GatekeeperReadiness();
  ReportFault("Gatekeeper's controller-manager pods deleted", mark, SecondsSince(back));

  // While Gatekeeper was not ready the operator wrote nothing to the
  // webhook configuration; afterwards it has the same rules, and the same
  // CA: the new pods kept the certificate in Gatekeeper's Secret.
  int64_t webhook_writes = 0;
  for (const kube::Json& e : OperatorAuditEvents(mark)) {
    const std::string when = e.value("requestReceivedTimestamp", "");
    const std::string verb = e.value("verb", "");
    if (when < deleted_at || when >= restarted_at) continue;
    if (e.value("objectRef", kube::Json::object()).value("resource", "") == "validatingwebhookconfigurations" &&
        verb != "get" && verb != "list" && verb != "watch") {
      ++webhook_writes;
    }
  }
  EXPECT_EQ(webhook_writes, 0) << "the operator wrote the webhook configuration while Gatekeeper was not ready";
  auto webhook_after = Get(kVWCs, "", "gatekeeper-validating-webhook-configuration");
  ASSERT_TRUE(webhook_after.ok()) << webhook_after.error().message();
  for (const kube::Json& before : (*webhook_before)["webhooks"]) {
    const std::string name = before.value("name", "");
    bool found = false;
    for (const kube::Json& after : (*webhook_after)["webhooks"]) {
      if (after.value("name", "") != name) continue;
      found = true;
      EXPECT_EQ(after["clientConfig"].value("caBundle", ""), before["clientConfig"].value("caBundle", ""))
          << name << ": the CA changed";
      EXPECT_EQ(after.value("rules", kube::Json::array()), before.value("rules", kube::Json::array())) << name;
    }
    EXPECT_TRUE(found) << name << " is gone from the webhook configuration";
  }
  ExpectPlatformUnchanged("Gatekeeper's controller-manager pods deleted");
  EXPECT_TRUE(op->Running());
  StopOperator();
}

INSTANTIATE_TEST_SUITE_P(Real, RealControlPlaneFaultTest, ::testing::Values(ClusterKind::kReal), KindName);

}  // namespace
}  // namespace systest
