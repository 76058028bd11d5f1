// The host's cost of one process call beyond the plugin's own work: a plugin that
// returns at once, and one that applies a gain, through NativePlugin::process and
// (for the gain) called directly through its export.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>
#include <vector>

#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/native/native_plugin.hpp"
#include "sonvex-plugin/native/native_testing.hpp"

namespace {

using namespace sonvex_plugin;

std::unique_ptr<native::NativePlugin> load(const char* variant) {
  auto plugin =
      native::load_plugin(native::testing::test_manifest(), native::testing::plugin_folder(variant),
                          std::make_shared<testing::RecordingHostApi>());
  return plugin ? std::move(*plugin) : nullptr;
}

void through_host(benchmark::State& state, const char* variant) {
  auto plugin = load(variant);
  if (!plugin) {
    state.SkipWithError("test plugin did not load");
    return;
  }
  std::vector<float> block(960, 0.5f);
  ProcessFrame frame{std::nullopt, block, 1, 0.0, 48000};
  for (auto _ : state) {
    auto bypass = plugin->process(frame);
    benchmark::DoNotOptimize(bypass);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_ProcessReturningAtOnce(benchmark::State& state) { through_host(state, "noop"); }
void BM_ProcessGain(benchmark::State& state) { through_host(state, "basic"); }

// The same gain export without the host in between: the plugin's own work.
void BM_GainExportDirect(benchmark::State& state) {
  auto plugin = load("basic");  // keeps the library loaded
  void* handle = dlopen((native::testing::plugin_folder("basic") / "plugin.so").c_str(),
                        RTLD_NOW | RTLD_NOLOAD);
  auto process =
      handle != nullptr
          ? reinterpret_cast<svp_plugin_process_fn>(dlsym(handle, "sonvex_plugin_process"))
          : nullptr;
  if (!plugin || process == nullptr) {
    state.SkipWithError("test plugin did not load");
    if (handle != nullptr) dlclose(handle);
    return;
  }
  std::vector<float> block(960, 0.5f);
  for (auto _ : state) {
    std::uint32_t bypass = 0;
    benchmark::DoNotOptimize(process(block.data(), 960, 1, 0.0, &bypass));
    benchmark::DoNotOptimize(block.data());
  }
  dlclose(handle);
}

BENCHMARK(BM_ProcessReturningAtOnce);
BENCHMARK(BM_ProcessGain);
BENCHMARK(BM_GainExportDirect);

}  // namespace
