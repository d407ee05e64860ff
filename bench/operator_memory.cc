// operator_memory: the resident memory of the built operator once its caches
// have synced, next to the size of what those caches hold.
//
// Starts kubesim in this process with the platform's definitions, the
// platform namespace and `--crds` large CustomResourceDefinitions (the
// Gatekeeper definitions of the embedded manifest, copied under other names
// and groups), runs `policy-warden --kubeconfig <file>` against it, waits
// until every controller it starts has logged "Starting workers" (its caches
// synced), lets the first reconcile pass, and reads VmRSS and VmHWM from
// /proc/<pid>/status. Prints them beside the total size of the definitions'
// JSON without metadata.managedFields, and the target: that total plus 15 MB.
//
//   operator_memory --binary build/warden/policy-warden [--crds 300] [--namespaces 0] [--policies 0]
//                   [--settle 3s] [--timeout 180s]
//
// Exit status: 0 when measured (whether or not the target is met), 1 on a
// failure, 2 for a bad command line.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cluster_objects.h"
#include "bench/support/operator_process.h"
#include "kube/core/format.h"
#include "kube/flags/flags.h"
#include "tools/kubesim/json_util.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/assets/manifests.h"

namespace {

using kube::Json;
using Clock = std::chrono::steady_clock;

// Binary megabytes. JSON sizes in bytes are divided by this and the kB figures from /proc by 1024,
// so both sides of the target comparison use the same unit.
constexpr double kMB = 1024.0 * 1024.0;
constexpr double kAllowanceMB = 15.0;

// The Gatekeeper definitions copied `count` times: copy i of definition d
// serves the group "<group of d>.copy<i>.example.com" under the name
// "<plural>.<that group>", everything else as the original.
kube::Error CreateLargeCRDs(kubesim::Simulator& sim, int count) {
  // Only the definitions are kept from the decoded manifest. They serve as templates, and an empty
  // set must be refused because the loop below takes an index modulo their number.
  auto manifests = warden::assets::DecodeManifests();
  if (!manifests.ok()) return manifests.error();
  std::vector<Json> crds;
  for (const kube::Object& obj : *manifests) {
    if (obj.GetKind() == "CustomResourceDefinition") crds.push_back(obj.json());
  }
  if (crds.empty()) return kube::Error::New("the manifest holds no CustomResourceDefinition");
  for (int i = 0; i < count; ++i) {
    // Copies cycle through the templates: with 4 templates, copy 6 starts from template 2. The
    // assignment makes a separate Json value, so the edits below leave the template unchanged for
    // its next turn.
    Json crd = crds[static_cast<size_t>(i) % crds.size()];
    std::string group = crd["spec"].value("group", "example.com") + ".copy" + std::to_string(i) + ".example.com";
    crd["spec"]["group"] = group;
    // Kubernetes requires a definition's name to be its plural, a dot and its group, so name and
    // group change together. The copy number in the group keeps two copies of one template from
    // colliding.
    crd["metadata"]["name"] = crd["spec"]["names"].value("plural", "things") + "." + group;
    auto created = sim.Create(bench::kCRDs, crd);
    if (!created.ok()) return kube::Errorf("creating copy %d: %w", i, created.error());
  }
  return kube::Error();
}

// Where the anonymous resident memory of `pid` lies: thread stacks (the 8 MB
// mappings threads get), and everything else (the allocator's heaps), in kB.
struct AnonymousMemory {
  // Sums of resident kB, not of mapped size: an 8 MB stack with two 4 kB pages touched adds 8
  // here.
  long stacks_kb = 0;
  // Counts the mappings taken for stacks, the main thread's [stack] included, even if nothing in
  // them is resident.
  int stacks = 0;
  long heap_kb = 0;
};

// smaps gives each mapping a header line followed by "Key: value" lines. The two flags carry the
// header's classification forward to the Rss line that belongs to it. If the file can't be opened,
// the loop doesn't run and all totals stay zero.
AnonymousMemory AnonymousBreakdown(pid_t pid) {
  AnonymousMemory out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  bool anonymous = false, stack = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long from = 0, to = 0;
    char perms[8] = {0};
    unsigned long offset = 0, inode = 0;
    char dev[16] = {0};
    char name[512] = {0};
    // sscanf returns 6 for a mapping without a name and 7 for one with a name, which the tests
    // below rely on. The widths in the format leave room for the terminating zero in each buffer.
    int fields = std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511s", &from, &to, perms, &offset, dev, &inode,
                             name);
    // A header begins with an address range, so its dash comes before its first space. Attribute
    // lines fail to parse as a range and fall through to the Rss test.
    if (fields >= 6 && line.find('-') < line.find(' ')) {
      anonymous = fields == 6 || std::string(name) == "[heap]" || std::string(name) == "[stack]";
      // An unnamed mapping is a stack only if it spans exactly 8 << 20 = 8,388,608 bytes. An
      // unnamed mapping of another size is added to the heap figure.
      stack = (fields == 6 && (to - from) == 8u << 20) || std::string(name) == "[stack]";
      if (stack) ++out.stacks;
      continue;
    }
    if (line.rfind("Rss:", 0) == 0 && anonymous) {
      // stol skips the padding and stops at the unit, so "Rss:     132 kB" gives 132.
      long kb = std::stol(line.substr(4));
      (stack ? out.stacks_kb : out.heap_kb) += kb;
    }
  }
  return out;
}

