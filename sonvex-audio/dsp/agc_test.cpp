#include "sonvex-audio/dsp/agc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

const AgcParams kDefaults = AgcParams::from(50.0f, 50.0f, 16000.0f);

void run_blocks(Agc& agc, const std::vector<float>& signal) {
  std::vector<float> block;
  for (std::size_t at = 0; at < signal.size(); at += 480) {
    block.assign(signal.begin() + static_cast<std::ptrdiff_t>(at),
                 signal.begin() + static_cast<std::ptrdiff_t>(std::min(at + 480, signal.size())));
    agc.process(block, kDefaults);
  }
}

struct SettleCase {
  const char* name;
  float peak;
  float envelope;
  float gain;
  float gain_tolerance;
};

// A steady 440 Hz sine: quiet input is lifted up to the 5x limit, loud input
// brought down towards the target.
constexpr SettleCase kSettleCases[] = {
    {"quiet_sine_hits_the_upper_limit", 0.1f, 0.087f, 5.0f, 1e-4f},
    {"loud_sine_is_brought_down", 0.9f, 0.786f, 0.62f, 0.02f},
};

TEST(Agc, SettlesOnASteadySine) {
  for (const auto& c : kSettleCases) {
    SCOPED_TRACE(c.name);
    Agc agc;
    run_blocks(agc, testing::sine(3 * 48000, 440.0, c.peak));
    EXPECT_NEAR(agc.envelope(), c.envelope, 0.01f);
    EXPECT_NEAR(agc.gain(), c.gain, c.gain_tolerance);
  }
}

TEST(Agc, ScalesEachSampleByTheGainAfterItsUpdate) {
  Agc agc;
  std::vector<float> block = {0.5f};
  agc.process(block, kDefaults);
  // envelope 0.025 -> desired 0.4883 / 0.025, clamped to 5; gain 1 + 4 * 0.005.
  EXPECT_FLOAT_EQ(agc.envelope(), 0.025f);
  EXPECT_FLOAT_EQ(agc.gain(), 1.02f);
  EXPECT_FLOAT_EQ(block[0], 0.5f * 1.02f);
}

TEST(Agc, RelaxesTowardsUnityOnSilence) {
  Agc agc;
  run_blocks(agc, testing::sine(48000, 440.0, 0.1f));
  ASSERT_GT(agc.gain(), 4.9f);
  // Let the envelope fall below the silence threshold, then watch one sample.
  run_blocks(agc, std::vector<float>(960, 0.0f));
  ASSERT_LE(agc.envelope(), 0.005f);
  float before = agc.gain();
  std::vector<float> one = {0.0f};
  agc.process(one, kDefaults);
  EXPECT_NEAR(agc.gain() - 1.0f, (before - 1.0f) * 0.998f, 1e-6f);
  EXPECT_LT(agc.gain(), before);
  EXPECT_GT(agc.gain(), 1.0f);
}

}  // namespace
}  // namespace sonvex_audio::dsp
