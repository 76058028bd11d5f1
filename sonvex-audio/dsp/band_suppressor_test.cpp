#include "sonvex-audio/dsp/band_suppressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "sonvex-audio/dsp/noise_reduction.hpp"
#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kHop = BandSuppressor::kFrameSamples;

// The "RNNoise" engine over a mono signal in blocks of 960, as the chain runs it.
std::vector<float> rnnoise(std::vector<float> signal, float intensity) {
  NoiseReduction nr(960);
  for (std::size_t at = 0; at + 960 <= signal.size(); at += 960) {
    nr.process(std::span(signal).subspan(at, 960), 1, NsEngine::Rnnoise, intensity);
  }
  return signal;
}

double energy(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += double(v) * v;
  return sum;
}

// White noise through a one-pole low-pass: most of its energy below 500 Hz, where
// speech has its own.
std::vector<float> rumble(std::size_t samples, float peak) {
  auto x = testing::white_noise(samples, 1.0f, 7);
  float y = 0.0f, top = 0.0f;
  for (float& v : x) {
    y += 0.06f * (v - y);
    v = y;
    top = std::max(top, std::abs(y));
  }
  for (float& v : x) v *= peak / top;
  return x;
}

TEST(BandSuppressor, SteadyNoiseAloneComesOutFarBelowItself) {
  struct Case {
    const char* name;
    std::vector<float> noise;
    double least_db;  // how much lower, at least
  };
  // The rumble shares its bands with voices, so less of it goes.
  const Case cases[] = {{"white", testing::white_noise(4 * kRate, 0.3f, 3), 20.0},
                        {"quiet_white", testing::white_noise(4 * kRate, 0.01f, 4), 20.0},
                        {"rumble", rumble(4 * kRate, 0.3f), 10.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = rnnoise(c.noise, 100.0f);
    // After a second for the noise floor to settle; the output is one hop late.
    const std::span<const float> in(c.noise.data() + kRate, 2 * kRate);
    const std::span<const float> left(out.data() + kRate + kHop, 2 * kRate);
    EXPECT_GT(10.0 * std::log10(energy(in) / energy(left)), c.least_db);
  }
}

TEST(BandSuppressor, SpeechKeepsItsLevel) {
  const auto input = testing::speech_like(4 * kRate);
  const auto out = rnnoise(input, 100.0f);
  // The output's part along the input, one hop late.
  const std::span<const float> ref(input.data() + kRate, 2 * kRate);
  const std::span<const float> got(out.data() + kRate + kHop, 2 * kRate);
  double along = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) along += double(ref[i]) * got[i];
  const double level_db = 20.0 * std::log10(along / energy(ref));
  EXPECT_GT(level_db, -1.5);
  EXPECT_LT(level_db, 0.5);
}

}  // namespace
}  // namespace sonvex_audio::dsp
