#pragma once
// The 960-point short-time transform shared by the spectral stages: a
// square-root Hann window, an unnormalised complex transform in each direction
// and the planar analysis of one frame.
#include <kissfft/kiss_fft.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

namespace sonvex_audio::dsp {

inline constexpr std::size_t kStftFrame = 960;
inline constexpr std::size_t kStftHop = 480;
inline constexpr std::size_t kStftBins = kStftFrame / 2 + 1;  // 481
// Real parts of bins 0..480, then their imaginary parts.
inline constexpr std::size_t kPlanarSpectrum = 2 * kStftBins;  // 962

using StftWindow = std::array<float, kStftFrame>;
using StftWork = std::array<kiss_fft_cpx, kStftFrame>;

// w[i] = sqrt(0.5 - 0.5 cos(2 pi i / 959)), computed in double, so w[0] = w[959] = 0.
[[nodiscard]] StftWindow sqrt_hann_window() noexcept;

// One complex 960-point transform, unnormalised.
// Owns: the kissfft plan, allocated in the constructor.
class ComplexFft {
 public:
  explicit ComplexFft(bool inverse);

  // in and out may not be the same buffer. Real-time: no allocation.
  void run(const kiss_fft_cpx* in, kiss_fft_cpx* out) const noexcept;

 private:
  struct Free {
    void operator()(kiss_fft_cfg cfg) const noexcept { kiss_fft_free(cfg); }
  };
  std::unique_ptr<std::remove_pointer_t<kiss_fft_cfg>, Free> cfg_;
};

// Windows the frame, transforms it forward and writes bins 0..480 planar:
// spectrum[k] = Re X[k], spectrum[481 + k] = Im X[k]. work holds the windowed
// input and then the transform. Real-time: no allocation.
void stft_frame(std::span<const float, kStftFrame> frame,
                std::span<float, kPlanarSpectrum> spectrum, StftWork& work,
                const StftWindow& window, const ComplexFft& forward) noexcept;

// The inverse of a planar half spectrum: rebuilds bins 481..959 as conjugates of
// bins 479..1, transforms back and writes real part i / 960 * w[i].
// Real-time: no allocation.
void istft_frame(std::span<const float, kPlanarSpectrum> spectrum,
                 std::span<float, kStftFrame> frame, StftWork& work, const StftWindow& window,
                 const ComplexFft& inverse) noexcept;

}  // namespace sonvex_audio::dsp
