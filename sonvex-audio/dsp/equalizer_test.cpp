/*
 * Checks the coefficient formulas against fixed numbers and the block processing against a
 * deliberately simple sample-by-sample cascade. The central test feeds identical blocks to an
 * Equalizer and to a bare EqualizerState whose coefficients are recomputed with the same gains,
 * then demands equal samples and equal filter memories. The remaining tests cover gain lists of
 * the wrong length, flat settings, the separation of the stereo banks and a gain change in
 * mid-signal.
 */
#include "sonvex-audio/dsp/equalizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

std::array<float, kEqualizerBands> gains_with(std::size_t band, float gain_db) {
  std::array<float, kEqualizerBands> gains{};
  gains[band] = gain_db;
  return gains;
}

float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float x : samples) p = std::max(p, std::fabs(x));
  return p;
}

// With 6 dB at 1 kHz, a = 10^(6/40) = 1.412538 and alpha = sin(2 pi / 48) / 2 = 0.065263, so b0 =
// (1 + 0.092187) / (1 + 0.046203) = 1.043953. b1 and a1 come from the same expression, hence the
// exact comparison between them.
TEST(Equalizer, PeakingCoefficientsMatchTheCookbook) {
  EqualizerState state;
  equalizer_coefficients(state, 0.0f, gains_with(5, 6.0f));  // 1 kHz
  for (const auto* bank : {&state.left, &state.right}) {
    const Biquad& f = (*bank)[5];
    EXPECT_NEAR(f.b0, 1.043953, 1e-6);
    EXPECT_NEAR(f.b1, -1.895321, 1e-6);
    EXPECT_DOUBLE_EQ(f.a1, f.b1);
    EXPECT_NEAR(f.b2, 0.867722, 1e-6);
    EXPECT_NEAR(f.a2, 0.911675, 1e-6);
  }
  EXPECT_FLOAT_EQ(state.pre_amp, 1.0f);
  equalizer_coefficients(state, 6.0f, {});
  EXPECT_NEAR(state.pre_amp, 1.995262f, 1e-6f);
}

TEST(Equalizer, MissingBandsAreFlatAndExtraGainsIgnored) {
  EqualizerState flat;
  equalizer_coefficients(flat, 0.0f, {});
  EqualizerConfig five;
  five.gains = {3, 3, 3, 3, 3};
  EqualizerState state;
  equalizer_coefficients(state, five);
  for (std::size_t i = 5; i < kEqualizerBands; ++i) {
    EXPECT_DOUBLE_EQ(state.left[i].b0, flat.left[i].b0) << i;
    EXPECT_DOUBLE_EQ(state.left[i].a2, flat.left[i].a2) << i;
  }
  EqualizerConfig twelve;
  twelve.gains.assign(12, 0.0f);
  // Index 10 is one past the last band, so its 12 dB must leave all ten filters flat.
  twelve.gains[10] = 12.0f;
  equalizer_coefficients(state, twelve);
  for (std::size_t i = 0; i < kEqualizerBands; ++i) {
    EXPECT_DOUBLE_EQ(state.left[i].b0, flat.left[i].b0) << i;
  }
}

// The cascade as written: every sample through filters 0 to 9 in turn.
void plain_cascade(EqualizerState& state, std::span<float> block, std::size_t channels) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    auto& bank = channels == 2 && i % 2 == 1 ? state.right : state.left;
    // The pre-amplification is multiplied in f32 and only then widened, as run_bank does; widening
    // first would round differently and break the exact comparison.
    double v = static_cast<double>(block[i] * state.pre_amp);
    for (Biquad& filter : bank) v = filter.process(v);
    block[i] = static_cast<float>(v);
  }
}

