// tone-check: checks a recorded test tone the way the end-to-end tests do, for the
// shell-driven tests (see tone_check.hpp).
//
//   tone-check rec.raw --tone 440 --rms 0.354 --min-ms 2800 --late-report late.txt
//
// The recording is raw signed 16-bit little-endian mono at 48 kHz (parecord --raw).
// Prints what it measured on one line, then one "FAIL: ..." line per failed check.
// Exit codes: 0 every check passed, 1 a check failed, 2 usage or an unreadable file.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/tools/tone_check.hpp"

namespace {

using namespace sonvex_tests::tone;

struct Options {
  std::string recording;
  double tone_hz = 440;
  double absent_hz = 1000;
  // 0.354 is the RMS of a sine of amplitude 0.5 (0.5 / √2).
  double rms = 0.354;
  double rms_tolerance = 0.08;
  double min_ms = 1000;
  // Used twice: as the allowance when late sends excuse gaps, and as the limit for the longest gap
  // left unexcused.
  double max_gap_ms = 20;
  std::string late_report;
  int packet_ms = 20;
  double purity_window_ms = 0;
};

// The checks go on after one has failed, so a single run reports all failures. The heard span and
// the pieces in check point into recorded, which must stay unchanged until the end.
int run(const Options& o) {
  std::ifstream in(o.recording, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "error: cannot read {}\n", o.recording);
    return 2;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // An odd last byte is dropped.
  std::vector<float> recorded(bytes.size() / 2);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    std::int16_t v;
    // memcpy avoids any alignment demand on the byte buffer; the host must be little-endian like
    // the file.
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    // Maps -32768 to -1.0 and 32767 to just under 1.0.
    recorded[i] = static_cast<float>(v) / 32768.0f;
  }
  const auto late =
      o.late_report.empty() ? std::vector<gaps::LateSend>{} : read_late_report(o.late_report);
  const auto heard = heard_part(recorded);
  // Milliseconds become frames: a 20 ms packet is 48000 * 20 / 1000 = 960 frames, and so is the
  // default gap allowance.
  auto check = check_tone(heard, late, std::size_t(kRateHz) * std::size_t(o.packet_ms) / 1000,
                          o.tone_hz, o.absent_hz, std::size_t(o.max_gap_ms * kRateHz / 1000));
  if (o.purity_window_ms > 0) {
    // Replaces only the two powers; the RMS and the gaps stay as check_tone found them.
    judge_purity_in_windows(check, heard, o.purity_window_ms, o.tone_hz, o.absent_hz);
  }
  const double tone_ms = 1000.0 * double(check.tone_frames) / kRateHz;
  const double gap_ms = 1000.0 * double(check.longest_gap_frames) / kRateHz;
  fmt::print("tone {:.0f} ms, rms {:.3f}, power {:.4f} at {} Hz and {:.6f} at {} Hz; {}\n", tone_ms,
             check.rms, check.power_tone, o.tone_hz, check.power_absent, o.absent_hz,
             describe(check, late));
  int failed = 0;
  auto fail = [&](std::string text) {
    fmt::print("FAIL: {}\n", text);
    ++failed;
  };
  if (tone_ms < o.min_ms) fail(fmt::format("{:.0f} ms of tone, want {:.0f}", tone_ms, o.min_ms));
  // A gap of exactly the allowed length passes.
  if (gap_ms > o.max_gap_ms) {
    fail(fmt::format("a gap of {:.0f} ms the sender does not explain, allowed {:.0f}", gap_ms,
                     o.max_gap_ms));
  }
  // The defaults accept an RMS from 0.274 to 0.434.
  if (std::abs(check.rms - o.rms) > o.rms_tolerance) {
    fail(fmt::format("rms {:.3f}, want {:.3f} +- {:.3f}", check.rms, o.rms, o.rms_tolerance));
  }
  // A pure sine of the expected level has power rms² / 2 at its frequency.
  if (check.power_tone < o.rms * o.rms / 4) {
    // The limit is half that power: for an RMS of 0.354 a pure sine gives 0.063, and the check
    // fails below 0.031.
    fail(fmt::format("power {:.4f} at {} Hz is too weak", check.power_tone, o.tone_hz));
  }
  // The absent frequency must lie at least 20 dB below the tone. With nothing heard both powers
  // are 0, so this check passes and the one above reports the silence.
  if (check.power_absent > check.power_tone / 100) {
    fail(fmt::format("power {:.6f} at {} Hz, which should be absent", check.power_absent,
                     o.absent_hz));
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must hold its defaults before the options are added: capture_default_str copies the current
  // values into the help text.
  Options o;
  CLI::App app{"tone-check: check a recorded test tone"};
  app.add_option("recording", o.recording, "raw s16le mono 48 kHz")->required();
  app.add_option("--tone", o.tone_hz, "the tone's frequency in Hz")->capture_default_str();
  app.add_option("--absent", o.absent_hz, "a frequency that must be absent")->capture_default_str();
  app.add_option("--rms", o.rms, "the tone's expected RMS")->capture_default_str();
  app.add_option("--rms-tolerance", o.rms_tolerance)->capture_default_str();
  app.add_option("--min-ms", o.min_ms, "least tone heard")->capture_default_str();
  app.add_option("--max-gap-ms", o.max_gap_ms, "longest gap the sender does not explain")
      ->capture_default_str();
  app.add_option("--late-report", o.late_report, "phone-sim's --late-report file");
  app.add_option("--packet-ms", o.packet_ms, "the sender's packet length")->capture_default_str();
  app.add_option("--purity-window-ms", o.purity_window_ms,
                 "judge purity as the mean over windows of this length between all gaps "
                 "(0: over the longest piece)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  return run(o);
}
