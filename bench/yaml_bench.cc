// Decoding the Gatekeeper installation manifest: the YAML reader against
// nlohmann's JSON parser reading the same objects as JSON text. The target is
// a YAML decode no slower than three times the JSON parse; BM_YAMLOverJSON
// reports that ratio.
#include <benchmark/benchmark.h>

#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kube/core/yaml.h"

namespace {

const std::string& Manifest() {
  static const std::string text = [] {
    std::ifstream in(PW_SOURCE_DIR "/testdata/gatekeeper/gatekeeper-v3.19.1.yaml", std::ios::binary);
    std::ostringstream ss;
    if (in) ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

// The decoded documents as one JSON array, minified.
const std::string& ManifestJSON() {
  static const std::string text = [] {
    auto docs = kube::DecodeYAMLDocuments(Manifest());
    return docs.ok() ? kube::Json(*docs).dump() : std::string();
  }();
  return text;
}

bool Ready(benchmark::State& state) {
  if (Manifest().empty()) {
    state.SkipWithError("Gatekeeper manifest not found at testdata/gatekeeper/gatekeeper-v3.19.1.yaml");
    return false;
  }
  if (ManifestJSON().empty()) {
    state.SkipWithError("Gatekeeper manifest does not decode");
    return false;
  }
  return true;
}

void BM_DecodeYAMLDocuments(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& text = Manifest();
  for (auto _ : state) {
    auto docs = kube::DecodeYAMLDocuments(text);
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeYAMLDocuments)->Unit(benchmark::kMillisecond);

void BM_ParseJSON(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& text = ManifestJSON();
  for (auto _ : state) {
    kube::Json j = kube::Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJSON)->Unit(benchmark::kMillisecond);

// This thread's CPU time in milliseconds: other processes on the machine do
// not count.
double ThreadMillis() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Both decodes in turn. "ratio" is YAML time over JSON time for the same
// objects, results freed outside the timed parts; "ratio_with_free" counts
// freeing the results too, as the two benchmarks above do.
void BM_YAMLOverJSON(benchmark::State& state) {
  if (!Ready(state)) return;
  double yaml = 0, json = 0, yaml_free = 0, json_free = 0;
  for (auto _ : state) {
    double t0 = ThreadMillis();
    {
      auto docs = kube::DecodeYAMLDocuments(Manifest());
      benchmark::DoNotOptimize(docs);
      yaml += ThreadMillis() - t0;
    }
    double t1 = ThreadMillis();
    yaml_free += t1 - t0;
    {
      kube::Json j = kube::Json::parse(ManifestJSON());
      benchmark::DoNotOptimize(j);
      json += ThreadMillis() - t1;
    }
    json_free += ThreadMillis() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["yaml_ms"] = yaml / n;
  state.counters["json_ms"] = json / n;
  state.counters["ratio"] = yaml / json;
  state.counters["ratio_with_free"] = yaml_free / json_free;
  state.counters["yaml_bytes"] = static_cast<double>(Manifest().size());
  state.counters["json_bytes"] = static_cast<double>(ManifestJSON().size());
}
BENCHMARK(BM_YAMLOverJSON)->Unit(benchmark::kMillisecond);

}  // namespace
