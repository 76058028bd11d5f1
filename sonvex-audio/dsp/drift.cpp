#include "sonvex-audio/dsp/drift.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex_audio::dsp {
namespace {

// Counts one more block of a streak; false for the block that closes it, which
// stays uncorrected and leaves the count at 0 for the next streak.
bool corrects(std::uint32_t& streak) noexcept {
  if (++streak <= DriftCorrector::kMaxCorrected) return true;
  streak = 0;
  return false;
}

constexpr double kRate = 48'000.0;
// The fill's smoothing (it moves by a device callback at a time), and the
// controller: 200 ppm per ms of error, and its integral at 10 ppm per ms x s,
// critically damped with a time constant of about 10 s.
constexpr double kSmoothS = 1.0;
constexpr double kProportional = 200.0;  // ppm per ms
constexpr double kIntegral = 10.0;       // ppm per ms x s
constexpr double kDeadbandMs = 1.5;

}  // namespace

void DriftCorrector::restart() noexcept {
  elapsed_s_ = 0.0;
  settle_sum_ = 0.0;
  settle_s_ = 0.0;
  target_ms_ = kNan;
  smoothed_ms_ = 0.0;
  integral_ = 0.0;
  owed_frames_ = 0.0;
}

DriftAction DriftCorrector::hold(std::size_t sample_frames, double queued_ms) noexcept {
  const double dt = static_cast<double>(sample_frames) / kRate;
  elapsed_s_ += dt;
  if (std::isnan(target_ms_)) {
    if (elapsed_s_ > kSettleS) {
      settle_sum_ += queued_ms * dt;
      settle_s_ += dt;
    }
    if (elapsed_s_ >= 2.0 * kSettleS && settle_s_ > 0.0) {
      target_ms_ = settle_sum_ / settle_s_;
      smoothed_ms_ = target_ms_;
      if (target_ms_ > ceiling_ms_) target_ms_ = ceiling_ms_;  // false for a NaN ceiling
    }
    return DriftAction::Keep;
  }
  smoothed_ms_ += (queued_ms - smoothed_ms_) * std::min(1.0, dt / kSmoothS);
  // Within kDeadbandMs of the target nothing is edited: with equal clocks the fill
  // only wanders by scheduling, and each edited frame would move the stream's timing.
  const double off = smoothed_ms_ - target_ms_;
  const double error = std::copysign(std::max(0.0, std::abs(off) - kDeadbandMs), off);
  // The integral stops growing while the rate is at its limit.
  const double unclamped = kProportional * error + kIntegral * (integral_ + error * dt);
  if (std::abs(unclamped) < kMaxHoldPpm) integral_ += error * dt;
  const double ppm =
      std::clamp(kProportional * error + kIntegral * integral_, -kMaxHoldPpm, kMaxHoldPpm);
  // A fill above the target drops frames, below it adds them.
  owed_frames_ -= ppm * 1e-6 * static_cast<double>(sample_frames);
  if (owed_frames_ >= 1.0) {
    owed_frames_ -= 1.0;
    return DriftAction::Stretch;
  }
  if (owed_frames_ <= -1.0 && sample_frames >= 3) {
    owed_frames_ += 1.0;
    return DriftAction::Shorten;
  }
  return DriftAction::Keep;
}

DriftAction DriftCorrector::step(std::size_t samples, std::size_t channels,
                                 double queued_ms) noexcept {
  if (channels == 0 || samples == 0) return DriftAction::Keep;
  const std::size_t sample_frames = samples / channels;
  if (queued_ms < kLowMs) {
    high_streak_ = 0;
    if (corrects(low_streak_) && samples >= channels) return DriftAction::Stretch;
    return DriftAction::Keep;
  }
  if (queued_ms > kHighMs) {
    low_streak_ = 0;
    if (corrects(high_streak_) && sample_frames >= 3) return DriftAction::Shorten;
    return DriftAction::Keep;
  }
  low_streak_ = 0;
  high_streak_ = 0;
  if (std::isnan(queued_ms)) return DriftAction::Keep;
  return hold(sample_frames, queued_ms);
}

}  // namespace sonvex_audio::dsp
