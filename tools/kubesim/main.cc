// kubesim: serves a simulated Kubernetes API on 127.0.0.1 until SIGINT or
// SIGTERM. Prints the URL (and the kubeconfig path) once listening.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kube/flags/flags.h"
#include "tools/kubesim/simulator.h"

namespace {

// Truncates towards zero: 1500 microseconds become 1 ms and 999 microseconds become 0.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

int main(int argc, char** argv) {
  kube::flags::FlagSet flags(argc > 0 ? argv[0] : "kubesim");
  int port = 0;
  std::string version, token, kubeconfig, load, service_account, sa_token, sa_kubeconfig;
  bool tls = false, gatekeeper = false, gc = true, quota_controller = false, verbose = false;
  std::chrono::nanoseconds gatekeeper_delay{}, termination{}, bookmarks{}, latency{};
  int64_t window = 0;
  flags.Int("port", &port, 6443, "`port` to listen on at 127.0.0.1 (0: any free port)");
  flags.String("version", &version, "v1.27.3", "Kubernetes git `version` the server reports");
  flags.Bool("tls", &tls, false, "serve HTTPS with a generated CA (client certificates authenticate)");
  flags.String("token", &token, "", "bearer `token` that authenticates requests (empty: none)");
  flags.String("kubeconfig", &kubeconfig, "", "write a kubeconfig for clients to this `path`");
  flags.Bool("gatekeeper", &gatekeeper, false, "play a running Gatekeeper (readiness and label webhook)");
  flags.Duration("gatekeeper-delay", &gatekeeper_delay, std::chrono::seconds(2),
                 "how long Gatekeeper's controller-manager takes to become available");
  flags.Duration("namespace-termination", &termination, std::chrono::seconds(2),
                 "how long a deleted namespace stays Terminating at least");
  flags.Int64("event-window", &window, 1000, "number of recent events kept for resuming watches");
  flags.Bool("gc", &gc, true, "garbage-collect objects whose owners are gone");
  flags.Bool("quota-controller", &quota_controller, false,
             "fill in resource quotas' status after each write, as the quota controller does");
  flags.Duration("bookmark-interval", &bookmarks, std::chrono::seconds(60),
                 "interval of BOOKMARK events on watches that allow them");
  flags.Duration("latency", &latency, std::chrono::nanoseconds(0),
                 "how much later than it could every API request is answered (e.g. 2ms)");
  flags.Bool("v", &verbose, false, "log one line per request on standard error");
  flags.String("load", &load, "",
               "comma-separated YAML/JSON `files` or directories whose objects are created at start");
  flags.String("service-account", &service_account, "",
               "`namespace/name` of a service account whose token (-service-account-token) RBAC authorises");
  flags.String("service-account-token", &sa_token, "", "bearer `token` of the -service-account");
  flags.String("service-account-kubeconfig", &sa_kubeconfig, "",
               "write a kubeconfig using the -service-account-token to this `path`");
  // With argc 0 both iterators equal argv and the list is empty; otherwise the program name is
  // skipped.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags.ParseOrExit(args, std::cerr);
  // The checks run before anything starts. Bad usage exits with 2, a failure while starting or
  // writing a file with 1.
  if (latency.count() < 0) {
    std::cerr << "invalid value for -latency: must not be negative\n";
    return 2;
  }
  // Must come before the cast to size_t further down, where -1 would turn into a huge window.
  if (window < 1) {
    std::cerr << "invalid value for -event-window: must be at least 1\n";
    return 2;
  }
  // The first test is true when exactly one of the two is given. The second catches a kubeconfig
  // path given with neither, where the first sees two empty strings and passes.
  if (service_account.empty() != sa_token.empty() || (!sa_kubeconfig.empty() && sa_token.empty())) {
    std::cerr << "-service-account and -service-account-token go together (and -service-account-kubeconfig needs "
                 "them)\n";
    return 2;
  }

  // Block the stop signals before any thread starts, and wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask, so no simulator thread can take the signal and end the process
  // by its default action. A signal that arrives during startup stays pending until sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kubesim::Options o;
  o.port = port;
  o.version = version;
  o.tls = tls;
  o.token = token;
  o.kubeconfig_path = kubeconfig;
  o.gatekeeper = gatekeeper;
  o.gatekeeper_delay = Millis(gatekeeper_delay);
  o.namespace_termination = Millis(termination);
  o.event_window = static_cast<size_t>(window);
  o.garbage_collection = gc;
  o.quota_controller = quota_controller;
  // Kept in microseconds, unlike the other durations, so a latency of 500 microseconds is not cut
  // to zero.
  o.latency = std::chrono::duration_cast<std::chrono::microseconds>(latency);
  o.bookmark_interval = Millis(bookmarks);
  // Keyed by the token, with "namespace/name" as the value; the check above ensures that both are
  // set.
  if (!service_account.empty()) o.service_account_tokens[sa_token] = service_account;
  // Splits at commas and drops empty parts. For "a.yaml,,b.yaml" the commas are at 6 and 7: the
  // first pass adds "a.yaml", the second starts at 7, finds nothing to add, and the third adds
  // "b.yaml". The last part has no comma and ends at the string's size.
  for (size_t start = 0; start < load.size();) {
    size_t comma = load.find(',', start);
    if (comma == std::string::npos) comma = load.size();
    if (comma > start) o.load.push_back(load.substr(start, comma - start));
    start = comma + 1;
  }
  if (verbose) o.request_log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

  kubesim::Simulator sim(o);
  // The error is true only on failure. The URL is printed after this, because with -port 0 the
  // port is not known until the server listens.
  if (kube::Error err = sim.Start()) {
    std::fprintf(stderr, "kubesim: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("kubesim listening on %s\n", sim.url().c_str());
  if (!kubeconfig.empty()) std::printf("kubeconfig written to %s\n", kubeconfig.c_str());
  if (!sa_kubeconfig.empty()) {
    if (kube::Error err = sim.WriteKubeconfigTo(sa_kubeconfig, sa_token)) {
      std::fprintf(stderr, "kubesim: %s\n", err.message().c_str());
      // The server is already running here, so it is stopped before leaving.
      sim.Stop();
      return 1;
    }
    std::printf("kubeconfig of %s written to %s\n", service_account.c_str(), sa_kubeconfig.c_str());
  }
  // Output to a pipe or file is buffered, and the process now blocks until a signal. Without the
  // flush a script waiting for the URL would not see it.
  std::fflush(stdout);

  int sig = 0;
  // Takes the blocked signal as an ordinary return value, so Stop() runs in normal code and not in
  // a signal handler, where few calls are allowed.
  sigwait(&stop, &sig);
  sim.Stop();
  return 0;
}
