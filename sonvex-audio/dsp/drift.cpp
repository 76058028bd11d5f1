#include "sonvex-audio/dsp/drift.hpp"

#include <limits>

namespace sonvex_audio::dsp {
namespace {

// Saturating, so a queue stuck on one side for years cannot wrap the streak
// around and restart the correction.
void bump(std::uint32_t& streak) noexcept {
  if (streak < std::numeric_limits<std::uint32_t>::max()) ++streak;
}

}  // namespace

DriftAction DriftCorrector::step(std::size_t samples, std::size_t channels,
                                 double queued_ms) noexcept {
  if (channels == 0 || samples == 0) return DriftAction::Keep;
  const std::size_t sample_frames = samples / channels;
  if (queued_ms < kLowMs) {
    high_streak_ = 0;
    bump(low_streak_);
    if (samples >= channels && low_streak_ <= kMaxCorrected) return DriftAction::Stretch;
    return DriftAction::Keep;
  }
  if (queued_ms > kHighMs) {
    low_streak_ = 0;
    bump(high_streak_);
    if (sample_frames >= 3 && high_streak_ <= kMaxCorrected) return DriftAction::Shorten;
    return DriftAction::Keep;
  }
  low_streak_ = 0;
  high_streak_ = 0;
  return DriftAction::Keep;
}

}  // namespace sonvex_audio::dsp
