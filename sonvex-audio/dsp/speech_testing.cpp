/*
 * Builds repeatable 48 kHz test signals. speech_like() takes both its random choices and its noise
 * samples from one Noise sequence, so the order of next() calls is part of the result: adding,
 * removing or moving a call changes the signal from there on. The other two generators fill their
 * buffer in a single pass.
 */
#include "sonvex-audio/dsp/speech_testing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace sonvex_audio::testing {
namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Uniform in [-1, 1) from the raw engine output, so the values do not depend on
// the standard library's distributions.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : engine_(seed) {}
  // The engine yields 0 to 2^32 - 1; dividing by 2^31 gives a range from 0 to just below 2, which
  // is then centred on zero.
  double next() { return static_cast<double>(engine_()) / 2147483648.0 - 1.0; }

 private:
  std::mt19937 engine_;
};

// Formant weight of a harmonic: three resonances of an open vowel.
double formant_weight(double hz) {
  // Each pair is a centre and a half width in Hz. A resonance weighs 1 at its centre and 0.5 one
  // width away, as the first does at 830 Hz.
  constexpr double kFormants[3][2] = {{700.0, 130.0}, {1220.0, 150.0}, {2600.0, 250.0}};
  double w = 0.0;
  for (const auto& f : kFormants) {
    double d = (hz - f[0]) / f[1];
    w += 1.0 / (1.0 + d * d);
  }
  return w;
}

}  // namespace

std::vector<float> speech_like(std::size_t samples, std::uint32_t seed) {
  Noise noise(seed);
  std::vector<float> out(samples);
  double phase = 0.0;
  std::size_t n = 0;
  while (n < samples) {
    // A syllable of 120-320 ms, sometimes followed by a pause, sometimes a burst.
    auto length = static_cast<std::size_t>((0.12 + 0.1 * (noise.next() + 1.0)) * kRate);
    double pitch = 90.0 + 65.0 * (noise.next() + 1.0);
    double glide = 40.0 * noise.next();
    double loudness = 0.25 + 0.1 * (noise.next() + 1.0);
    // True for about a quarter of the syllables, since next() is uniform over [-1, 1).
    bool fricative = noise.next() > 0.5;
    for (std::size_t i = 0; i < length && n < samples; ++i, ++n) {
      double t = static_cast<double>(i) / static_cast<double>(length);
      double f0 = pitch + glide * t;
      // The phase is accumulated instead of computed from the time, so the gliding pitch causes no
      // jump in the waveform.
      phase += kTwoPi * f0 / kRate;
      // Removing a full turn keeps the phase small and leaves sin(h * phase) unchanged, because h
      // is a whole number.
      if (phase > kTwoPi) phase -= kTwoPi;
      double voiced = 0.0;
      // Harmonics stay below 4 kHz: at 200 Hz, h runs from 1 to 19.
      for (int h = 1; h * f0 < 4000.0; ++h) {
        voiced += formant_weight(h * f0) * std::sin(h * phase) / h;
      }
      // Zero at the start and near zero at the end; squaring it below makes the syllable fade in
      // and out gently.
      double envelope = std::sin(std::numbers::pi * t);
      double s = loudness * envelope * envelope * voiced * 0.5;
      // The burst fills the last 30 % of the syllable, under a half sine that rises from 0 at t =
      // 0.7 and falls back towards 0 at the end.
      if (fricative && t > 0.7)
        s += 0.08 * noise.next() * std::sin(std::numbers::pi * (t - 0.7) / 0.3);
      out[n] = static_cast<float>(s + 0.001 * noise.next());
    }
    // True for about 35 % of the syllables; the pause lasts 50 to 250 ms and holds only the noise
    // floor.
    if (noise.next() > 0.3) {
      auto pause = static_cast<std::size_t>((0.05 + 0.1 * (noise.next() + 1.0)) * kRate);
      for (std::size_t i = 0; i < pause && n < samples; ++i, ++n) {
        out[n] = static_cast<float>(0.001 * noise.next());
      }
    }
  }
  for (float& x : out) x = std::clamp(x, -0.8f, 0.8f);
  return out;
}

std::vector<float> sine(std::size_t samples, double frequency_hz, float peak) {
  std::vector<float> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    out[n] =
        peak * static_cast<float>(std::sin(kTwoPi * frequency_hz * static_cast<double>(n) / kRate));
  }
  return out;
}

std::vector<float> white_noise(std::size_t samples, float peak, std::uint32_t seed) {
  Noise noise(seed);
  std::vector<float> out(samples);
  for (float& x : out) x = peak * static_cast<float>(noise.next());
  return out;
}

}  // namespace sonvex_audio::testing
