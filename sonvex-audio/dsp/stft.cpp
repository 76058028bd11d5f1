/*
 * Converts one frame at a time between real samples and a planar half spectrum. The caller
 * supplies window, plan and work buffer, so the frame functions keep no state between calls; the
 * plan's direction must match the function it is passed to. The window is applied on analysis and
 * again on synthesis, so together they weight a frame by its square, the Hann curve.
 */
#include "sonvex-audio/dsp/stft.hpp"

#include <cmath>
#include <new>
#include <numbers>

namespace sonvex_audio::dsp {

StftWindow sqrt_hann_window() noexcept {
  StftWindow w{};
  for (std::size_t i = 0; i < kStftFrame; ++i) {
    const double c = std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                              static_cast<double>(kStftFrame - 1));
    // Should rounding leave a tiny negative value, sqrt would return NaN; the clamp rules that
    // out.
    w[i] = static_cast<float>(std::sqrt(std::max(0.0, 0.5 - 0.5 * c)));
  }
  return w;
}

ComplexFft::ComplexFft(bool inverse)
    : cfg_(kiss_fft_alloc(static_cast<int>(kStftFrame), inverse ? 1 : 0, nullptr, nullptr)) {
  if (!cfg_) throw std::bad_alloc();
}

void ComplexFft::run(const kiss_fft_cpx* in, kiss_fft_cpx* out) const noexcept {
  kiss_fft(cfg_.get(), in, out);
}

void stft_frame(std::span<const float, kStftFrame> frame,
                std::span<float, kPlanarSpectrum> spectrum, StftWork& work,
                const StftWindow& window, const ComplexFft& forward) noexcept {
  StftWork windowed;
  for (std::size_t i = 0; i < kStftFrame; ++i) windowed[i] = {frame[i] * window[i], 0.0f};
  forward.run(windowed.data(), work.data());
  for (std::size_t k = 0; k < kStftBins; ++k) {
    spectrum[k] = work[k].r;
    spectrum[kStftBins + k] = work[k].i;
  }
}

void istft_frame(std::span<const float, kPlanarSpectrum> spectrum,
                 std::span<float, kStftFrame> frame, StftWork& work, const StftWindow& window,
                 const ComplexFft& inverse) noexcept {
  StftWork bins;
  for (std::size_t k = 0; k < kStftBins; ++k) bins[k] = {spectrum[k], spectrum[kStftBins + k]};
  // A real signal needs X[960 - k] = conj X[k]: k = 481 copies bin 479. Bins 0 and 480 are their
  // own mirrors.
  for (std::size_t k = kStftBins; k < kStftFrame; ++k) {
    const kiss_fft_cpx& mirror = bins[kStftFrame - k];
    bins[k] = {mirror.r, -mirror.i};
  }
  inverse.run(bins.data(), work.data());
  constexpr float kScale = 1.0f / static_cast<float>(kStftFrame);
  for (std::size_t i = 0; i < kStftFrame; ++i) frame[i] = work[i].r * kScale * window[i];
}

}  // namespace sonvex_audio::dsp
