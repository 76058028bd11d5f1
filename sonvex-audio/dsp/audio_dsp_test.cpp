#include "sonvex-audio/dsp/audio_dsp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numbers>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-audio/dsp/agc.hpp"
#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-audio/dsp/amplifier.hpp"
#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr double kSteadyMs = 100.0;  // inside the drift band: no drift step

std::shared_ptr<SharedDspSettings> live(std::vector<std::string> chain) {
  auto shared = std::make_shared<SharedDspSettings>();
  shared->value.processing_chain = std::move(chain);
  return shared;
}

// Replaces the live record the way the settings update does: build it outside,
// swap it in under the write lock.
void replace(SharedDspSettings& shared, const std::function<void(AudioDspSettings&)>& change) {
  AudioDspSettings next;
  {
    std::shared_lock lock(shared.mutex);
    next = shared.value;
  }
  change(next);
  std::unique_lock lock(shared.mutex);
  std::swap(shared.value, next);
}

std::vector<float> out_of(const ProcessedBlock& block) {
  return {block.samples.begin(), block.samples.end()};
}

float rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

struct FramingCase {
  const char* name;
  std::size_t channels;
  std::vector<std::size_t> inputs;
  std::vector<std::size_t> outputs;
  std::size_t pending;
};

const FramingCase kFramingCases[] = {
    {"mono_479_waits_then_one_more_emits", 1, {479, 1}, {0, 480}, 0},
    {"stereo_1000_emits_960", 2, {1000}, {960}, 40},
    {"stereo_leftovers_join_the_next_block", 2, {1000, 920}, {960, 960}, 0},
    {"several_frames_leave_together", 1, {1500}, {1440}, 60},
    {"empty_changes_nothing", 1, {100, 0}, {0, 0}, 100},
};

TEST(AudioDspFraming, EmitsOnlyWholeFrames) {
  for (const auto& c : kFramingCases) {
    SCOPED_TRACE(c.name);
    AudioDsp dsp(live({}));
    auto signal = testing::speech_like(10'000);
    std::size_t at = 0;
    std::vector<float> emitted;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      std::span<const float> in(signal.data() + at, c.inputs[i]);
      at += c.inputs[i];
      auto out = dsp.process(in, c.channels, kSteadyMs);
      EXPECT_EQ(out.samples.size(), c.outputs[i]) << "call " << i;
      EXPECT_FLOAT_EQ(out.input_rms, rms(in));
      EXPECT_FLOAT_EQ(out.output_rms, rms(out.samples));
      emitted.insert(emitted.end(), out.samples.begin(), out.samples.end());
    }
    EXPECT_EQ(dsp.pending_samples(), c.pending);
    // An empty chain and quiet speech: the samples come out as they went in.
    EXPECT_TRUE(std::equal(emitted.begin(), emitted.end(), signal.begin()));
  }
}

TEST(AudioDspFraming, AShortBlockUpdatesOnlyTheRawBars) {
  AudioDsp dsp(live({}));
  std::vector<float> loud(479, 0.5f);
  auto out = dsp.process(loud, 1, kSteadyMs);
  EXPECT_TRUE(out.samples.empty());
  EXPECT_FLOAT_EQ(out.input_rms, 0.5f);
  EXPECT_EQ(out.output_rms, 0.0f);
  auto bars = dsp.meter_bars();
  EXPECT_GT(bars.raw_bars[10], 0.8f);
  EXPECT_EQ(bars.processed_bars, MeterRow{});

  auto nothing = dsp.process({}, 1, kSteadyMs);
  EXPECT_EQ(nothing.input_rms, 0.0f);
  EXPECT_EQ(dsp.meter_bars(), bars);
  EXPECT_EQ(dsp.pending_samples(), 479u);
}

