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
//
// Inside the band the fill a stream settles at is held: its mean over the
// stream's second second becomes the target, and a slow controller (proportional
// and integral on the smoothed fill) sets a rate of added or dropped sample
// frames, at most kMaxHoldPpm, applied one frame at a time as the rate adds up.
// So a clock difference does not walk the delay to the band's edge over a long
// call; the band stays the outer safety. A fill above the ceiling (when one is set)
// is not held: what a late start piled up on the queue (a burst of packets the
// thread took at once) would otherwise be delay for the whole call, so the target
// is the ceiling and the controller trims the rest away.
// Owns: two counters and the hold's state; the counters carry over between
// blocks and streams, the hold starts again with restart().
class DriftCorrector {
 public:
  static constexpr double kLowMs = 15.0;
  static constexpr double kHighMs = 300.0;
  // Corrected blocks of a streak; the block after them is left alone.
  static constexpr std::uint32_t kMaxCorrected = 3;
  // The hold: the target is the mean fill from kSettleS to 2 x kSettleS of a stream.
  static constexpr double kSettleS = 1.0;
  static constexpr double kMaxHoldPpm = 2'000.0;

  // samples: the block's sample count; channels: its channel count (0 keeps the
  // block and the counters as they are).
  // Real-time: no allocation.
  [[nodiscard]] DriftAction step(std::size_t samples, std::size_t channels,
                                 double queued_ms) noexcept;

  // A new stream: its fill is measured afresh. The streak counters stay.
  void restart() noexcept;
  // The most fill the hold keeps (ms); NaN, the default, for no limit. Kept by restart().
  void set_ceiling_ms(double ceiling_ms) noexcept { ceiling_ms_ = ceiling_ms; }

  // The fill the hold keeps, NaN until a stream has settled.
  [[nodiscard]] double target_ms() const noexcept { return target_ms_; }

  [[nodiscard]] std::uint32_t low_streak() const noexcept { return low_streak_; }
  [[nodiscard]] std::uint32_t high_streak() const noexcept { return high_streak_; }

 private:
  [[nodiscard]] DriftAction hold(std::size_t sample_frames, double queued_ms) noexcept;

  std::uint32_t low_streak_ = 0;
  std::uint32_t high_streak_ = 0;
  double elapsed_s_ = 0.0;  // of the stream, by the sample frames it brought
  double settle_sum_ = 0.0;
  double settle_s_ = 0.0;
  double target_ms_ = kNan;
  double ceiling_ms_ = kNan;
  double smoothed_ms_ = 0.0;
  double integral_ = 0.0;     // ms x s
  double owed_frames_ = 0.0;  // > 0: frames to add, < 0: to drop

  static constexpr double kNan = __builtin_nan("");
};

}  // namespace sonvex_audio::dsp
