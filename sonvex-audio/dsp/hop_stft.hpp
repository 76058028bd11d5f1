#pragma once
// The neural engines' short-time transform: each 480-sample hop completes a
// 960-sample frame (the previous hop, then this one) under a square-root Hann
// window; the masked spectrum goes back through the same window and is
// overlap-added, so the finished output is one hop behind the input.
#include <kissfft/kiss_fftr.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace sonvex_audio::dsp {

// Thread: one thread at a time. Owns: the two real 960-point transforms and
// every buffer, made in the constructor; no call allocates.
class HopStft {
 public:
  static constexpr std::size_t kFrame = 960;
  static constexpr std::size_t kHop = 480;
  static constexpr std::size_t kBins = kFrame / 2 + 1;

  HopStft();

  // The hop before the next analyse(): the input that the next output belongs to.
  [[nodiscard]] std::span<const float, kHop> previous_hop() const noexcept { return previous_; }

  // Frames the previous hop with this one and transforms it; the spectrum
  // (bins 0 to 480) stays in spectrum() for the caller to change.
  void analyse(std::span<const float, kHop> hop) noexcept;
  [[nodiscard]] std::span<kiss_fft_cpx, kBins> spectrum() noexcept { return spectrum_; }

  // Inverse of spectrum(), windowed and added to the overlap; out gets the
  // finished hop.
  void synthesise(std::span<float, kHop> out) noexcept;
  // The frame is left out: the overlap moves on by one hop without it.
  void skip() noexcept;

  [[nodiscard]] const std::array<float, kFrame>& window() const noexcept { return window_; }
  [[nodiscard]] float normaliser() const noexcept { return normaliser_; }

 private:
  struct ConfigFree {
    void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
  };
  using Config = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, ConfigFree>;

  void advance() noexcept;

  Config forward_;
  Config inverse_;
  std::array<float, kFrame> window_{};
  float normaliser_ = 1.0f;
  std::array<float, kHop> previous_{};
  std::array<float, kFrame> frame_{};
  std::array<float, kFrame> overlap_{};
  std::array<kiss_fft_cpx, kBins> spectrum_{};
};

}  // namespace sonvex_audio::dsp
