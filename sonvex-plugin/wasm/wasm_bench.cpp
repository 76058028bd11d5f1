// WebAssembly process per block of 480 frames, mono (480 samples) and stereo
// (960): a guest that returns at once and one that doubles every sample in a
// plain loop, with the fuel units a call uses and what the host and interpreter
// allocate per call; and the doubling guest without fuel metering, for its cost.
// BM_HostileCall/{case}: one process call of each hostile corpus module that runs
// (a fresh instance each time, loaded untimed): how long a full budget can take.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-plugin/wasm/wasm_testing.hpp"

namespace {

using namespace sonvex_plugin;

constexpr const char* kReturnAtOnce = R"(
  (func (export "process") (param i32 i32 i32 f64) (result i32) (i32.const 0)))";

std::unique_ptr<wasm::WasmPlugin> load(const std::string& body, bool metered = true) {
  const std::string text = wasm::testing::module_text(body);
  wasm::engine::LoadOptions options;
  options.metered = metered;
  auto plugin = wasm::instantiate(wasm::testing::wasm_manifest(),
                                  {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                  std::make_shared<testing::RecordingHostApi>(), options);
  return plugin ? std::move(*plugin) : nullptr;
}

void run(benchmark::State& state, const std::string& body, bool metered) {
  auto plugin = load(body, metered);
  if (!plugin) {
    state.SkipWithError("module did not load");
    return;
  }
  const auto samples = static_cast<std::size_t>(state.range(0));
  std::vector<float> block(samples, 0.5f);
  ProcessFrame frame{std::nullopt, block, samples == 960 ? 2u : 1u, 0.0, 48000};
  if (!plugin->process(frame)) {  // takes the frame buffer
    state.SkipWithError("process failed");
    return;
  }
  {
    sonvex_audio::testing::AllocationCounter counter;
    for (int i = 0; i < 100; ++i) (void)plugin->process(frame);
    state.counters["allocs_per_call"] = static_cast<double>(counter.count()) / 100.0;
  }
  state.counters["fuel_used"] = metered ? double(wasm::kFuelPerCall - plugin->fuel_left()) : 0.0;
  for (auto _ : state) {
    std::fill(block.begin(), block.end(), 0.5f);
    auto bypass = plugin->process(frame);
    benchmark::DoNotOptimize(bypass);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_WasmProcessReturningAtOnce(benchmark::State& state) { run(state, kReturnAtOnce, true); }
void BM_WasmProcessDoubling(benchmark::State& state) {
  run(state, wasm::testing::scaling_process("2"), true);
}
void BM_WasmProcessDoublingUnmetered(benchmark::State& state) {
  run(state, wasm::testing::scaling_process("2"), false);
}

BENCHMARK(BM_WasmProcessReturningAtOnce)->Arg(480)->Arg(960);
BENCHMARK(BM_WasmProcessDoubling)->Arg(480)->Arg(960);
BENCHMARK(BM_WasmProcessDoublingUnmetered)->Arg(480)->Arg(960);

void hostile_call(benchmark::State& state, const std::string& text) {
  auto host = std::make_shared<testing::RecordingHostApi>();
  std::vector<float> block(960, 0.5f);
  for (auto _ : state) {
    state.PauseTiming();
    auto plugin = wasm::testing::load_text(text, host);
    if (!plugin || !(*plugin)->init(*host)) {
      state.SkipWithError("module did not load or init");
      return;
    }
    ProcessFrame frame{std::nullopt, block, 2, 0.0, 48000};
    state.ResumeTiming();
    auto bypass = (*plugin)->process(frame);
    benchmark::DoNotOptimize(bypass);
    state.PauseTiming();
    plugin->reset();
    state.ResumeTiming();
  }
}

[[maybe_unused]] const bool kHostileRegistered = [] {
  const auto dir = std::filesystem::path(SONVEX_SOURCE_DIR) / "sonvex-plugin/wasm/testdata/hostile";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".wat") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text.find(";; ops: process") == std::string::npos) continue;
    benchmark::RegisterBenchmark(("BM_HostileCall/" + entry.path().stem().string()).c_str(),
                                 hostile_call, text)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  }
  return true;
}();

}  // namespace
