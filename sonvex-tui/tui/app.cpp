#include "sonvex-tui/tui/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "sonvex-core/config/text.hpp"
#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/layout.hpp"
#include "sonvex-tui/tui/texts.hpp"

namespace sonvex_tui::tui {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void push_bounded(std::deque<std::uint64_t>& queue, std::uint64_t value, std::size_t limit) {
  queue.push_back(value);
  while (queue.size() > limit) queue.pop_front();
}

std::optional<std::string> real_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool valid_utf8(std::string_view text) {
  for (char32_t c : term::decode_utf8(text)) {
    if (c == term::kReplacement) return false;
  }
  return true;
}

}  // namespace

std::string tr(const TuiApp& app, std::string_view key) { return tui::tr(app.lang, key); }

void push_log_line(TuiApp& app, std::string line) {
  app.last_log = line;
  app.logs.push_back(std::move(line));
  while (app.logs.size() > kLogLimit) app.logs.pop_front();
}

std::optional<LogLineStyle> log_line_style(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos || close + 1 >= line.size()) return std::nullopt;
  const auto tag = line.substr(0, close + 1);
  if (tag != "[ok]" && tag != "[err]" && tag != "[inf]" && tag != "[warn]") return std::nullopt;
  // Only the leading white space goes; trailing white space stays.
  const auto rest = line.substr(close + 1);
  const auto trimmed = sonvex_core::config::trim_white_space(rest);
  if (trimmed.empty()) return LogLineStyle{tag, {}};
  return LogLineStyle{tag, rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()))};
}

std::optional<std::string> detect_locale(EnvLookup env) {
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL"}) {
    auto value = env(name);
    if (!value || !valid_utf8(*value)) continue;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (term::char_count(lower) < 2) continue;
    const auto start = lower.substr(0, 2);
    if (start == "zh") {
      return lower.find("hant") != std::string::npos || lower.find("tw") != std::string::npos
                 ? "zh-tw"
                 : "zh";
    }
    if (start == "en") return "en";
    if (start == "ca") return "cat";
  }
  return std::nullopt;
}

std::optional<std::string> detect_locale() { return detect_locale(real_env); }

std::string choose_language(std::string_view configured, EnvLookup env) {
  for (auto code : kLanguageCodes) {
    if (configured == code) return std::string(code);
  }
  return detect_locale(env ? env : real_env).value_or("zh");
}

void apply_event(TuiApp& app, TuiEvent event) {
  std::visit(Overloaded{
                 [&](tui_event::Connected& e) {
                   auto line = fmt::format("[ok] {}: {}", tr(app, "connected"), e.device.name);
                   app.device = std::move(e.device);
                   push_log_line(app, std::move(line));
                 },
                 [&](tui_event::Disconnected&) {
                   app.device.reset();
                   push_log_line(app, "[warn] mic disconnected");
                 },
                 [&](tui_event::Metrics& e) {
                   push_bounded(
                       app.latency_history,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(e.metrics.latency_ms, 0)),
                       kLatencyHistoryLimit);
                   app.metrics = e.metrics;
                 },
                 [&](tui_event::UdpWarning&) { push_log_line(app, "[warn] UDP audio stalled"); },
                 [&](tui_event::Muted& e) {
                   app.muted = e.muted;
                   push_log_line(app, fmt::format("[inf] muted: {}", e.muted ? "true" : "false"));
                 },
                 [&](tui_event::Level& e) {
                   app.level = e.level;
                   push_bounded(app.level_history, std::min<std::uint32_t>(e.level, 100),
                                kLevelHistoryLimit);
                 },
                 [&](tui_event::Spectrum& e) {
                   if (e.processed.size() >= kSpectrumBands) app.spectrum = std::move(e.processed);
                 },
                 [&](tui_event::ServerStopped&) { push_log_line(app, "[err] server stopped"); },
                 [&](tui_event::WebClients& e) {
                   app.web_clients = e.count;
                   push_log_line(app, fmt::format("[inf] web clients: {}", e.count));
                 },
                 [&](tui_event::InstallProgress& e) {
                   push_log_line(app, fmt::format("[inf] install: {}", e.text));
                 },
                 [&](tui_event::Aec& e) {
                   app.aec_available = e.status.available;
                   if (e.status.available && e.status.enabled) {
                     push_log_line(app, "[ok] AEC enabled");
                   } else if (e.status.reason) {
                     push_log_line(
                         app, fmt::format("[warn] AEC disabled: {}",
                                          sonvex_audio::dsp::aec_reason_name(*e.status.reason)));
                   }
                 },
                 [&](tui_event::Log& e) { push_log_line(app, std::move(e.line)); },
             },
             event);
}

InputOutcome handle_key(TuiApp& app, const term::Key& key) {
  using term::KeyCode;
  if (key.code == KeyCode::Esc) return InputOutcome::Quit;
  if (key.code == KeyCode::Char) {
    if (key.ch == U'q' || key.ch == U'Q') return InputOutcome::Quit;
    if (key.ch == U'c' && key.ctrl) return InputOutcome::Quit;
  }
  switch (key.code) {
    case KeyCode::Tab:
    case KeyCode::Right:
      app.tab = (app.tab + 1) % kTabCount;
      break;
    case KeyCode::BackTab:
    case KeyCode::Left:
      app.tab = (app.tab + kTabCount - 1) % kTabCount;
      break;
    case KeyCode::Up:
      if (app.tab >= kLogs && app.log_scroll < std::numeric_limits<std::uint64_t>::max()) {
        ++app.log_scroll;
      }
      break;
    case KeyCode::Down:
      if (app.tab >= kLogs && app.log_scroll > 0) --app.log_scroll;
      break;
    default:
      break;
  }
  return InputOutcome::Continue;
}

std::optional<std::size_t> tab_at_column(const TuiApp& app, std::uint16_t column) {
  std::uint32_t start = 0;
  const auto titles = tab_titles(app);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const std::uint32_t end =
        std::min<std::uint32_t>(start + term::display_width(titles[i]) + 2, 65535);
    if (column >= start && column < end) return i;
    start = std::min<std::uint32_t>(end + 3, 65535);
  }
  return std::nullopt;
}

void handle_mouse(TuiApp& app, const term::Mouse& mouse, term::Size size) {
  using Kind = term::Mouse::Kind;
  const auto areas = screen_areas(term::Rect{0, 0, size.width, size.height});
  const bool left = mouse.kind == Kind::LeftPress || mouse.kind == Kind::LeftRelease;
  if (left) {
    if (mouse.row == areas.tab_bar.y && areas.tab_bar.height > 0) {
      if (auto tab = tab_at_column(app, mouse.column)) app.tab = *tab;
    }
    return;
  }
  if (app.tab < kLogs) return;
  if (mouse.kind == Kind::WheelDown) {
    if (app.log_scroll < std::numeric_limits<std::uint64_t>::max()) ++app.log_scroll;
  } else if (mouse.kind == Kind::WheelUp) {
    if (app.log_scroll > 0) --app.log_scroll;
  }
}

}  // namespace sonvex_tui::tui
