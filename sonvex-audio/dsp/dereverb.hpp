#pragma once
// The "Dereverb" stage: subtracts a share of the input of 10 ms earlier, which
// thins the early reflections of a reverberant room.
#include <array>
#include <cstddef>
#include <span>

namespace sonvex_audio::dsp {

// Each output is clamp(x - k * x_480_frames_ago, -1, 1); the delay lines hold the
// unprocessed input. Mono uses one line; with two or more channels the block is
// walked in sample pairs, the first of each pair through the left line and the
// second through the right, and a last unpaired sample is left alone.
// Owns: two 480-sample delay lines; state carries over between blocks and
// streams.
class Dereverb {
 public:
  static constexpr std::size_t kDelayFrames = 480;

  // strength: k in (0, 1]; the chain skips the stage at 0.
  // Real-time: in place, no allocation.
  void process(std::span<float> block, std::size_t channels, float strength) noexcept;
  // Only records the block in the delay lines, as process would: while the stage is
  // off, so that switching it on subtracts the real last 10 ms, not a stale one.
  // Real-time: no allocation.
  void remember(std::span<const float> block, std::size_t channels) noexcept;

  // Position in both delay lines, 0 to 479.
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  // clamp(dereverbLevel / 100, 0, 1); NaN gives 0.
  [[nodiscard]] static float strength_from_level(float dereverb_level_percent) noexcept;

 private:
  std::array<float, kDelayFrames> left_{};
  std::array<float, kDelayFrames> right_{};
  std::size_t pos_ = 0;
};

}  // namespace sonvex_audio::dsp
