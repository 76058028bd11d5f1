#include "sonvex-audio/dsp/equalizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace sonvex_audio::dsp {
namespace {

inline float run_bank(std::array<Biquad, kEqualizerBands>& bank, float x, float pre_amp) noexcept {
  double v = static_cast<double>(x * pre_amp);
  for (Biquad& filter : bank) v = filter.process(v);
  return static_cast<float>(v);
}

// Bitwise: a NaN gain never equals itself, yet an unchanged one needs no new
// coefficients either.
bool same(float a, float b) noexcept {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

void set_peaking(Biquad& filter, double centre_hz, double gain_db) noexcept {
  double w0 = 2.0 * std::numbers::pi * centre_hz / kEqualizerSampleRateHz;
  double a = std::pow(10.0, gain_db / 40.0);
  double alpha = std::sin(w0) / 2.0;
  double cos_w0 = std::cos(w0);
  double a0 = 1.0 + alpha / a;
  filter.b0 = (1.0 + alpha * a) / a0;
  filter.b1 = (-2.0 * cos_w0) / a0;
  filter.b2 = (1.0 - alpha * a) / a0;
  filter.a1 = (-2.0 * cos_w0) / a0;
  filter.a2 = (1.0 - alpha / a) / a0;
}

void equalizer_coefficients(EqualizerState& state, float pre_amp_db,
                            std::span<const float> gains_db) noexcept {
  state.pre_amp = std::pow(10.0f, pre_amp_db / 20.0f);
  for (std::size_t i = 0; i < kEqualizerBands; ++i) {
    double gain = i < gains_db.size() ? static_cast<double>(gains_db[i]) : 0.0;
    set_peaking(state.left[i], kEqualizerBandsHz[i], gain);
    set_peaking(state.right[i], kEqualizerBandsHz[i], gain);
  }
}

void equalizer_coefficients(EqualizerState& state, const EqualizerConfig& config) noexcept {
  equalizer_coefficients(state, config.pre_amp, config.gains);
}

Equalizer::Equalizer() { equalizer_coefficients(state_, pre_amp_db_, gains_db_); }

void Equalizer::configure(float pre_amp_db,
                          std::span<const float, kEqualizerBands> gains_db) noexcept {
  bool changed = !same(pre_amp_db, pre_amp_db_);
  for (std::size_t i = 0; i < kEqualizerBands && !changed; ++i) {
    changed = !same(gains_db[i], gains_db_[i]);
  }
  if (!changed) return;
  pre_amp_db_ = pre_amp_db;
  std::copy(gains_db.begin(), gains_db.end(), gains_db_.begin());
  equalizer_coefficients(state_, pre_amp_db_, gains_db_);
}

void Equalizer::process(std::span<float> block, std::size_t channels) noexcept {
  float pre_amp = state_.pre_amp;
  if (channels == 1) {
    for (float& x : block) x = run_bank(state_.left, x, pre_amp);
  } else if (channels == 2) {
    std::size_t i = 0;
    for (; i + 1 < block.size(); i += 2) {
      block[i] = run_bank(state_.left, block[i], pre_amp);
      block[i + 1] = run_bank(state_.right, block[i + 1], pre_amp);
    }
    if (i < block.size()) block[i] = run_bank(state_.left, block[i], pre_amp);
  }
}

}  // namespace sonvex_audio::dsp
