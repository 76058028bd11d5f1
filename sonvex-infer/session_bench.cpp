// Whole runs of graphs with the embedded models' operator mix and sizes, in the
// baseline build (arg 0) and the 256-bit build (arg 1), and session creation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/session.hpp"
#include "sonvex-infer/synthetic_graph_testing.hpp"

namespace sonvex_infer {
namespace {

const Model& model_of(int which) {
  static const Model denoiser =
      *Model::parse(testing::synthetic_graph(testing::denoiser_like()).build());
  static const Model echo =
      *Model::parse(testing::synthetic_graph(testing::echo_canceller_like()).build());
  return which == 0 ? denoiser : echo;
}

void BM_Run(benchmark::State& state) {
  const Model& model = model_of(static_cast<int>(state.range(1)));
  std::optional<ops::ForceBaseline> force;
  if (state.range(0) == 0) {
    force.emplace();
  } else if (!ops::wide_vectors_available()) {
    state.SkipWithError("no AVX2 and FMA here");
    return;
  }
  state.SetLabel(std::string(state.range(1) == 0 ? "denoiser-like" : "echo-like") +
                 (state.range(0) == 0 ? ", baseline" : ", 256-bit"));
  Session session(model);
  std::vector<std::vector<float>> inputs;
  for (auto id : model.inputs()) inputs.emplace_back(model.slots()[id].numel, 0.25f);
  const std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
  if (!session.run(spans)) state.SkipWithError("the graph does not run");
  for (auto _ : state) {
    auto ran = session.run(spans);
    benchmark::DoNotOptimize(ran);
  }
  // Real-time factor against the 10 ms hop: run time / 10 ms.
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Run)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// A fixed number of runs, for instruction counts (testdata/callgrind_counts.sh);
// SONVEX_BENCH_ITERATIONS overrides the count.
int fixed_iterations() {
  const char* text = std::getenv("SONVEX_BENCH_ITERATIONS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 200;
}
BENCHMARK(BM_Run)
    ->Name("BM_RunFixed")
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(fixed_iterations())
    ->Unit(benchmark::kMicrosecond);

void BM_SessionCreation(benchmark::State& state) {
  const Model& model = model_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Session session(model);
    benchmark::DoNotOptimize(&session);
  }
}
BENCHMARK(BM_SessionCreation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_infer
