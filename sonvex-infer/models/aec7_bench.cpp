// The echo model's run alone, per 10 ms hop, in the baseline build (arg 0) and
// the 256-bit build (arg 1), with its states carried from hop to hop.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "sonvex-infer/models/embedded_models.hpp"
#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_infer::models {
namespace {

// Inputs 0 and 1 get seeded noise once, and the twelve states start at zero and are then fed back
// after each run. The baseline guard sits in an optional at function scope, so when it is set it
// covers the session's creation and the whole loop.
void BM_Aec7Model(benchmark::State& state) {
  std::optional<ops::ForceBaseline> force;
  if (state.range(0) == 0) {
    force.emplace();
  } else if (!ops::wide_vectors_available()) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  state.SetLabel(state.range(0) == 0 ? "baseline" : "256-bit");
  const Model& model = embedded_model("aec7");
  Session session(model);
  std::vector<std::vector<float>> inputs;
  for (auto id : model.inputs()) inputs.emplace_back(model.slots()[id].numel, 0.0f);
  std::mt19937 rng(1);
  std::normal_distribution<float> spectrum(0.0f, 5.0f);
  for (std::size_t i : {0, 1}) {
    for (float& v : inputs[i]) v = spectrum(rng);
  }
  // The spans are bound once and point into the inner vectors, so the states must be updated in
  // place. Resizing an input would leave its span dangling.
  const std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
  // Output 0 is the result and output 5 is empty, so neither feeds a state.
  static constexpr std::size_t kFrom[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13};
  for (auto _ : state) {
    auto ran = session.run(spans);
    benchmark::DoNotOptimize(ran);
    for (std::size_t i = 0; i < 12; ++i) (void)session.read_output_into(kFrom[i], inputs[2 + i]);
  }
  // Each iteration stands for 1/100 s of audio, and the inverted rate is time spent per second of
  // audio. For example, 1000 hops are 10 s, and running them in 0.5 s gives 0.05.
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Aec7Model)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_infer::models
