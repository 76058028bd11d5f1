#pragma once
// The "Equalizer" stage: ten peaking filters an octave apart (31.25 Hz to 16 kHz,
// quality factor 1) after a pre-amplification, computed and run in f64.
#include <array>
#include <cstddef>
#include <span>

#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_audio::dsp {

inline constexpr std::size_t kEqualizerBands = EqualizerConfig::kBandCount;
// Centre of band i: 31.25 * 2^i Hz.
inline constexpr std::array<double, kEqualizerBands> kEqualizerBandsHz = {
    31.25, 62.5, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0};

// Direct form I, normalised so that a0 = 1.
struct Biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  double process(double v) noexcept {
    double y = b2 * x2 + (b1 * x1 + b0 * v) - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The left bank serves mono blocks and channel 1, the right bank channel 2.
struct EqualizerState {
  std::array<Biquad, kEqualizerBands> left;
  std::array<Biquad, kEqualizerBands> right;
  float pre_amp = 1.0f;  // linear factor
};

// RBJ peaking-filter coefficients of one band: gain_db at centre_hz, Q = 1, 48 kHz.
// Only b0..a2 are written; the memories keep their values.
void set_peaking(Biquad& filter, double centre_hz, double gain_db) noexcept;

// Recomputes the pre-amplification (10^(pre_amp_db / 20), f32) and both banks;
// a band without a gain is flat and gains beyond the tenth are ignored. The
// filter memories are kept, so a change of gain needs no reset.
void equalizer_coefficients(EqualizerState& state, float pre_amp_db,
                            std::span<const float> gains_db) noexcept;
void equalizer_coefficients(EqualizerState& state, const EqualizerConfig& config) noexcept;

// Owns: the twenty filters. Starts from the default (flat) configuration.
class Equalizer {
 public:
  Equalizer();

  // Takes the block's configuration. Recomputing the coefficients of unchanged
  // values would give the same numbers, so it happens only when a value changed.
  // Real-time: no allocation.
  void configure(float pre_amp_db, std::span<const float, kEqualizerBands> gains_db) noexcept;

  // Channel count 1 or 2; any other count leaves the block unchanged. Nothing is
  // clamped. Real-time: in place, no allocation.
  void process(std::span<float> block, std::size_t channels) noexcept;

  [[nodiscard]] const EqualizerState& state() const noexcept { return state_; }

 private:
  EqualizerState state_;
  float pre_amp_db_ = 0.0f;
  std::array<float, kEqualizerBands> gains_db_{};
};

}  // namespace sonvex_audio::dsp
