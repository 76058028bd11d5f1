#include "sonvex-audio/dsp/noise_subtractor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace sonvex_audio::dsp {
namespace {

kiss_fftr_cfg make_config(bool inverse) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(SpectralSubtractor::kFrameSamples),
                                      inverse ? 1 : 0, nullptr, nullptr);
  if (cfg == nullptr) throw std::bad_alloc();
  return cfg;
}

}  // namespace

float intensity_fraction(float percent) noexcept {
  float k = percent / 100.0f;
  if (!(k > 0.0f)) return 0.0f;
  return std::min(k, 1.0f);
}

SpectralSubtractor::SpectralSubtractor()
    : forward_(make_config(false)), inverse_(make_config(true)) {}

void SpectralSubtractor::process(std::span<float> samples, float intensity_percent) noexcept {
  float k = intensity_fraction(intensity_percent);
  for (std::size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples) {
    process_block(samples.data() + at, k);
  }
}

// The real transforms give exactly the spectrum of the complex ones for real
// input: bins 1 to 239 mirror as conjugates, and the imaginary parts of bins 0
// and 240 never reach the real output of the inverse.
void SpectralSubtractor::process_block(float* block, float k) noexcept {
  auto& spectrum = spectrum_;
  kiss_fftr(forward_.get(), block, spectrum.data());
  const float reduction = 2.0f * k;
  for (std::size_t b = 0; b < kBins; ++b) {
    float re = spectrum[b].r;
    float im = spectrum[b].i;
    float magnitude = std::sqrt(re * re + im * im);
    // One absurd block must not poison the estimate for good: what it learns is
    // bounded by a full-scale bin, and a non-finite bin starts it afresh.
    if (std::isfinite(magnitude)) {
      noise_[b] = std::min(magnitude, kNoiseCeiling) * kSmoothing + noise_[b] * kKeep;
    } else {
      noise_[b] = 0.0f;
    }
    float w = magnitude - reduction * noise_[b];
    float floor = kFloor * magnitude;
    if (!(w > floor) && !std::isnan(floor)) w = floor;
    if (magnitude > 0.0f && magnitude < std::numeric_limits<float>::infinity()) {
      // w * (cos phi, sin phi) with phi the bin's phase.
      float scale = w / magnitude;
      spectrum[b].r = re * scale;
      spectrum[b].i = im * scale;
    } else {
      float phase = std::atan2(im, re);
      spectrum[b].r = w * std::cos(phase);
      spectrum[b].i = w * std::sin(phase);
    }
  }
  kiss_fftri(inverse_.get(), spectrum.data(), block);
  for (std::size_t i = 0; i < kFrameSamples; ++i) block[i] /= static_cast<float>(kFrameSamples);
}

}  // namespace sonvex_audio::dsp
