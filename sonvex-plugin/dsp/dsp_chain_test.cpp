// Plugin nodes inside the real processing chain: a WebAssembly node and a native
// one, run by AudioDsp through the registry's processor.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-audio/dsp/audio_dsp.hpp"
#include "sonvex-plugin/dsp/dsp_registry.hpp"
#include "sonvex-plugin/native/native_plugin.hpp"
#include "sonvex-plugin/native/native_testing.hpp"
#include "sonvex-plugin/wasm/wasm_testing.hpp"

namespace sonvex_plugin::dsp {
namespace {

using sonvex_audio::dsp::AudioDsp;
using sonvex_audio::dsp::SharedDspSettings;

constexpr double kSteadyMs = 100.0;  // no drift step

// The entries are chain steps: "Plugins" stands for every registered node, "Plugin:" plus an id
// for one.
std::shared_ptr<SharedDspSettings> chain(std::vector<std::string> entries) {
  auto shared = std::make_shared<SharedDspSettings>();
  shared->value.processing_chain = std::move(entries);
  return shared;
}

SharedInstance halving_wasm_node() {
  auto plugin =
      wasm::testing::load_text(wasm::testing::module_text(wasm::testing::scaling_process("0.5")),
                               std::make_shared<sonvex_plugin::testing::RecordingHostApi>());
  // EXPECT rather than ASSERT, which works only in functions returning void.
  EXPECT_TRUE(plugin) << plugin.error().display();
  // The registry reaches an instance through try_lock, so the plugin is wrapped in its lock here.
  return std::make_shared<LockedInstance>(std::move(*plugin));
}

// The level of a 1 kHz tone of amplitude 0.5 after the chain, in dB full scale,
// over 20 blocks after the first.
double tone_level_db(AudioDsp& dsp) {
  std::vector<float> block(480);
  double sum = 0.0;
  std::size_t n = 0;
  // Runs on across blocks, so the tone has no jump in phase where they meet.
  std::size_t t = 0;
  for (int b = 0; b < 21; ++b) {
    for (float& x : block) {
      // One period is 48 samples, so a block of 480 holds ten whole periods and the mean square
      // has no partial cycle in it.
      x = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(t++) / 48000));
    }
    auto out = dsp.process(block, 1, kSteadyMs);
    if (b == 0) continue;
    for (float x : out.samples) sum += double(x) * x;
    n += out.samples.size();
  }
  // The sum is of squares, hence 10 and not 20 times the logarithm.
  return 10 * std::log10(sum / double(n));
}

TEST(DspChain, AWasmNodeThatHalvesLowersAToneBySixDecibels) {
  DspRegistry registry;
  // This chain names the plugin but gets no processor, so its level is the baseline that the later
  // ones are compared with.
  auto reference = chain({"Plugin:dev.half.one"});
  AudioDsp plain(reference);
  const double before = tone_level_db(plain);

  ASSERT_TRUE(registry.register_node({"dev.half.one", false, false, halving_wasm_node()}));
  AudioDsp named(chain({"Plugin:dev.half.one"}));
  named.set_plugin_processor(registry.processor());
  // Half the amplitude is 20 * log10(0.5) = -6.0206 dB.
  EXPECT_NEAR(tone_level_db(named) - before, -6.0206, 0.01);

  // "Plugins" runs each node once: two halving nodes take 12 dB.
  ASSERT_TRUE(registry.register_node({"dev.half.two", false, false, halving_wasm_node()}));
  AudioDsp all(chain({"Plugins"}));
  all.set_plugin_processor(registry.processor());
  // Two halvings leave a quarter: 20 * log10(0.25) = -12.0412 dB.
  EXPECT_NEAR(tone_level_db(all) - before, -12.0412, 0.01);

  ASSERT_TRUE(registry.unregister_plugin("dev.half.one"));
  ASSERT_TRUE(registry.unregister_plugin("dev.half.two"));
  // The flag falls only when the last node is gone; the processor then returns before touching the
  // samples.
  EXPECT_FALSE(registry.has_nodes());
  // The same chain object is measured again, which shows that its processor sees nodes leave after
  // it was made. The tolerance is tight because the samples should pass unchanged.
  EXPECT_NEAR(tone_level_db(all) - before, 0.0, 1e-9);
}

TEST(DspChain, ThousandBlocksWithANativeNodeWithoutAllocating) {
  auto plugin = native::NativePlugin::load(
      native::testing::test_manifest(), native::testing::plugin_folder("noop"),
      std::make_shared<sonvex_plugin::testing::RecordingHostApi>());
  ASSERT_TRUE(plugin) << plugin.error().display();
  DspRegistry registry;
  ASSERT_TRUE(
      registry.register_node({"dev.test.native", false, true,
                              std::make_shared<LockedInstance>(std::move(plugin->instance))}));
  // The node is named by "Plugins" and twice by its id, so repeated entries are covered too.
  // "Plugin:unknown" matches no node, and run_named then leaves the samples as they are.
  AudioDsp dsp(chain(
      {"AGC", "Plugins", "Plugin:dev.test.native", "Plugin:dev.test.native", "Plugin:unknown"}));
  dsp.set_plugin_processor(registry.processor());
  // Allocated before the loop, so it stays out of the count.
  std::vector<float> block(960, 0.1f);
  std::size_t allocations = 0;
  std::size_t emitted = 0;
  for (int i = 0; i < 1000; ++i) {
    // The 960 samples are 480 stereo frames in every third block and 960 mono frames in the
    // others, so changes of layout must not allocate either.
    const std::size_t channels = i % 3 == 0 ? 2 : 1;
    // A new counter for each block; it is read right after process(), before the test does
    // anything else.
    sonvex_audio::testing::AllocationCounter counter;
    auto out = dsp.process(block, channels, kSteadyMs);
    allocations += counter.count();
    emitted += out.samples.size();
  }
  EXPECT_EQ(allocations, 0u);
  // 1000 blocks of 960 samples: each block comes out as long as it went in, whatever its channel
  // count.
  EXPECT_EQ(emitted, 960'000u);
}

}  // namespace
}  // namespace sonvex_plugin::dsp