TEST(AudioDspFraming, AChannelChangeDropsTheOldLayoutsLeftovers) {
  // 301 mono samples wait; joined to a stereo stream they would put every
  // right sample on the left from then on.
  AudioDsp dsp(live({}));
  std::vector<float> mono(301, 0.9f);
  ASSERT_TRUE(dsp.process(mono, 1, kSteadyMs).samples.empty());
  std::vector<float> stereo(3 * 900);
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    stereo[i] = 0.25f;       // left
    stereo[i + 1] = -0.25f;  // right
  }
  std::vector<float> emitted;
  for (std::size_t at = 0; at < stereo.size(); at += 900) {
    auto out = dsp.process(std::span(stereo).subspan(at, 900), 2, kSteadyMs);
    emitted.insert(emitted.end(), out.samples.begin(), out.samples.end());
  }
  ASSERT_EQ(emitted.size(), 2 * 960u);
  EXPECT_TRUE(std::equal(emitted.begin(), emitted.end(), stereo.begin()));
  EXPECT_EQ(dsp.pending_samples(), 3 * 900u - 2 * 960u);
}

// Records every call; never allocates on the block path once reserved.
class RecordingProcessor final : public PluginProcessor {
 public:
  struct Call {
    std::string entry;
    std::size_t occurrence;
    std::size_t samples;
    std::size_t channels;
    double queued_ms;
    bool operator==(const Call&) const = default;
  };
  explicit RecordingProcessor(std::vector<Call>* calls) : calls_(calls) {}
  void process(std::string_view entry, std::size_t occurrence, std::span<float> samples,
               std::size_t channels, double queued_ms) override {
    calls_->push_back({std::string(entry), occurrence, samples.size(), channels, queued_ms});
    for (float& x : samples) x *= 0.5f;
  }

 private:
  std::vector<Call>* calls_;
};

TEST(AudioDspChain, CallsThePluginProcessorWithOccurrences) {
  AudioDsp dsp(live({"Plugin:a", "Plugins", "Plugin:a", "plugin:x", "Plugin:"}));
  std::vector<RecordingProcessor::Call> calls;
  dsp.set_plugin_processor(std::make_unique<RecordingProcessor>(&calls));
  std::vector<float> block(960, 0.4f);
  auto out = dsp.process(block, 2, 42.0);
  const std::vector<RecordingProcessor::Call> want = {{"Plugin:a", 0, 960, 2, 42.0},
                                                      {"Plugins", 0, 960, 2, 42.0},
                                                      {"Plugin:a", 1, 960, 2, 42.0},
                                                      {"Plugin:", 0, 960, 2, 42.0}};
  EXPECT_EQ(calls, want);
  // Each call works on what the one before it left.
  EXPECT_FLOAT_EQ(out.samples[0], 0.4f / 16.0f);

  dsp.set_plugin_processor(nullptr);
  calls.clear();
  EXPECT_FLOAT_EQ(dsp.process(block, 2, 42.0).samples[0], 0.4f);
  EXPECT_TRUE(calls.empty());
}

TEST(AudioDspChain, RunsStagesInListOrderAndRepeats) {
  // VAD after the amplifier measures the amplified block; listed twice, the
  // amplifier runs twice.
  auto shared = live({"Amplifier", "Amplifier", "Equalizer", "Dereverb", "AGC"});
  replace(*shared, [](AudioDspSettings& s) { s.gain_db = 6.0f; });
  AudioDsp dsp(shared);
  std::vector<float> block(480, 0.1f);
  auto out = dsp.process(block, 1, kSteadyMs);
  float twice = 0.1f * amplifier_factor(6.0f) * amplifier_factor(6.0f);
  for (float x : out.samples) ASSERT_FLOAT_EQ(x, twice);
}

TEST(AudioDspChain, SoftClipsTheOutputOfAnEmptyChain) {
  AudioDsp dsp(live({}));
  std::vector<float> block(480, 0.0f);
  block[0] = 0.5f;
  block[1] = 1.5f;
  block[2] = 3.0f;
  block[3] = -1.5f;
  auto out = dsp.process(block, 1, kSteadyMs);
  EXPECT_FLOAT_EQ(out.samples[0], 0.5f);
  EXPECT_NEAR(out.samples[1], 0.97678f, 1e-5f);
  EXPECT_FLOAT_EQ(out.samples[2], 1.0f);
  EXPECT_NEAR(out.samples[3], -0.97678f, 1e-5f);
}

