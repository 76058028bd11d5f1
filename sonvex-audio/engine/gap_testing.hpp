#pragma once
// Gaps in recorded audio, and whose fault they are. Header-only, so that the tests of
// several components and the tone checker of the command-line tests share it.
//
// A sender that paces blocks in real time (a test phone, a test writing into the
// engine) keeps how late each block went out against its schedule. On a loaded machine
// the sender itself may be starved: the receiver then runs dry through no fault of its
// own. A gap in the recording is the sender's when a block whose audio starts close to
// the gap's place in the signal went out later than the gap allowance, and the gap is
// no longer than that lateness plus the allowance (the receiver's output buffer may
// hold silence written while it waited). Such a gap is excused; every other one counts
// against the receiver.
//
//   SendSchedule schedule(20ms);
//   for (std::size_t i = 0; i < blocks; ++i) schedule.send(i, [&] { send(block(i)); });
//   auto gaps = find_gaps(recorded, kQuiet, kMinGapFrames);   // from the signal's start
//   excuse_late_sends(gaps, schedule.late_sends(), block_frames, 48000, kGapLimitFrames);
//   EXPECT_LE(longest_unexcused_frames(gaps), kGapLimitFrames);
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace sonvex_audio::engine::testing {

// A block that went out later than its schedule said.
struct LateSend {
  std::size_t block = 0;  // its index; its audio starts at block × block frames
  double late_ms = 0;
};

// Sends later than this are kept; a gap this short is never a fault anyway.
inline constexpr double kLateNoteMs = 2.0;

// The real-time schedule of a sender: block i is due `period` × (i − lead) after the
// first wait, the first `lead` blocks (sent ahead to fill the receiver's buffer) at once.
// Thread: one sender.
class SendSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendSchedule(Clock::duration period, std::size_t lead = 0)
      : period_(period), lead_(lead) {}

  // Sleeps until block i is due (an overdue block goes at once), sends it, and keeps how
  // late the send was done: a stall while making or sending the block counts too.
  template <class Send>
  void send(std::size_t block, Send&& send_block) {
    if (!started_) {
      start_ = Clock::now();
      started_ = true;
    }
    const auto due =
        start_ + period_ * static_cast<std::int64_t>(block > lead_ ? block - lead_ : 0);
    std::this_thread::sleep_until(due);
    std::forward<Send>(send_block)();
    const double late_ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
    max_late_ms_ = std::max(max_late_ms_, late_ms);
    if (late_ms > kLateNoteMs) late_.push_back({block, late_ms});
  }

  [[nodiscard]] const std::vector<LateSend>& late_sends() const { return late_; }
  [[nodiscard]] double max_late_ms() const { return max_late_ms_; }

 private:
  Clock::duration period_;
  std::size_t lead_;
  bool started_ = false;
  Clock::time_point start_{};
  std::vector<LateSend> late_;
  double max_late_ms_ = 0;
};

// Reads the "BLOCK LATE_MS" lines that phone-sim --late-report writes.
[[nodiscard]] inline std::vector<LateSend> read_late_sends(std::istream& in) {
  std::vector<LateSend> out;
  LateSend late;
  while (in >> late.block >> late.late_ms) out.push_back(late);
  return out;
}

[[nodiscard]] inline double max_late_ms(std::span<const LateSend> late) {
  double most = 0;
  for (const LateSend& s : late) most = std::max(most, s.late_ms);
  return most;
}

struct Gap {
  std::size_t begin = 0;    // index of its first quiet sample
  std::size_t frames = 0;   // its length
  std::size_t content = 0;  // signal before it: begin less the frames of earlier gaps
  bool excused = false;     // a late send explains it
};

// Runs of at least min_frames samples quieter than `quiet` in a mono signal; the
// signal's first sample should be the sent audio's first.
[[nodiscard]] inline std::vector<Gap> find_gaps(std::span<const float> x, float quiet,
                                                std::size_t min_frames) {
  std::vector<Gap> gaps;
  std::size_t gap_frames = 0;
  for (std::size_t i = 0; i < x.size();) {
    if (!(std::abs(x[i]) < quiet)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < x.size() && std::abs(x[end]) < quiet) ++end;
    if (end - i >= min_frames) {
      gaps.push_back({i, end - i, i - gap_frames, false});
      gap_frames += end - i;
    }
    i = end;
  }
  return gaps;
}

// Marks each gap that a late block explains: one whose audio starts within
// slack_frames of the gap's place in the signal (the slack covers the codec's and
// converters' delays), that went out more than allowance_frames late, and whose
// lateness plus the allowance is at least the gap's length.
inline void excuse_late_sends(std::span<Gap> gaps, std::span<const LateSend> late,
                              std::size_t block_frames, std::uint32_t rate_hz,
                              std::size_t allowance_frames, std::size_t slack_frames = 4800) {
  const auto ms = [rate_hz](std::size_t frames) { return 1000.0 * double(frames) / rate_hz; };
  for (Gap& gap : gaps) {
    gap.excused = std::any_of(late.begin(), late.end(), [&](const LateSend& s) {
      const std::size_t at = s.block * block_frames;
      const std::size_t distance = at > gap.content ? at - gap.content : gap.content - at;
      return distance <= slack_frames && s.late_ms > ms(allowance_frames) &&
             s.late_ms + ms(allowance_frames) >= ms(gap.frames);
    });
  }
}

[[nodiscard]] inline std::size_t longest_unexcused_frames(std::span<const Gap> gaps) {
  std::size_t longest = 0;
  for (const Gap& gap : gaps) {
    if (!gap.excused) longest = std::max(longest, gap.frames);
  }
  return longest;
}

// The stretches of x between the excused gaps, each shortened by `margin` next to a
// gap (a sender-caused gap fades out and resumes abruptly) and by `edge` at x's two
// ends; stretches that leave nothing are dropped. Unexcused gaps stay inside, for the
// checks to see.
[[nodiscard]] inline std::vector<std::span<const float>> pieces_between(std::span<const float> x,
                                                                        std::span<const Gap> gaps,
                                                                        std::size_t margin,
                                                                        std::size_t edge = 0) {
  std::vector<std::span<const float>> pieces;
  auto add = [&](std::size_t begin, std::size_t end) {
    if (end > begin) pieces.push_back(x.subspan(begin, end - begin));
  };
  std::size_t from = edge;
  const std::size_t to = x.size() > edge ? x.size() - edge : 0;
  for (const Gap& gap : gaps) {
    if (!gap.excused) continue;
    add(from, std::min(to, gap.begin > margin ? gap.begin - margin : 0));
    from = std::max(from, gap.begin + gap.frames + margin);
  }
  add(from, to);
  return pieces;
}

}  // namespace sonvex_audio::engine::testing
