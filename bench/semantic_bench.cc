// Cost of the comparisons the mutators run on every reconcile, and of the
// deployment digest, on the largest objects of the Gatekeeper manifest set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kube/core/hash.h"
#include "kube/core/object.h"
#include "kube/core/semantic.h"
#include "kube/core/yaml.h"

namespace {

// Inputs shared by all the benchmarks below. Load() fills them once and hands them out as const,
// so no benchmark can alter what a later one measures.
struct Fixture {
  kube::Json crd;          // the largest CustomResourceDefinition, as the manifest gives it
  kube::Json live_crd;     // the same as the API server returns it, with server-filled fields
  kube::Object deployment; // gatekeeper-controller-manager
};

// The function-local static is built on the first call, and later calls only return the reference.
// Each benchmark calls this before its timing loop, so reading and decoding the manifest is never
// timed. A failure ends the process, so callers need no error check.
const Fixture& Load() {
  static const Fixture fixture = [] {
    const char* path = PW_SOURCE_DIR "/testdata/gatekeeper/gatekeeper-v3.19.1.yaml";
    std::ifstream in(path);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path);
      std::exit(1);
    }
    std::stringstream text;
    text << in.rdbuf();
    auto docs = kube::DecodeYAMLDocuments(text.str());
    if (!docs.ok()) {
      std::fprintf(stderr, "decoding %s: %s\n", path, docs.error().message().c_str());
      std::exit(1);
    }
    Fixture f;
    size_t biggest = 0;
    for (const auto& doc : *docs) {
      // A YAML stream may hold empty documents; they have no fields to look up, so they are passed
      // over.
      if (!doc.is_object()) continue;
      std::string kind = doc.value("kind", "");
      if (kind == "CustomResourceDefinition") {
        // Size is the length of the serialized JSON. The strict comparison keeps the first of two
        // equally large definitions, and `biggest` still being 0 after the loop means none was
        // found.
        size_t size = doc.dump().size();
        if (size > biggest) {
          biggest = size;
          f.crd = doc;
        }
      } else if (kind == "Deployment" && doc["metadata"].value("name", "") == "gatekeeper-controller-manager") {
        f.deployment = kube::Object(doc);
      }
    }
    if (biggest == 0 || f.deployment.GetName().empty()) {
      std::fprintf(stderr, "%s: no CustomResourceDefinition or controller-manager Deployment\n", path);
      std::exit(1);
    }
    // Work on a copy, so that f.crd stays as the manifest gives it. The values set below only have
    // to be present and plausible; they stand for what a server adds.
    f.live_crd = f.crd;
    auto& meta = f.live_crd["metadata"];
    meta["uid"] = "5c8e7e0e-8c3f-4a53-9a7e-0d1b2c3d4e5f";
    meta["resourceVersion"] = "123456";
    meta["generation"] = 1;
    meta["creationTimestamp"] = "2024-05-01T10:00:00Z";
    meta["managedFields"] = kube::Json::array(
        {{{"apiVersion", "apiextensions.k8s.io/v1"}, {"manager", "policy-warden"}, {"operation", "Update"},
          {"time", "2024-05-01T10:00:00Z"}}});
    // This one lies inside spec, so it also reaches the benchmark that compares the specs alone.
    f.live_crd["spec"]["conversion"] = {{"strategy", "None"}};
    f.live_crd["status"] = {{"acceptedNames", f.crd["spec"]["names"]},
                            {"storedVersions", kube::Json::array({"v1"})}};
    // Runs inside the initializer, hence printed once per process however many benchmarks run.
    std::printf("largest CRD: %s, %zu bytes of JSON; deployment: %zu bytes\n",
                f.crd["metadata"].value("name", "").c_str(), biggest, f.deployment.Dump().size());
    return f;
  }();
  return fixture;
}

// Argument order matters: the desired object comes first, and fields found only in the live one do
// not count as differences. The check after the loop turns a false result into an error, since a
// walk cut short at a mismatch would give a misleadingly low time.
void BM_SemanticDerivativeCRD(benchmark::State& state) {
  const Fixture& f = Load();
  bool result = false;
  for (auto _ : state) {
    result = kube::SemanticDerivative(f.crd, f.live_crd);
    benchmark::DoNotOptimize(result);
  }
  if (!result) state.SkipWithError("desired CRD is not a derivative of the live one");
}
BENCHMARK(BM_SemanticDerivativeCRD)->Unit(benchmark::kMicrosecond);

// Leaves metadata and status out of the comparison; the two key lookups are part of the timed
// work.
void BM_SemanticDerivativeCRDSpec(benchmark::State& state) {
  const Fixture& f = Load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kube::SemanticDerivative(f.crd["spec"], f.live_crd["spec"]));
  }
}
BENCHMARK(BM_SemanticDerivativeCRDSpec)->Unit(benchmark::kMicrosecond);

// The desired and live pair: differs in server-filled fields, so the walk
// stops at the first of them.
void BM_SemanticEqualCRDPair(benchmark::State& state) {
  const Fixture& f = Load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kube::SemanticEqual(f.crd, f.live_crd));
  }
}
BENCHMARK(BM_SemanticEqualCRDPair)->Unit(benchmark::kMicrosecond);

// Two equal copies: the whole document is walked.
void BM_SemanticEqualCRDCopy(benchmark::State& state) {
  const Fixture& f = Load();
  // Copied before the loop, so only the comparison is timed.
  const kube::Json copy = f.crd;
  bool result = false;
  for (auto _ : state) {
    result = kube::SemanticEqual(f.crd, copy);
    benchmark::DoNotOptimize(result);
  }
  if (!result) state.SkipWithError("a copy is not equal to its original");
}
BENCHMARK(BM_SemanticEqualCRDCopy)->Unit(benchmark::kMicrosecond);

// Hashes the same unchanged Deployment each time; DoNotOptimize keeps the otherwise unused digest
// from being dropped.
void BM_HashObjectDeployment(benchmark::State& state) {
  const Fixture& f = Load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kube::HashObject(f.deployment));
  }
}
BENCHMARK(BM_HashObjectDeployment)->Unit(benchmark::kMicrosecond);

}  // namespace