TEST(AudioDspChain, DriftStretchesOrShortensByOneSampleFrame) {
  AudioDsp dsp(live({}));
  std::vector<float> block(960);
  std::iota(block.begin(), block.end(), 0.0f);
  for (float& x : block) x /= 2000.0f;
  const float last_left = block[958];
  const float last_right = block[959];
  for (int i = 0; i < 3; ++i) {
    auto out = out_of(dsp.process(block, 2, 10.0));
    ASSERT_EQ(out.size(), 962u) << i;
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin()));
    EXPECT_FLOAT_EQ(out[960], last_left);
    EXPECT_FLOAT_EQ(out[961], last_right);
  }
  EXPECT_EQ(dsp.process(block, 2, 10.0).samples.size(), 960u);
  auto shorter = out_of(dsp.process(block, 2, 400.0));
  ASSERT_EQ(shorter.size(), 958u);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), block.begin() + 2));
}

// A change starts in the very next block and is whole by its last frame (the block
// blends into it, so that it is no click); the block after runs it alone.
TEST(AudioDspChain, ALiveChangeReachesTheVeryNextBlock) {
  auto shared = live({"AGC", "Amplifier"});
  AudioDsp dsp(shared);
  auto signal = testing::sine(480 * 4, 440.0, 0.1f);
  auto block = [&](std::size_t b) { return std::span<const float>(signal.data() + b * 480, 480); };

  auto out = out_of(dsp.process(block(0), 1, kSteadyMs));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), block(0).begin()));

  replace(*shared, [](AudioDspSettings& s) { s.agc_enabled = true; });
  std::vector<float> expected(block(1).begin(), block(1).end());
  Agc agc;
  agc.process(expected, AgcParams::from(50.0f, 50.0f, 16000.0f));
  out = out_of(dsp.process(block(1), 1, kSteadyMs));
  EXPECT_NE(out[1], block(1)[1]);
  EXPECT_FLOAT_EQ(out.back(), expected.back());

  replace(*shared, [](AudioDspSettings& s) {
    s.agc_enabled = false;
    s.gain_db = -6.0f;
  });
  out = out_of(dsp.process(block(2), 1, kSteadyMs));
  EXPECT_FLOAT_EQ(out.back(), block(2).back() * amplifier_factor(-6.0f));
  out = out_of(dsp.process(block(3), 1, kSteadyMs));
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_FLOAT_EQ(out[i], block(3)[i] * amplifier_factor(-6.0f)) << i;
  }
}

