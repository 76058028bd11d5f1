/*
 * Generates sines and reduces signals to single numbers that tests can compare with a tolerance.
 * Sums run in double precision although the samples are floats, and empty input to the level
 * measurements gives 0 instead of a division by zero.
 */
#include "sonvex-audio/engine/signal_testing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonvex_audio::engine::testing {

std::vector<float> sine(double freq_hz, double amplitude, std::uint32_t rate_hz, std::size_t frames,
                        std::size_t channels, double phase) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v =
        amplitude *
        std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz + phase);
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v);
  }
  return out;
}

std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels,
                              std::size_t channel) {
  std::vector<float> out;
  for (std::size_t i = channel; i < interleaved.size(); i += channels)
    out.push_back(interleaved[i]);
  return out;
}

double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

double tone_amplitude(std::span<const float> x, std::uint32_t rate_hz, double freq_hz) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * freq_hz / rate_hz;
  // One cosine drives the whole recurrence; the last two states are enough to recover the real and
  // imaginary parts.
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  // Over whole cycles a sine of amplitude A has magnitude A * N / 2, hence the scaling: 0.5 over
  // 480 samples gives 120, and 2 * 120 / 480 = 0.5. A partial cycle at the end makes the result
  // slightly inexact.
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

double max_second_difference(std::span<const float> x) {
  double worst = 0.0;
  // Written as i + 1 < size so an empty span cannot wrap the unsigned bound; fewer than three
  // samples give 0.
  for (std::size_t i = 1; i + 1 < x.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(x[i + 1]) - 2.0 * x[i] + x[i - 1]));
  }
  return worst;
}

// For amplitude ratios, not power: 0.5 gives about -6.02, and 0 gives minus infinity.
double to_db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace sonvex_audio::engine::testing
