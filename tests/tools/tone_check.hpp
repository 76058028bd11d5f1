#pragma once
// The checks of a recorded test tone, shared by the end-to-end tests and the tone-check
// program of the command-line tests: where the tone was heard, its gaps (each excused
// when the sender's late send explains it, see sonvex-audio/engine/gap_testing.hpp),
// its level and its purity, measured between the excused gaps. Mono, 48 kHz.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "sonvex-audio/engine/gap_testing.hpp"

namespace sonvex_tests::tone {

namespace gaps = sonvex_audio::engine::testing;

inline constexpr int kRateHz = 48000;
inline constexpr float kQuiet = 0.02f;  // below this a sample belongs to a gap
inline constexpr float kLoud = 0.1f;    // the tone starts and ends at such a sample
inline constexpr std::size_t kEdgeFrames = kRateHz / 10;  // 100 ms left out at each end

// Power of one frequency (normalised so that a sine of amplitude A gives A² / 4).
[[nodiscard]] inline double tone_power(std::span<const float> x, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRateHz;
  double re = 0, im = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(w * double(n));
    im -= x[n] * std::sin(w * double(n));
  }
  return x.empty() ? 0.0 : (re * re + im * im) / (double(x.size()) * double(x.size()));
}

[[nodiscard]] inline double rms(std::span<const float> x) {
  double energy = 0;
  for (float v : x) energy += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(energy / double(x.size()));
}

// The recording from the first to the last loud sample; empty without one.
[[nodiscard]] inline std::span<const float> heard_part(std::span<const float> recorded) {
  auto loud = [](float v) { return std::abs(v) > kLoud; };
  const auto first = std::find_if(recorded.begin(), recorded.end(), loud);
  if (first == recorded.end()) return {};
  const auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud);
  const auto begin = std::size_t(first - recorded.begin());
  return recorded.subspan(begin, recorded.size() - std::size_t(last - recorded.rbegin()) - begin);
}

struct ToneCheck {
  std::size_t tone_frames = 0;                 // heard, less the gaps the sender caused
  std::size_t longest_gap_frames = 0;          // the longest the sender does not explain
  std::vector<gaps::Gap> gaps;                 // every gap, excused or not
  std::vector<std::span<const float>> pieces;  // the tone between the excused gaps, edges off
  double rms = 0;                              // over the pieces
  double power_tone = 0;                       // at the tone's frequency, in the longest piece
  double power_absent = 0;                     // at a frequency that should be absent, there
};

// Gaps are runs of near-silent samples of 1 ms or more (a sine of a few hundred Hz is
// near zero for far less); each one a late send explains is excused (see
// excuse_late_sends; the allowance is the longest gap the caller tolerates).
[[nodiscard]] inline ToneCheck check_tone(std::span<const float> heard,
                                          std::span<const gaps::LateSend> late,
                                          std::size_t packet_frames, double tone_hz,
                                          double absent_hz, std::size_t gap_allowance_frames) {
  ToneCheck check;
  check.gaps = gaps::find_gaps(heard, kQuiet, kRateHz / 1000);
  gaps::excuse_late_sends(check.gaps, late, packet_frames, kRateHz, gap_allowance_frames);
  check.longest_gap_frames = gaps::longest_unexcused_frames(check.gaps);
  check.tone_frames = heard.size();
  for (const auto& g : check.gaps) check.tone_frames -= g.excused ? g.frames : 0;
  check.pieces = gaps::pieces_between(heard, check.gaps, kEdgeFrames / 10, kEdgeFrames);
  double energy = 0;
  std::size_t frames = 0;
  std::span<const float> longest;
  for (auto piece : check.pieces) {
    energy += rms(piece) * rms(piece) * double(piece.size());
    frames += piece.size();
    if (piece.size() > longest.size()) longest = piece;
  }
  check.rms = frames ? std::sqrt(energy / double(frames)) : 0.0;
  check.power_tone = tone_power(longest, tone_hz);
  check.power_absent = tone_power(longest, absent_hz);
  return check;
}

// Purity as the mean over short windows between all gaps, excused or not. A gap, a late
// sender's concealment or a sender with a clock of its own (a browser, resampled onto
// the sound server's) breaks or bends the phase, which one long window reads as
// impurity although every stretch of the tone is clean.
inline void judge_purity_in_windows(ToneCheck& check, std::span<const float> heard,
                                    double window_ms, double tone_hz, double absent_hz) {
  auto all = check.gaps;
  for (auto& g : all) g.excused = true;
  const auto window = std::size_t(window_ms * kRateHz / 1000);
  double tone = 0, absent = 0;
  std::size_t windows = 0;
  for (auto piece : gaps::pieces_between(heard, all, kEdgeFrames / 10, kEdgeFrames)) {
    for (std::size_t at = 0; window > 0 && at + window <= piece.size(); at += window) {
      tone += tone_power(piece.subspan(at, window), tone_hz);
      absent += tone_power(piece.subspan(at, window), absent_hz);
      ++windows;
    }
  }
  check.power_tone = windows ? tone / double(windows) : 0.0;
  check.power_absent = windows ? absent / double(windows) : 0.0;
}

// The sender's lateness and every gap, for a failure message.
[[nodiscard]] inline std::string describe(const ToneCheck& check,
                                          std::span<const gaps::LateSend> late) {
  std::string text = fmt::format("the sender was up to {:.1f} ms late", gaps::max_late_ms(late));
  std::size_t listed = 0;
  for (const auto& s : late) {
    if (s.late_ms < 10 || ++listed > 8) continue;
    text += fmt::format("{}packet {} by {:.0f} ms", listed == 1 ? " (" : ", ", s.block, s.late_ms);
  }
  text += listed ? "); gaps:" : "; gaps:";
  if (check.gaps.empty()) text += " none";
  for (const auto& g : check.gaps) {
    text += fmt::format(" {} ms at {} ms{}", g.frames * 1000 / kRateHz, g.content * 1000 / kRateHz,
                        g.excused ? " (the sender's)" : "");
  }
  return text;
}

// A phone-sim --late-report file; none when it does not exist.
[[nodiscard]] inline std::vector<gaps::LateSend> read_late_report(
    const std::filesystem::path& path) {
  std::ifstream in(path);
  return gaps::read_late_sends(in);
}

}  // namespace sonvex_tests::tone