TEST(AudioDspChain, ConcurrentReplacementsNeverMixTwoRecords) {
  // Record A: one amplifier at +6 dB; B: two amplifiers at -6 dB. A block made
  // from parts of both (A's chain with B's gain, or the reverse) would show at its
  // end, where a new gain has been reached.
  auto shared = live({"Amplifier"});
  replace(*shared, [](AudioDspSettings& s) { s.gain_db = 6.0f; });
  const float a = 0.1f * amplifier_factor(6.0f);
  const float b = 0.1f * amplifier_factor(-6.0f) * amplifier_factor(-6.0f);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      replace(*shared, [i](AudioDspSettings& s) {
        s.gain_db = i % 2 ? 6.0f : -6.0f;
        s.processing_chain.assign(i % 2 ? 1 : 2, "Amplifier");
      });
    }
  });
  AudioDsp dsp(shared);
  std::vector<float> block(480, 0.1f);
  int seen_a = 0, seen_b = 0;
  for (int i = 0; i < 2000; ++i) {
    float x = dsp.process(block, 1, kSteadyMs).samples.back();
    if (x == a) {
      ++seen_a;
    } else if (x == b) {
      ++seen_b;
    } else {
      ADD_FAILURE() << "block " << i << " mixed two records: " << x;
      break;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(seen_a + seen_b, 2000);
}

TEST(AudioDspChain, ResetEmptiesTheReferenceOnly) {
  AudioDsp dsp(live({"AEC"}));
  std::vector<float> reference(100'000, 0.25f);
  dsp.push_far_end(reference);
  EXPECT_EQ(dsp.far_end().size(), 96'000u);
  std::vector<float> block(700, 0.1f);
  (void)dsp.process(block, 1, 10.0);
  auto bars = dsp.meter_bars();
  dsp.reset();
  EXPECT_TRUE(dsp.far_end().empty());
  EXPECT_EQ(dsp.pending_samples(), 220u);
  EXPECT_EQ(dsp.meter_bars(), bars);
  EXPECT_EQ(dsp.drift().low_streak(), 1u);
  EXPECT_FALSE(dsp.take_aec_failure().has_value());
}

// Does nothing and allocates nothing.
class QuietProcessor final : public PluginProcessor {
 public:
  void process(std::string_view, std::size_t, std::span<float> samples, std::size_t,
               double) override {
    for (float& x : samples) x *= 0.99f;
  }
};

TEST(AudioDspRealTime, TheCounterSeesAnAllocation) {
  testing::AllocationCounter counter;
  std::vector<float> probe(16);
  asm volatile("" : : "g"(probe.data()) : "memory");  // keeps the allocation
  EXPECT_EQ(counter.count(), 1u);
}

TEST(AudioDspRealTime, ThousandBlocksWithoutAllocating) {
  auto shared = live({"AEC", "NoiseReduction", "Dereverb", "Equalizer", "Amplifier", "AGC", "VAD",
                      "Plugins", "Plugin:dev.sonvex.example.with-a-long-node-id",
                      "Plugin:dev.sonvex.example.with-a-long-node-id", "Unknown entry"});
  replace(*shared, [](AudioDspSettings& s) {
    s.ns_enabled = true;
    s.ns_type = "Speexdsp";
    s.dereverb_enabled = true;
    s.agc_enabled = true;
    s.vad_enabled = true;
    s.aec_enabled = true;
    s.gain_db = 3.0f;
    s.equalizer.enabled = true;
    s.equalizer.gains = {3, -2, 0, 1, 4, -6, 2, 0, 5, -1};
  });
  AudioDsp dsp(shared);
  dsp.set_plugin_processor(std::make_unique<QuietProcessor>());
  auto signal = testing::speech_like(48'000 * 12);
  std::vector<float> reference(2'000, 0.1f);
  // The Silvane models are built, and their sessions' scratch grown, on the
  // first stereo block that needs them; that block may allocate.
  replace(*shared, [](AudioDspSettings& s) { s.ns_type = "Silvane"; });
  (void)dsp.process(std::span(signal).subspan(0, 1'920), 2, 100.0);
  replace(*shared, [](AudioDspSettings& s) { s.ns_type = "Speexdsp"; });
  // The echo canceller builds its model runner on its first block.
  dsp.push_far_end(reference);
  (void)dsp.process(std::span(signal).first(960), 1, kSteadyMs);
  // Odd sizes keep samples pending; queue fills on both sides of the band make
  // the drift step stretch and shorten; a live change halfway through
  // switches engines and equalizer gains.
  const std::size_t sizes[] = {441, 480, 960, 1'000, 13, 2'400};
  const double queues[] = {10.0, 100.0, 400.0, 5.0, 250.0};
  std::size_t at = 0;
  std::size_t emitted = 0;
  std::size_t allocations = 0;
  for (int i = 0; i < 1000; ++i) {
    if (i == 250) replace(*shared, [](AudioDspSettings& s) { s.ns_type = "Silvane"; });
    if (i == 500) {
      replace(*shared, [](AudioDspSettings& s) {
        s.ns_type = "RNNoise";
        s.equalizer.gains = {0, 0, 6};
        s.processing_chain.push_back("Plugin:another.node");
      });
    }
    std::size_t channels = i % 7 == 0 ? 2 : 1;
    std::size_t n = sizes[i % std::size(sizes)] * channels;
    if (at + n > signal.size()) at = 0;
    testing::AllocationCounter counter;
    dsp.push_far_end(reference);
    auto out =
        dsp.process(std::span(signal).subspan(at, n), channels, queues[i % std::size(queues)]);
    (void)dsp.take_aec_failure();
    (void)dsp.meter_bars();
    allocations += counter.count();
    emitted += out.samples.size();
    at += n;
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(emitted, 400'000u);
  EXPECT_EQ(dsp.dropped_chain_entries(), 0u);
}

}  // namespace
}  // namespace sonvex_audio::dsp

namespace sonvex_audio::dsp {
namespace {

struct SwitchCase {
  const char* name;
  std::optional<NsEngine> from;  // none: noise reduction off
  std::optional<NsEngine> to;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

const SwitchCase kSwitchCases[] = {
    {"OffToSilvane", std::nullopt, NsEngine::Silvane},
    {"SilvaneToRnnoise", NsEngine::Silvane, NsEngine::Rnnoise},
    {"RnnoiseToSilvane", NsEngine::Rnnoise, NsEngine::Silvane},
    {"RnnoiseToSpeexdsp", NsEngine::Rnnoise, NsEngine::Speexdsp},
    {"SilvaneToOff", NsEngine::Silvane, std::nullopt},
    {"OffToRnnoise", std::nullopt, NsEngine::Rnnoise},
};

void set_engine(SharedDspSettings& shared, std::optional<NsEngine> engine) {
  replace(shared, [&](AudioDspSettings& s) {
    s.ns_enabled = engine.has_value();
    if (engine) s.ns_type = std::string(ns_engine_name(*engine));
    s.ns_intensity_percent = 100.0f;
  });
}

// The input in 10 ms blocks through a chain prepared as the audio thread prepares it,
// `change` made before block `at` (never when at is past the end). Counts what the
// blocks around the change allocate.
template <class Change>
std::vector<float> through_switch(const std::vector<float>& input,
                                  std::shared_ptr<SharedDspSettings> shared, std::size_t at,
                                  Change&& change, std::size_t* allocations) {
  AudioDsp dsp(std::move(shared));
  dsp.prepare_engines();
  std::vector<float> out;
  out.reserve(input.size() + 480);
  for (std::size_t b = 0; (b + 1) * 480 <= input.size(); ++b) {
    if (b == at) change();
    const bool watched = b + 5 > at && b < at + 5;
    std::optional<testing::AllocationCounter> counter;
    if (watched && allocations) counter.emplace();
    auto block = dsp.process(std::span(input).subspan(b * 480, 480), 1, kSteadyMs);
    if (counter) *allocations += counter->count();
    counter.reset();
    out.insert(out.end(), block.samples.begin(), block.samples.end());
  }
  return out;
}

// The input in 10 ms blocks through a chain of noise reduction alone, prepared as the
// audio thread prepares it, the engine switched to `after` from block `at` on (never
// when at is past the end). Counts what the blocks around the switch allocate.
std::vector<float> through(const std::vector<float>& input, std::optional<NsEngine> before,
                           std::optional<NsEngine> after, std::size_t at,
                           std::size_t* allocations = nullptr) {
  auto shared = live({"NoiseReduction"});
  set_engine(*shared, before);
  return through_switch(
      input, shared, at, [&] { set_engine(*shared, after); }, allocations);
}

// The longest stretch, in samples, around the switch in which the output falls to a
// tenth of the quieter of the two steady outputs (each engine run from the start),
// counted in 1 ms windows where both are clearly sounding; and the largest sample step
// there against the largest step of either steady output.
struct Gap {
  std::size_t longest_dip = 0;
  float step_ratio = 0.0f;
  long step_at = 0;  // where the largest step is, in samples after the switch
};

Gap gap_at_switch(const std::vector<float>& out, const std::vector<float>& old_out,
                  const std::vector<float>& new_out, std::size_t switch_at) {
  Gap gap;
  const std::size_t from = switch_at - 4800, to = std::min(out.size(), switch_at + 9600);
  std::size_t dip = 0;
  for (std::size_t w = from; w + 48 <= to; w += 48) {
    const float a = rms(std::span(old_out).subspan(w, 48));
    const float b = rms(std::span(new_out).subspan(w, 48));
    const float o = rms(std::span(out).subspan(w, 48));
    if (std::min(a, b) > 0.01f && o < 0.1f * std::min(a, b)) {
      dip += 48;
      gap.longest_dip = std::max(gap.longest_dip, dip);
    } else {
      dip = 0;
    }
  }
  float steady_step = 1e-6f, step = 0.0f;
  for (std::size_t i = from + 1; i < to; ++i) {
    steady_step = std::max({steady_step, std::abs(old_out[i] - old_out[i - 1]),
                            std::abs(new_out[i] - new_out[i - 1])});
    if (std::abs(out[i] - out[i - 1]) > step) {
      step = std::abs(out[i] - out[i - 1]);
      gap.step_at = static_cast<long>(i) - static_cast<long>(switch_at);
    }
  }
  gap.step_ratio = step / steady_step;
  return gap;
}

class EngineSwitch : public ::testing::TestWithParam<SwitchCase> {};

// Switching the noise-reduction engine while a voice streams leaves no hole: the blocks
// around the switch build and allocate nothing (a model built there makes the block
// late, which the device hears as a cut), nowhere around the switch does the output
// sink to a tenth of what either engine makes of the voice for more than 2 ms, and no
// sample jumps by more than half again the steepest step of either engine's own output.
TEST_P(EngineSwitch, LeavesNoGapOver2Ms) {
  const auto [name, from, to] = GetParam();
  const auto input = testing::speech_like(48000 * 3, 7);
  // The switch comes 1.5 s in, at the loudest 10 ms block near there.
  std::size_t at = 150;
  for (std::size_t b = 140; b < 160; ++b) {
    if (rms(std::span(input).subspan(b * 480, 480)) > rms(std::span(input).subspan(at * 480, 480)))
      at = b;
  }
  const auto old_out = through(input, from, from, input.size());
  const auto new_out = through(input, to, to, input.size());
  std::size_t allocations = 0;
  const auto out = through(input, from, to, at, &allocations);
  EXPECT_EQ(allocations, 0u) << "the switch built or grew something on the audio thread";
  ASSERT_EQ(out.size(), old_out.size());
  const Gap gap = gap_at_switch(out, old_out, new_out, at * 480);
  std::printf("%s: longest dip %.1f ms, step %.2f x the engines' steepest (%ld after)\n", name,
              static_cast<double>(gap.longest_dip) / 48.0, static_cast<double>(gap.step_ratio),
              gap.step_at);
  EXPECT_LT(gap.longest_dip, 96u) << "a dip of " << gap.longest_dip / 48.0 << " ms";
  EXPECT_LT(gap.step_ratio, 1.5f);
}

INSTANTIATE_TEST_SUITE_P(All, EngineSwitch, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_audio::dsp

namespace sonvex_audio::dsp {
namespace {

struct StageToggle {
  const char* name;
  std::function<void(AudioDspSettings&)> on;   // switches the stage on, with its settings
  std::function<void(AudioDspSettings&)> off;  // what a user changes to switch it off
};

void PrintTo(const StageToggle& c, std::ostream* os) { *os << c.name; }

const StageToggle kStageToggles[] = {
    {"Dereverb", [](AudioDspSettings& s) { s.dereverb_enabled = true; },
     [](AudioDspSettings& s) { s.dereverb_enabled = false; }},
    {"DereverbLevel", [](AudioDspSettings& s) { s.dereverb_enabled = true; },
     [](AudioDspSettings& s) { s.dereverb_level_percent = 0.0f; }},
    {"Agc", [](AudioDspSettings& s) { s.agc_enabled = true; },
     [](AudioDspSettings& s) { s.agc_enabled = false; }},
    {"Gate",  // set to close on the tone
     [](AudioDspSettings& s) {
       s.vad_enabled = true;
       s.vad_threshold_dbfs = -3.0f;
     },
     [](AudioDspSettings& s) { s.vad_enabled = false; }},
    {"Gain", [](AudioDspSettings& s) { s.gain_db = 12.0f; },
     [](AudioDspSettings& s) { s.gain_db = 0.0f; }},
    {"GainStep", [](AudioDspSettings& s) { s.gain_db = 6.0f; },
     [](AudioDspSettings& s) { s.gain_db = 3.0f; }},
    {"Equalizer",
     [](AudioDspSettings& s) {
       s.equalizer.enabled = true;
       s.equalizer.pre_amp = 3.0f;
       s.equalizer.gains = {6, 6, 3, 0, -3, -6, -6, 0, 3, 6};
     },
     [](AudioDspSettings& s) { s.equalizer.enabled = false; }},
    {"EqualizerBand",  // a band slider moved by 12 dB at the tone
     [](AudioDspSettings& s) {
       s.equalizer.enabled = true;
       s.equalizer.gains = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0};
     },
     [](AudioDspSettings& s) { s.equalizer.gains[3] = -6.0f; }},
};

// The input through the whole built-in chain with the stage on from the start (when
// `on_at_start`) or off, switched the other way at block `at` when `switch_it`.
std::vector<float> through_chain(const std::vector<float>& input, const StageToggle& toggle,
                                 bool on_at_start, std::size_t at, bool switch_it,
                                 std::size_t* allocations = nullptr) {
  auto shared = live(default_chain());
  replace(*shared, toggle.on);
  if (!on_at_start) replace(*shared, toggle.off);
  return through_switch(
      input, shared, switch_it ? at : input.size(),
      [&] { replace(*shared, on_at_start ? toggle.off : toggle.on); }, allocations);
}

class StageSwitch : public ::testing::TestWithParam<StageToggle> {};

// Turning a stage on or off while a voice streams builds nothing on the audio thread
// and makes no click: no sample steps by more than half again the steepest step of the
// chain's own output with the stage on or off.
TEST_P(StageSwitch, OnOrOffMakesNoClick) {
  const auto& toggle = GetParam();
  // A low steady tone: its own steps are small, so a jump in level shows; the switch
  // comes at one of its peaks.
  const std::size_t at = 150;
  std::vector<float> input(48000 * 3);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double t = (static_cast<double>(i) - static_cast<double>(at * 480)) / 48000.0;
    input[i] = static_cast<float>(0.25 * std::cos(2.0 * std::numbers::pi * 220.0 * t));
  }
  for (bool turning_off : {false, true}) {
    SCOPED_TRACE(turning_off ? "off" : "on");
    const auto with = through_chain(input, toggle, true, at, false);
    const auto without = through_chain(input, toggle, false, at, false);
    std::size_t allocations = 0;
    const auto out = through_chain(input, toggle, turning_off, at, true, &allocations);
    EXPECT_EQ(allocations, 0u);
    const Gap gap =
        gap_at_switch(out, turning_off ? with : without, turning_off ? without : with, at * 480);
    std::printf("%s %s: step %.2f x the steepest (%ld after), longest dip %.1f ms\n", toggle.name,
                turning_off ? "off" : "on", static_cast<double>(gap.step_ratio), gap.step_at,
                static_cast<double>(gap.longest_dip) / 48.0);
    EXPECT_LT(gap.step_ratio, 1.5f);
  }
}

INSTANTIATE_TEST_SUITE_P(All, StageSwitch, ::testing::ValuesIn(kStageToggles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_audio::dsp