// Resident kB of each mapped file of `pid`, largest first.
std::vector<std::pair<long, std::string>> FileBreakdown(pid_t pid) {
  // Keyed by path because one library is usually mapped as several segments, whose resident sizes
  // have to be added up.
  std::map<std::string, long> by_file;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current;
  for (std::string line; std::getline(in, line);) {
    unsigned long from = 0, to = 0, offset = 0, inode = 0;
    char perms[8] = {0}, dev[16] = {0}, name[512] = {0};
    int fields = std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511s", &from, &to, perms, &offset, dev, &inode,
                             name);
    if (fields >= 6 && line.find('-') < line.find(' ')) {
      // Names such as [heap] and [vdso] have inode 0 and are left out. Clearing the name matters
      // too: otherwise the Rss of an unnamed mapping would be added to the file listed before it.
      current = (fields == 7 && inode != 0) ? name : "";
      continue;
    }
    if (!current.empty() && line.rfind("Rss:", 0) == 0) by_file[current] += std::stol(line.substr(4));
  }
  std::vector<std::pair<long, std::string>> out;
  // The size goes first in the pair so that the sort orders by it; sorting through reverse
  // iterators puts the largest at the front.
  for (auto& [file, kb] : by_file) out.emplace_back(kb, file);
  std::sort(out.rbegin(), out.rend());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  kube::flags::FlagSet flags(argc > 0 ? argv[0] : "operator_memory");
  std::string binary, env_list;
  int crds = 0, namespaces = 0, policies = 0;
  bool mappings = false;
  std::chrono::nanoseconds settle{}, timeout{};
  flags.String("binary", &binary, "", "`path` of the policy-warden executable");
  flags.Bool("mappings", &mappings, false, "also print the resident memory of each mapped file");
  flags.Int("crds", &crds, 300, "`number` of large CustomResourceDefinitions to add");
  flags.Int("namespaces", &namespaces, 0, "`number` of further namespaces (the operator caches all namespaces)");
  flags.Int("policies", &policies, 0, "`number` of OpaPolicy objects (cached too)");
  flags.Duration("settle", &settle, std::chrono::seconds(3),
                 "how long to wait after the last controller started its workers");
  flags.Duration("timeout", &timeout, std::chrono::seconds(180), "how long the caches may take to sync");
  flags.String("env", &env_list, "", "comma-separated `KEY=VALUE` entries added to the operator's environment");
  // With argc 0 the range is empty instead of starting beyond the end of argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags.ParseOrExit(args, std::cerr);
  if (binary.empty() || crds < 0 || namespaces < 0 || policies < 0) {
    std::cerr << "operator_memory: -binary is required and the counts must not be negative\n";
    return 2;
  }

  std::vector<std::string> env;
  // Splits at commas and drops empty entries: "A=1,,B=2" yields "A=1" and "B=2". A value therefore
  // can't contain a comma itself.
  for (size_t start = 0; start < env_list.size();) {
    size_t comma = env_list.find(',', start);
    if (comma == std::string::npos) comma = env_list.size();
    if (comma > start) env.push_back(env_list.substr(start, comma - start));
    start = comma + 1;
  }

  namespace fs = std::filesystem;
  // The build must define PW_SOURCE_DIR, and that source tree must still be there at run time,
  // since definitions are loaded from it.
  const fs::path source = PW_SOURCE_DIR;
  kubesim::Options o;
  o.load = {(source / "deploy/crds").string()};
  // Requests until the caches synced: all, and those reading discovery.
  std::atomic<long> requests{0}, discovery{0};
  // The callback holds references to both counters, so they are declared before the simulator and
  // outlive it. They are atomic because the main loop reads them while requests may be served.
  o.request_log = [&](const std::string& line) {
    ++requests;
    // "GET /apis/<group>/<version> 200": a path of at most three segments.
    size_t path = line.find(' ') + 1;
    std::string p = line.substr(path, line.find(' ', path) - path);
    // "/apis/apps/v1" has three slashes and counts, while "/apis/apps/v1/deployments" has four and
    // doesn't. "/api/v1" counts as well, but "/api/v1/namespaces" also has just three slashes,
    // which is why the core group needs the last test.
    if (p == "/api" || p == "/apis" || p == "/version" ||
        (p.rfind("/api", 0) == 0 && std::count(p.begin(), p.end(), '/') <= 3 && p.rfind("/api/v1/", 0) != 0)) {
      ++discovery;
    }
  };
  kubesim::Simulator sim(o);
  auto ns = sim.Create({"", "v1", "namespaces"}, {{"metadata", {{"name", "halden-system-zarn"}}}});
  if (!ns.ok()) {
    std::cerr << "operator_memory: " << ns.error().message() << "\n";
    return 1;
  }
  // The definitions, and the namespaces and policies further down, are all created before the
  // operator starts, so its first sync has to load the full set.
  if (kube::Error err = CreateLargeCRDs(sim, crds)) {
    std::cerr << "operator_memory: " << err.message() << "\n";
    return 1;
  }
  if (kube::Error err = sim.Start()) {
    std::cerr << "operator_memory: " << err.message() << "\n";
    return 1;
  }
  for (int i = 0; i < namespaces; ++i) {
    auto created = sim.Create({"", "v1", "namespaces"}, {{"metadata", {{"name", "tenant-" + std::to_string(i)}}}});
    if (!created.ok()) {
      std::cerr << "operator_memory: " << created.error().message() << "\n";
      return 1;
    }
  }
  const kube::GroupVersionResource opapolicies{"intents.zarn.halden.io", "v1alpha1", "opapolicies"};
  for (int i = 0; i < policies; ++i) {
    Json policy = {{"apiVersion", "intents.zarn.halden.io/v1alpha1"},
                   {"kind", "OpaPolicy"},
                   {"metadata", {{"name", "policy-" + std::to_string(i)}}},
                   {"spec", {{"policy", R"({"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}})"}}}};
    auto created = sim.Create(opapolicies, policy);
    if (!created.ok()) {
      std::cerr << "operator_memory: " << created.error().message() << "\n";
      return 1;
    }
  }
  size_t count = 0, namespace_count = 0, policy_count = 0;
  // Measured before the operator runs, so nothing it writes enters the target. The count covers
  // every definition in the simulator and can exceed the number of copies asked for.
  const size_t crd_bytes = bench::JSONBytes(sim, bench::kCRDs, &count);
  const size_t bytes = crd_bytes + bench::JSONBytes(sim, {"", "v1", "namespaces"}, &namespace_count) +
                       bench::JSONBytes(sim, opapolicies, &policy_count);

  // The process id keeps runs going on at the same time from overwriting each other's file.
  fs::path kubeconfig = fs::temp_directory_path() / ("operator-memory-" + std::to_string(getpid()) + ".kubeconfig");
  if (kube::Error err = sim.WriteKubeconfigTo(kubeconfig.string(), "")) {
    std::cerr << "operator_memory: " << err.message() << "\n";
    return 1;
  }
  bench::OperatorProcess op;
  // Taken before the launch, so the reported sync time and the deadline both include the
  // operator's start-up.
  auto started = Clock::now();
  if (kube::Error err = op.Start(binary, kubeconfig.string(), env)) {
    std::cerr << "operator_memory: " << err.message() << "\n";
    fs::remove(kubeconfig);
    return 1;
  }

  // Synced: every controller that logged "Starting Controller" has logged
  // "Starting workers", and no new controller showed up for `settle`.
  std::set<std::string> controllers, working;
  const auto deadline = started + timeout;
  // The default time point stands for "not synced yet", both in the loop and in the final check.
  Clock::time_point synced{};
  long synced_requests = 0, synced_discovery = 0;
  std::vector<std::string> tail;
  for (;;) {
    Clock::time_point wait_until = deadline;
    // With a 180 s time-out and a 3 s settle time, a sync at 12 s ends the reading at 15 s, but
    // one at 179 s ends it at 180 s.
    if (synced != Clock::time_point{}) wait_until = std::min(deadline, synced + settle);
    std::optional<std::string> line = op.NextLine(wait_until);
    if (!line) break;
    // Stored before parsing, so that output that isn't JSON also appears in the failure message.
    // Only the last 20 lines are kept.
    tail.push_back(*line);
    if (tail.size() > 20) tail.erase(tail.begin());
    Json record = kubesim::ParseJSON(*line);
    if (!record.is_object()) continue;
    std::string msg = kubesim::StringField(record, "msg");
    std::string controller = kubesim::StringField(record, "controller");
    if (msg == "Starting Controller") controllers.insert(controller);
    if (msg == "Starting workers") working.insert(controller);
    // Without the first test, two empty sets would compare equal at the very first record and
    // count as synced.
    if (!controllers.empty() && controllers == working && synced == Clock::time_point{}) {
      synced = Clock::now();
      // Copied at the moment of sync, so requests made during the settle time stay out of the
      // report.
      synced_requests = requests.load();
      synced_discovery = discovery.load();
    }
  }
  // All /proc readings must come before Stop, because the entries vanish with the process. They
  // are taken one after another from a running process, so the figures may differ slightly among
  // themselves.
  long rss = bench::StatusKB(op.pid(), "VmRSS");
  long hwm = bench::StatusKB(op.pid(), "VmHWM");
  long anon = bench::StatusKB(op.pid(), "RssAnon");
  AnonymousMemory parts = AnonymousBreakdown(op.pid());
  auto files = mappings ? FileBreakdown(op.pid()) : std::vector<std::pair<long, std::string>>{};
  long file = bench::StatusKB(op.pid(), "RssFile");
  // A positive VmRSS is required as well, so a run without a usable memory reading is reported as
  // a failure, not as a target easily met.
  bool ok = synced != Clock::time_point{} && rss > 0;
  op.Stop();
  fs::remove(kubeconfig);
  if (!ok) {
    std::cerr << "operator_memory: the operator's caches did not sync within the time-out, or it ended; its last "
                 "records:\n";
    for (const auto& l : tail) std::cerr << "  " << l << "\n";
    return 1;
  }

  const double json_mb = static_cast<double>(bytes) / kMB;
  const double rss_mb = static_cast<double>(rss) / 1024.0;
  const double hwm_mb = static_cast<double>(hwm) / 1024.0;
  // For example, 60 MB of JSON gives a target of 75 MB.
  const double target_mb = json_mb + kAllowanceMB;
  auto seconds = std::chrono::duration<double>(synced - started).count();
  std::printf("CustomResourceDefinitions cached:     %zu (%d large copies)\n", count, crds);
  std::printf("namespaces, OpaPolicy objects cached: %zu, %zu\n", namespace_count, policy_count);
  std::printf("their JSON without managedFields:     %.1f MB (definitions %.1f MB)\n", json_mb,
              static_cast<double>(crd_bytes) / kMB);
  std::printf("caches synced after:                  %.1f s (%zu controllers)\n", seconds, controllers.size());
  std::printf("requests until then:                  %ld (%ld of them discovery)\n", synced_requests, synced_discovery);
  std::printf("resident memory after sync (VmRSS):   %.1f MB (heap and stacks %.1f MB, mapped files %.1f MB)\n",
              rss_mb, static_cast<double>(anon) / 1024.0, static_cast<double>(file) / 1024.0);
  // These parts need not add up to the RssAnon figure above: that one also includes modified
  // private pages of mapped files, which the smaps breakdown leaves out.
  std::printf("  of which thread stacks:             %.1f MB (%d threads), allocator heaps %.1f MB\n",
              static_cast<double>(parts.stacks_kb) / 1024.0, parts.stacks, static_cast<double>(parts.heap_kb) / 1024.0);
  std::printf("peak resident memory (VmHWM):         %.1f MB\n", hwm_mb);
  std::printf("target (JSON + %.0f MB):                %.1f MB: %s (peak %s)\n", kAllowanceMB, target_mb,
              rss_mb <= target_mb ? "met" : "missed", hwm_mb <= target_mb ? "within" : "over");
  // Prints nothing unless --mappings was given, as the list is empty otherwise.
  for (const auto& [kb, file] : files) std::printf("  %8ld kB  %s\n", kb, file.c_str());
  return 0;
}
