#include "sonvex-audio/dsp/drift.hpp"

namespace sonvex_audio::dsp {
namespace {

// Counts one more block of a streak; false for the block that closes it, which
// stays uncorrected and leaves the count at 0 for the next streak.
bool corrects(std::uint32_t& streak) noexcept {
  if (++streak <= DriftCorrector::kMaxCorrected) return true;
  streak = 0;
  return false;
}

}  // namespace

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
  return DriftAction::Keep;
}

}  // namespace sonvex_audio::dsp