TEST(Equalizer, MatchesThePlainCascadeBitForBit) {
  // Lengths around the ten-filter pipeline depth, odd stereo lengths, and gain
  // changes between blocks with the memories carried over.
  const std::size_t lengths[] = {1, 5, 9, 10, 11, 19, 480, 961, 960, 3};
  for (std::size_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    Equalizer eq;
    // Copied before any audio runs, so both sides start with the same coefficients and zero
    // memories.
    EqualizerState reference = eq.state();
    auto signal = testing::speech_like(4000, 9);
    std::size_t at = 0;
    for (std::size_t round = 0; round < std::size(lengths); ++round) {
      std::array<float, kEqualizerBands> gains{};
      for (std::size_t b = 0; b < kEqualizerBands; ++b) {
        // Spreads the gains over -12 to 12 dB, different in each round: band 4 in round 0 gets 28
        // % 25 - 12 = -9 dB.
        gains[b] = static_cast<float>((b * 7 + round * 3) % 25) - 12.0f;
      }
      eq.configure(static_cast<float>(round) - 4.0f, gains);
      equalizer_coefficients(reference, static_cast<float>(round) - 4.0f, gains);
      std::vector<float> got(signal.begin() + static_cast<std::ptrdiff_t>(at),
                             signal.begin() + static_cast<std::ptrdiff_t>(at + lengths[round]));
      auto want = got;
      at += lengths[round];
      eq.process(got, channels);
      plain_cascade(reference, want, channels);
      ASSERT_EQ(got, want) << "round " << round;
    }
    // Equal output alone would not show that the lanes were stored back correctly after the last
    // block, so a memory from each bank is compared too.
    for (std::size_t b = 0; b < kEqualizerBands; ++b) {
      EXPECT_EQ(eq.state().left[b].y1, reference.left[b].y1);
      EXPECT_EQ(eq.state().right[b].x2, reference.right[b].x2);
    }
  }
}

TEST(Equalizer, FlatSettingsLeaveTheBlockUnchanged) {
  Equalizer eq;
  auto signal = testing::speech_like(4800);
  auto mono = signal;
  eq.process(mono, 1);
  // At 0 dB the numerator and denominator coefficients coincide, which cancels the filter only up
  // to rounding; hence a tolerance here, but exact equality for the unsupported channel count
  // below.
  for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(mono[i], signal[i], 1e-6f) << i;

  auto three = signal;
  eq.process(three, 3);
  EXPECT_EQ(three, signal);
}

TEST(Equalizer, BoostsItsBandAndKeepsStereoBanksApart) {
  Equalizer eq;
  eq.configure(0.0f, gains_with(5, 6.0f));
  auto tone = testing::sine(9600, 1000.0, 0.1f);
  std::vector<float> stereo(2 * tone.size(), 0.0f);
  for (std::size_t i = 0; i < tone.size(); ++i) stereo[2 * i + 1] = tone[i];
  eq.process(stereo, 2);

  std::vector<float> left, right;
  for (std::size_t i = 4800; i < tone.size(); ++i) {  // after the filters settle
    left.push_back(stereo[2 * i]);
    right.push_back(stereo[2 * i + 1]);
  }
  // Silence through zero memories stays exactly zero, so any leak from the right channel would
  // show.
  EXPECT_EQ(peak(left), 0.0f);
  EXPECT_NEAR(peak(right), 0.1f * 1.995262f, 0.005f);
}

TEST(Equalizer, AGainChangeKeepsTheFilterMemories) {
  Equalizer eq;
  eq.configure(0.0f, gains_with(5, 6.0f));
  auto tone = testing::sine(960, 1000.0, 0.1f);
  eq.process(tone, 1);
  double y1 = eq.state().left[5].y1;
  // Guards the comparison below: a zero memory would also pass if configure() had cleared it.
  ASSERT_NE(y1, 0.0);
  eq.configure(0.0f, gains_with(5, -6.0f));
  EXPECT_EQ(eq.state().left[5].y1, y1);
  // A cut of 6 dB gives b0 = 1 / 1.043953 = 0.9579, which proves that the new coefficients did
  // arrive.
  EXPECT_LT(eq.state().left[5].b0, 1.0);
}

}  // namespace
}  // namespace sonvex_audio::dsp
