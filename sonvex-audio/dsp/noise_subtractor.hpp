#pragma once
// The "Speexdsp" noise-reduction engine: spectral subtraction on 480-sample
// blocks (no window, no overlap) with a running noise estimate per bin.
#include <kissfft/kiss_fftr.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace sonvex_audio::dsp {

// For each block the estimate first takes 2 % of the block's magnitudes (each
// bounded by kNoiseCeiling; a non-finite one resets that bin's estimate), then
// every bin's magnitude is reduced by 2k times its estimate, but never below 5 %
// of itself; phases are kept. Every block, speech or not, feeds the estimate.
// Thread: one thread at a time (the transforms keep scratch).
// Owns: a forward and an inverse real 480-point transform and its buffers, all
// made in the constructor; process() never allocates.
class SpectralSubtractor {
 public:
  static constexpr std::size_t kFrameSamples = 480;
  static constexpr std::size_t kBins = kFrameSamples / 2 + 1;
  static constexpr float kSmoothing = 0.02f;
  static constexpr float kKeep = 0.98f;
  static constexpr float kFloor = 0.05f;
  // The most one bin feeds into the estimate: the magnitude of a full-scale block.
  static constexpr float kNoiseCeiling = static_cast<float>(kFrameSamples);

  SpectralSubtractor();
  SpectralSubtractor(SpectralSubtractor&&) noexcept = default;
  SpectralSubtractor& operator=(SpectralSubtractor&&) noexcept = default;

  // One channel. intensity_percent is clamped to [0, 100] (NaN counts as 0).
  // Works on the first 480 * (n / 480) samples; any rest is left unchanged.
  // Real-time: in place, no allocation.
  void process(std::span<float> samples, float intensity_percent) noexcept;

  // Running noise magnitude of bins 0 to 240.
  [[nodiscard]] const std::array<float, kBins>& noise() const noexcept { return noise_; }

 private:
  struct ConfigFree {
    void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
  };
  using Config = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, ConfigFree>;

  void process_block(float* block, float k) noexcept;

  Config forward_;
  Config inverse_;
  std::array<float, kBins> noise_{};
  std::array<kiss_fft_cpx, kBins> spectrum_{};
};

// clamp(percent / 100, 0, 1), with NaN as 0.
[[nodiscard]] float intensity_fraction(float percent) noexcept;

}  // namespace sonvex_audio::dsp
