/*
 * Turns hops into spectra and back by windowed overlap-add. analyse() must precede synthesise(),
 * which inverts whatever the caller left in the spectrum and reuses the frame buffer for the
 * result. Each synthesise() or skip() then shifts the overlap by one hop, so one of them belongs
 * to each analysed hop.
 */
#include "sonvex-audio/dsp/hop_stft.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace sonvex_audio::dsp {
namespace {

kiss_fftr_cfg make_config(bool inverse) {
  kiss_fftr_cfg cfg =
      kiss_fftr_alloc(static_cast<int>(HopStft::kFrame), inverse ? 1 : 0, nullptr, nullptr);
  if (cfg == nullptr) throw std::bad_alloc();
  return cfg;
}

}  // namespace

HopStft::HopStft() : forward_(make_config(false)), inverse_(make_config(true)) {
  double energy = 0.0;
  for (std::size_t i = 0; i < kFrame; ++i) {
    // N - 1 in the denominator: w[0] = w[959] = 0.
    const double c =
        std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFrame - 1));
    // The root is taken because the window is applied twice, before and after the transform, and
    // the product is a plain Hann window.
    window_[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * c));
    energy += static_cast<double>(window_[i]) * window_[i];
  }
  // The squared window sums to 479.5, so m = 479.5 / 480 and the normaliser is about 1.0005.
  const double m = energy / static_cast<double>(kHop);
  normaliser_ = m > 0.001 ? static_cast<float>(1.0 / std::sqrt(m)) : 1.0f;
}

void HopStft::analyse(std::span<const float, kHop> hop) noexcept {
  for (std::size_t i = 0; i < kHop; ++i) {
    frame_[i] = previous_[i] * window_[i];
    frame_[kHop + i] = hop[i] * window_[kHop + i];
  }
  std::copy(hop.begin(), hop.end(), previous_.begin());
  kiss_fftr(forward_.get(), frame_.data(), spectrum_.data());
}

void HopStft::synthesise(std::span<float, kHop> out) noexcept {
  // The real inverse drops the imaginary parts of bins 0 and 480, as the
  // conjugate-symmetric complex inverse does in its real part.
  kiss_fftri(inverse_.get(), spectrum_.data(), frame_.data());
  // kissfft leaves its inverse unscaled, so a round trip multiplies by 960.
  constexpr float kScale = 1.0f / static_cast<float>(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) overlap_[i] += frame_[i] * kScale * window_[i];
  // Only the first half is complete; the second still lacks the next frame's contribution.
  for (std::size_t i = 0; i < kHop; ++i) out[i] = overlap_[i] * normaliser_;
  advance();
}

// The previous frame's pending tail is discarded without being output.
void HopStft::skip() noexcept { advance(); }

void HopStft::advance() noexcept {
  std::copy(overlap_.begin() + kHop, overlap_.end(), overlap_.begin());
  std::fill(overlap_.begin() + kHop, overlap_.end(), 0.0f);
}

}  // namespace sonvex_audio::dsp
