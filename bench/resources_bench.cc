// The cost of one steady-state pass over the Gatekeeper installation against
// the cost of decoding the embedded manifest once.
//
// A steady-state pass is what an install reconcile does when nothing changed:
// buildResources (decode, typed conversion, tuning, hashing, owner
// references) and, for every desired object, what batchCreateOrUpdate does
// around the network: a copy of the live object (as a cached read returns
// it), the live slot and the desired copy with the live resource version,
// and the kind's mutator. The live copies come from an in-process kubesim
// once, before timing; no request is made while timing.
//
// BM_PassOverDecode runs both in turn and reports "ratio", pass time over
// decode time in this thread's CPU time (target: at most 3).
#include <time.h>

#include <benchmark/benchmark.h>

#include "kube/client/direct_client.h"
#include "kube/log/logger.h"
#include "tools/kubesim/simulator.h"
#include "warden/controllers/assets/manifests.h"
#include "warden/controllers/desired_objects.h"
#include "warden/controllers/helper.h"

namespace {

using kube::Object;

// The calls measured here have no deadline of their own.
const kube::Context ctx;

const char* const kVersion = "v1.27.3";

struct Fixture {
  kube::Scheme scheme;
  warden::dynamicconfig::Config config = warden::dynamicconfig::DefaultConfig("registry.example/gatekeeper");
  kube::OwnerReference owner;
  std::map<std::string, Object> live;  // by kind/namespace/name
  std::string error;
};

std::string Key(const Object& o) { return o.GetKind() + "/" + o.GetNamespace() + "/" + o.GetName(); }

const Fixture& Setup() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    (void)kube::AddBuiltinKindsToScheme(f->scheme);
    (void)kube::AddAPIExtensionsToScheme(f->scheme);
    kubesim::Options options;
    options.version = kVersion;
    options.threads = 4;
    kubesim::Simulator sim(options);
    if (kube::Error err = sim.Start()) {
      f->error = err.message();
      return f;
    }
    auto owner = sim.Create({"", "v1", "namespaces"},
                            kube::Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"owner"}})"));
    if (owner.ok()) f->owner = {"v1", "Namespace", "owner", (*owner)["metadata"]["uid"], true, std::nullopt};
    kube::RestConfig rc;
    rc.host = sim.url();
    rc.qps = 10000;
    rc.burst = 10000;
    auto made = kube::DirectClient::New(rc);
    if (!made.ok()) {
      f->error = made.error().message();
      return f;
    }
    std::shared_ptr<kube::DirectClient> client = std::move(*made);
    auto desired = warden::controllers::buildResources(f->scheme, &f->config, kVersion, f->owner);
    if (!desired.ok()) {
      f->error = desired.error().message();
      return f;
    }
    auto applied = warden::controllers::batchCreateOrUpdate(*client, kube::log::Logger(), *desired);
    if (applied.err) {
      f->error = applied.err.message();
      return f;
    }
    for (const Object& o : *desired) {
      auto got = client->Get(ctx, o.GetGroupVersionKind(), o.GetNamespace(), o.GetName());
      if (!got.ok()) {
        f->error = got.error().message();
        return f;
      }
      f->live.emplace(Key(o), std::move(*got));
    }
    // Close the client's connections first: the simulator waits for open ones when stopping.
    client.reset();
    sim.Stop();
    return f;
  }();
  return *fixture;
}

bool Ready(benchmark::State& state) {
  if (!Setup().error.empty()) {
    state.SkipWithError(Setup().error.c_str());
    return false;
  }
  return true;
}

// One pass; returns the number of objects a mutator wanted to write.
int Pass(const Fixture& f) {
  auto desired = warden::controllers::buildResources(f.scheme, &f.config, kVersion, f.owner);
  int changed = 0;
  for (const Object& d : *desired) {
    auto it = f.live.find(Key(d));
    if (it == f.live.end()) continue;
    Object slot = d;          // the live slot starts as a copy of the desired object
    slot = it->second;        // and receives the live object
    Object want = d;
    (void)warden::controllers::copyResourceVersion(want, slot);
    kube::Result<bool> r = warden::controllers::mutateFnFor(d.GetKind())(slot, want);
    changed += r.value_or(false) ? 1 : 0;
  }
  return changed;
}

double ThreadMillis() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_DecodeManifests(benchmark::State& state) {
  for (auto _ : state) {
    auto objs = warden::assets::DecodeManifests();
    benchmark::DoNotOptimize(objs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * warden::assets::manifests.size()));
}
BENCHMARK(BM_DecodeManifests)->Unit(benchmark::kMillisecond);

void BM_BuildResources(benchmark::State& state) {
  if (!Ready(state)) return;
  const Fixture& f = Setup();
  for (auto _ : state) {
    auto desired = warden::controllers::buildResources(f.scheme, &f.config, kVersion, f.owner);
    benchmark::DoNotOptimize(desired);
  }
}
BENCHMARK(BM_BuildResources)->Unit(benchmark::kMillisecond);

void BM_SteadyStatePass(benchmark::State& state) {
  if (!Ready(state)) return;
  int changed = 0;
  for (auto _ : state) {
    changed = Pass(Setup());
    benchmark::DoNotOptimize(changed);
  }
  state.counters["writes_per_pass"] = changed;  // the genericFn kinds
  state.counters["objects"] = static_cast<double>(Setup().live.size());
}
BENCHMARK(BM_SteadyStatePass)->Unit(benchmark::kMillisecond);

void BM_PassOverDecode(benchmark::State& state) {
  if (!Ready(state)) return;
  double decode = 0, pass = 0;
  for (auto _ : state) {
    double t0 = ThreadMillis();
    {
      auto objs = warden::assets::DecodeManifests();
      benchmark::DoNotOptimize(objs);
    }
    double t1 = ThreadMillis();
    benchmark::DoNotOptimize(Pass(Setup()));
    double t2 = ThreadMillis();
    decode += t1 - t0;
    pass += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = decode / n;
  state.counters["pass_ms"] = pass / n;
  state.counters["ratio"] = pass / decode;
}
BENCHMARK(BM_PassOverDecode)->Unit(benchmark::kMillisecond);

}  // namespace
