#pragma once
// The screen's state and how input and the server's events change it. The
// screen loop owns it; drawing reads it and writes back only the clamped
// log_scroll.
//
// Thread: the screen loop's thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/opened_output.hpp"
#include "sonvex-core/session/runtime_controls.hpp"
#include "sonvex-tui/event.hpp"
#include "sonvex-tui/term/input.hpp"
#include "sonvex-tui/term/terminal.hpp"
#include "sonvex-tui/theme/palette.hpp"
#include "sonvex-tui/tui/system_stats.hpp"

namespace sonvex_tui::tui {

inline constexpr std::size_t kTabCount = 5;
inline constexpr std::size_t kLogLimit = 500;
inline constexpr std::size_t kLevelHistoryLimit = 240;
inline constexpr std::size_t kLatencyHistoryLimit = 120;
inline constexpr std::size_t kSpectrumBands = 64;

enum Tab : std::size_t { kDashboard = 0, kAudio = 1, kChain = 2, kConnection = 3, kLogs = 4 };

struct TuiApp {
  std::size_t tab = kDashboard;
  std::size_t audio_item = 0;
  std::size_t chain_selected = 0;
  std::size_t conn_field = 0;
  std::uint64_t log_scroll = 0;  // lines counted upward from the newest
  std::uint64_t log_page = 1;    // log lines the Logs tab showed at its last frame
  sonvex_audio::dsp::AudioDspSettings dsp;
  sonvex_core::config::ServerPrefs prefs;
  // The preferences as the running server uses them: server.json at start with
  // the mode and port it serves on. Connection rows that differ apply at the
  // next start and say so.
  sonvex_core::config::ServerPrefs in_force;
  // Why the last Audio or Chain edit, or the last Connection save, did not take;
  // empty after one that did.
  std::string dsp_error;
  std::string prefs_error;
  // What the server serves: never changed by the Connection edits.
  std::string mode;  // "wifi", "usb", "web" or another text
  std::uint16_t port = 0;
  std::string lang = "zh";
  std::vector<std::string> local_ips;
  bool aec_available = false;
  std::optional<sonvex_core::session::DeviceInfo> device;
  std::optional<sonvex_core::session::AudioMetrics> metrics;
  std::uint32_t level = 0;
  std::uint32_t web_clients = 0;
  bool muted = false;
  // The device the voice plays into, as of the start; none when none opened.
  std::optional<sonvex_core::session::OpenedOutput> output;
  std::vector<float> spectrum = std::vector<float>(kSpectrumBands, 0.0f);
  std::deque<std::uint64_t> level_history;
  std::deque<std::uint64_t> latency_history;
  std::deque<std::string> logs{"[inf] tui started"};
  std::string last_log;
  theme::Palette palette = theme::default_palette();
  // Where the Audio and Chain edits go; none when no server runs (tests).
  std::optional<sonvex_core::session::RuntimeControls> server;
  // The statistics sample, written only by refresh_system_stats; no sampler
  // keeps the figures as they are.
  std::shared_ptr<SystemSampler> system;
  std::chrono::steady_clock::time_point stats_refreshed_at{};
  float cpu_percent = 0.0f;
  std::uint64_t mem_used = 0;   // bytes
  std::uint64_t mem_total = 0;  // bytes, 1 when the system reports 0
  float proc_cpu_percent = 0.0f;
  std::uint64_t proc_mem = 0;  // bytes
};

// The text of a key in the screen's language.
[[nodiscard]] std::string tr(const TuiApp& app, std::string_view key);

// Keeps the newest 500 lines and remembers the line as the last one (for the
// help line), unless it is one of the threads' set-up lines.
void push_log_line(TuiApp& app, std::string line);

struct LogLineStyle {
  std::string_view tag;      // "[ok]", "[err]", "[inf]" or "[warn]"
  std::string_view message;  // the rest, leading white space removed
  bool operator==(const LogLineStyle&) const = default;
};
// The tag and message of a line that begins with one of the four tags and has
// more after it; nothing otherwise.
[[nodiscard]] std::optional<LogLineStyle> log_line_style(std::string_view line);

// A language code from the entries of LANGUAGE (a colon-separated list), then
// LC_ALL, LC_MESSAGES and LANG, the first that names Chinese, English or Catalan;
// nothing when none does.
using EnvLookup = std::optional<std::string> (*)(const char* name);
[[nodiscard]] std::optional<std::string> detect_locale(EnvLookup env);
[[nodiscard]] std::optional<std::string> detect_locale();
// ui.json's language when it is one of the seven codes, else the environment's,
// else "zh".
[[nodiscard]] std::string choose_language(std::string_view configured, EnvLookup env);

// Applies one message of the event channel (state and log line).
void apply_event(TuiApp& app, TuiEvent event);

// What a key or mouse event did to the loop.
enum class InputOutcome { Continue, Quit };
[[nodiscard]] InputOutcome handle_key(TuiApp& app, const term::Key& key);
// The areas come from the terminal's size at the event.
void handle_mouse(TuiApp& app, const term::Mouse& mouse, term::Size size);

// Which tab a column of the tab bar selects, if any.
[[nodiscard]] std::optional<std::size_t> tab_at_column(const TuiApp& app, std::uint16_t column);

}  // namespace sonvex_tui::tui
