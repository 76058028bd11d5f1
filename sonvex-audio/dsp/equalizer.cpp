#include "sonvex-audio/dsp/equalizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "sonvex-audio/audio_format.hpp"

namespace sonvex_audio::dsp {
namespace {

// One bank as parallel arrays, for the length of a block.
struct Lanes {
  alignas(16) double b0[kEqualizerBands], b1[kEqualizerBands], b2[kEqualizerBands];
  alignas(16) double a1[kEqualizerBands], a2[kEqualizerBands];
  alignas(16) double x1[kEqualizerBands], x2[kEqualizerBands];
  alignas(16) double y1[kEqualizerBands], y2[kEqualizerBands];

  explicit Lanes(const std::array<Biquad, kEqualizerBands>& bank) noexcept {
    for (std::size_t i = 0; i < kEqualizerBands; ++i) {
      const Biquad& f = bank[i];
      b0[i] = f.b0, b1[i] = f.b1, b2[i] = f.b2, a1[i] = f.a1, a2[i] = f.a2;
      x1[i] = f.x1, x2[i] = f.x2, y1[i] = f.y1, y2[i] = f.y2;
    }
  }
  void store(std::array<Biquad, kEqualizerBands>& bank) const noexcept {
    for (std::size_t i = 0; i < kEqualizerBands; ++i) {
      Biquad& f = bank[i];
      f.x1 = x1[i], f.x2 = x2[i], f.y1 = y1[i], f.y2 = y2[i];
    }
  }

  // Exactly Biquad::process on lane i.
  void run(std::size_t i, double v) noexcept {
    double y = b2[i] * x2[i] + (b1[i] * x1[i] + b0[i] * v) - a1[i] * y1[i] - a2[i] * y2[i];
    x2[i] = x1[i];
    x1[i] = v;
    y2[i] = y1[i];
    y1[i] = y;
  }

  // Every lane at once: filter 0 takes `in`, filter i the latest output of
  // filter i - 1. The lanes are independent within a step.
  void step(double in) noexcept {
    alignas(16) double v[kEqualizerBands];
    v[0] = in;
    for (std::size_t i = 1; i < kEqualizerBands; ++i) v[i] = y1[i - 1];
    for (std::size_t i = 0; i < kEqualizerBands; ++i) {
      double y = b2[i] * x2[i] + (b1[i] * x1[i] + b0[i] * v[i]) - a1[i] * y1[i] - a2[i] * y2[i];
      x2[i] = x1[i];
      x1[i] = v[i];
      y2[i] = y1[i];
      y1[i] = y;
    }
  }
};

// Runs count samples, stride apart, through the cascade in place.
//
// Sample by sample, each filter waits for the one before it, and the chain of
// dependent multiplies and adds through ten filters is long. So the filters
// run as a wavefront instead: at step t filter i works on sample t - i, and the
// ten filters of one step are independent. Every filter still sees its own
// samples in order with the same arithmetic, so the results are bit for bit
// those of the plain cascade.
void run_bank(std::array<Biquad, kEqualizerBands>& bank, float* data, std::size_t count,
              std::size_t stride, float pre_amp) noexcept {
  constexpr std::size_t kLag = kEqualizerBands - 1;
  auto input = [&](std::size_t t) { return static_cast<double>(data[t * stride] * pre_amp); };
  if (count <= kLag) {
    for (std::size_t t = 0; t < count; ++t) {
      double v = input(t);
      for (Biquad& filter : bank) v = filter.process(v);
      data[t * stride] = static_cast<float>(v);
    }
    return;
  }
  Lanes lanes(bank);
  // Filling: at step t only filters 0 to t have a sample. Descending, so each
  // filter reads its predecessor's output before the predecessor moves on.
  for (std::size_t t = 0; t < kLag; ++t) {
    for (std::size_t i = t; i > 0; --i) lanes.run(i, lanes.y1[i - 1]);
    lanes.run(0, input(t));
  }
  // Reading runs kLag samples ahead of writing, so in place is safe.
  for (std::size_t t = kLag; t < count; ++t) {
    lanes.step(input(t));
    data[(t - kLag) * stride] = static_cast<float>(lanes.y1[kLag]);
  }
  // Draining: at step t only filters t - count + 1 to 9 have a sample left.
  for (std::size_t t = count; t < count + kLag; ++t) {
    for (std::size_t i = kLag; i > t - count; --i) lanes.run(i, lanes.y1[i - 1]);
    data[(t - kLag) * stride] = static_cast<float>(lanes.y1[kLag]);
  }
  lanes.store(bank);
}

// Bitwise: a NaN gain never equals itself, yet an unchanged one needs no new
// coefficients either.
bool same(float a, float b) noexcept {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

void set_peaking(Biquad& filter, double centre_hz, double gain_db) noexcept {
  double w0 = 2.0 * std::numbers::pi * centre_hz / static_cast<double>(kPipelineRateHz);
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
  const float pre_amp = state_.pre_amp;
  if (channels == 1) {
    run_bank(state_.left, block.data(), block.size(), 1, pre_amp);
  } else if (channels == 2) {
    // Even positions through the left bank, odd ones through the right.
    run_bank(state_.left, block.data(), (block.size() + 1) / 2, 2, pre_amp);
    if (block.size() > 1) run_bank(state_.right, block.data() + 1, block.size() / 2, 2, pre_amp);
  }
}

}  // namespace sonvex_audio::dsp
