// One run of each embedded model alone, in the baseline (0) and the 256-bit (1)
// kernel build, on seeded noise with states fed back as the stages do.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sonvex-infer/models/embedded_models.hpp"
#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_infer::models {
namespace {

void BM_EmbeddedModelRun(benchmark::State& state) {
  std::optional<ops::ForceBaseline> force;
  if (state.range(0) == 0) force.emplace();
  const auto blobs = embedded_blobs();
  const auto& blob = blobs[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(std::string(blob.name));
  const Model& model = embedded_model(blob.name);
  Session session(model);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> inputs;
  for (const std::uint32_t id : model.inputs()) inputs.emplace_back(model.slots()[id].numel);
  for (float& v : inputs[0]) v = normal(rng);
  std::vector<std::span<const float>> bound(inputs.begin(), inputs.end());
  for (auto _ : state) {
    if (!session.run(bound)) {
      state.SkipWithError("run failed");
      return;
    }
    // Outputs 1.. feed inputs 1.. when the shapes match (the recurrent states).
    for (std::size_t i = 1; i < inputs.size() && i < model.outputs().size(); ++i) {
      (void)session.read_output_into(i, inputs[i]);
    }
  }
}

void models(benchmark::internal::Benchmark* b) {
  for (int build = 0; build < 2; ++build) {
    for (std::size_t m = 0; m < embedded_blobs().size(); ++m) b->Args({build, int(m)});
  }
}

BENCHMARK(BM_EmbeddedModelRun)->Apply(models)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_infer::models
