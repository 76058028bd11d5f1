#pragma once
// The drift step: nudges the output queue back into its band by making a block
// one sample frame longer (queue short) or shorter (queue long), on at most
// three of every four blocks.
#include <cstddef>
#include <cstdint>

namespace sonvex_audio::dsp {

enum class DriftAction {
  Keep,     // the block as it is
  Stretch,  // its last sample frame repeated once at the end
  Shorten,  // its first sample frame dropped
};

// Below 15 ms of queued output a block is stretched, above 300 ms shortened. A
// streak counts consecutive blocks on one side; its first three blocks are
// corrected, the fourth passes unchanged and the next one starts a new streak.
// So while the queue stays outside [15, 300] ms, three of every four blocks are
// corrected: one sample frame per block of 480 frames (10 ms) follows a clock
// difference of up to about 1,560 ppm, per block of 960 frames about 780 ppm.
// The queue coming back inside the band (or NaN), or crossing to the other side,
// also starts a new streak.
// Owns: two counters; they carry over between blocks and streams.
class DriftCorrector {
 public:
  static constexpr double kLowMs = 15.0;
  static constexpr double kHighMs = 300.0;
  // Corrected blocks of a streak; the block after them is left alone.
  static constexpr std::uint32_t kMaxCorrected = 3;

  // samples: the block's sample count; channels: its channel count (0 keeps the
  // block and the counters as they are).
  // Real-time: no allocation.
  [[nodiscard]] DriftAction step(std::size_t samples, std::size_t channels,
                                 double queued_ms) noexcept;

  [[nodiscard]] std::uint32_t low_streak() const noexcept { return low_streak_; }
  [[nodiscard]] std::uint32_t high_streak() const noexcept { return high_streak_; }

 private:
  std::uint32_t low_streak_ = 0;
  std::uint32_t high_streak_ = 0;
};

}  // namespace sonvex_audio::dsp
