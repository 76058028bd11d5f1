/*
 * Weakens echoes by subtracting from each sample a scaled copy of the input kDelayFrames earlier.
 * process() and remember() advance the same delay lines and position; remember() only records,
 * leaving the block unchanged, so that a later process() finds recent history. Mono uses the left
 * line alone.
 */
#include "sonvex-audio/dsp/dereverb.hpp"

#include <algorithm>

namespace sonvex_audio::dsp {
namespace {

inline float through(std::array<float, Dereverb::kDelayFrames>& line, std::size_t pos, float x,
                     float k) noexcept {
  // The slot holds the oldest input, so it is read before x replaces it. With x = 0.5, delayed =
  // 0.4 and k = 0.5 the result is 0.3.
  float delayed = line[pos];
  line[pos] = x;
  return std::clamp(x - k * delayed, -1.0f, 1.0f);
}

}  // namespace

float Dereverb::strength_from_level(float dereverb_level_percent) noexcept {
  float k = dereverb_level_percent / 100.0f;
  // Written as a negation so that NaN also gives 0.
  if (!(k > 0.0f)) return 0.0f;
  return std::min(k, 1.0f);
}

void Dereverb::process(std::span<float> block, std::size_t channels, float strength) noexcept {
  std::size_t pos = pos_;
  if (channels < 2) {
    for (float& x : block) {
      x = through(left_, pos, x, strength);
      if (++pos == kDelayFrames) pos = 0;
    }
  } else {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
      block[i] = through(left_, pos, block[i], strength);
      block[i + 1] = through(right_, pos, block[i + 1], strength);
      if (++pos == kDelayFrames) pos = 0;
    }
  }
  pos_ = pos;
}

void Dereverb::remember(std::span<const float> block, std::size_t channels) noexcept {
  std::size_t pos = pos_;
  if (channels < 2) {
    // Only the newest line's worth matters; copied in at most two runs.
    const auto newest = block.size() > kDelayFrames ? block.last(kDelayFrames) : block;
    // Skips the slots the older samples would have filled, ending where sample-by-sample writing
    // would.
    pos = (pos + (block.size() - newest.size())) % kDelayFrames;
    const std::size_t first = std::min(newest.size(), kDelayFrames - pos);
    std::copy_n(newest.begin(), first, left_.begin() + static_cast<std::ptrdiff_t>(pos));
    std::copy(newest.begin() + static_cast<std::ptrdiff_t>(first), newest.end(), left_.begin());
    pos = (pos + newest.size()) % kDelayFrames;
  } else {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
      left_[pos] = block[i];
      right_[pos] = block[i + 1];
      if (++pos == kDelayFrames) pos = 0;
    }
  }
  pos_ = pos;
}

}  // namespace sonvex_audio::dsp
