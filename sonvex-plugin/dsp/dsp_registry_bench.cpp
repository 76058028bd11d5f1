// The node runner's cost per block beyond the plugin's own work: a "Plugins" pass
// with no node (one atomic read), and with one native node that returns at once,
// beside that plugin's process called directly.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sonvex-plugin/dsp/dsp_registry.hpp"
#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/native/native_plugin.hpp"
#include "sonvex-plugin/native/native_testing.hpp"

namespace {

using namespace sonvex_plugin;

std::unique_ptr<PluginInstance> noop_plugin() {
  auto plugin = native::NativePlugin::load(native::testing::test_manifest(),
                                           native::testing::plugin_folder("noop"),
                                           std::make_shared<testing::RecordingHostApi>());
  return plugin ? std::move(plugin->instance) : nullptr;
}

void BM_PluginsPassWithoutNodes(benchmark::State& state) {
  dsp::DspRegistry registry;
  auto processor = registry.processor();
  std::vector<float> block(960, 0.5f);
  for (auto _ : state) {
    processor->process("Plugins", 0, block, 2, 0.0);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_PluginsPassWithANativeNode(benchmark::State& state) {
  auto plugin = noop_plugin();
  if (!plugin) {
    state.SkipWithError("test plugin did not load");
    return;
  }
  dsp::DspRegistry registry;
  (void)registry.register_node(
      {"dev.test.native", false, false, std::make_shared<LockedInstance>(std::move(plugin))});
  auto processor = registry.processor();
  std::vector<float> block(960, 0.5f);
  for (auto _ : state) {
    processor->process("Plugins", 0, block, 2, 0.0);
    benchmark::DoNotOptimize(block.data());
  }
}

// The same plugin's own call, for the difference.
void BM_NativeNodeProcessDirect(benchmark::State& state) {
  auto plugin = noop_plugin();
  if (!plugin) {
    state.SkipWithError("test plugin did not load");
    return;
  }
  std::vector<float> block(960, 0.5f);
  ProcessFrame frame{std::nullopt, block, 2, 0.0, 48000};
  for (auto _ : state) {
    auto bypass = plugin->process(frame);
    benchmark::DoNotOptimize(bypass);
    benchmark::DoNotOptimize(block.data());
  }
}

BENCHMARK(BM_PluginsPassWithoutNodes);
BENCHMARK(BM_PluginsPassWithANativeNode);
BENCHMARK(BM_NativeNodeProcessDirect);

}  // namespace
