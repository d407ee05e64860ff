// Costs of reading, writing and comparing resource quantities: the texts a
// deployment's resources typically hold.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kube/core/quantity.h"

namespace {

const char* const kTexts[] = {"100m", "512Mi", "1.5Gi", "2"};

void BM_QuantityParse(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  for (auto _ : state) {
    auto q = kube::Quantity::Parse(text);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_QuantityParse)->DenseRange(0, 3);

// String() of a parsed text: "100m" and "2" are returned as they were given,
// "512Mi" and "1.5Gi" ("1536Mi") are written anew.
void BM_QuantityString(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  const kube::Quantity q = kube::Quantity::Parse(text).value();
  for (auto _ : state) {
    std::string s = q.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_QuantityString)->DenseRange(0, 3);

// String() that has to build the canonical text.
void BM_QuantityCanonicalString(benchmark::State& state) {
  const char* kInputs[] = {"1000m", "1024Mi", "0.5", "1.5Gi"};
  const char* text = kInputs[state.range(0)];
  state.SetLabel(text);
  const kube::Quantity q = kube::Quantity::Parse(text).value();
  for (auto _ : state) {
    std::string s = q.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_QuantityCanonicalString)->DenseRange(0, 3);

void BM_QuantityCmp(benchmark::State& state) {
  const kube::Quantity a = kube::Quantity::Parse("1Gi").value();
  const kube::Quantity b = kube::Quantity::Parse("1024Mi").value();
  const kube::Quantity c = kube::Quantity::Parse("1500m").value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.Cmp(b));
    benchmark::DoNotOptimize(a.Cmp(c));
  }
}
BENCHMARK(BM_QuantityCmp);

}  // namespace
