/*
 * Changes the screen's state in answer to events from the server, keys and the mouse. Each handler
 * takes the whole state by reference and alters it in place: tabs, selections and scrolling are
 * settled here, while edits to the audio settings, the chain and the connection are passed to
 * helpers. Many events also add a line to the bounded log. Separate functions choose the language
 * from a configured code or the environment, and split a log line into tag and message.
 */
#include "sonvex-tui/tui/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "sonvex-core/config/text.hpp"
#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/edits.hpp"
#include "sonvex-tui/tui/layout.hpp"
#include "sonvex-tui/tui/tabs.hpp"
#include "sonvex-tui/tui/texts.hpp"

namespace sonvex_tui::tui {
namespace {

// Gathers the call operators of several lambdas in one object, so that std::visit picks the one
// matching the event's type. An event type that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::uint64_t kWheelLines = 3;

// Stops at the largest value instead of wrapping round to the newest lines. The number of lines
// held is not checked here, so the offset can exceed it until drawing clamps it.
void scroll_log_older(TuiApp& app, std::uint64_t lines) {
  const auto most = std::numeric_limits<std::uint64_t>::max();
  app.log_scroll = app.log_scroll > most - lines ? most : app.log_scroll + lines;
}
void scroll_log_newer(TuiApp& app, std::uint64_t lines) {
  // The offset is unsigned, so it is compared first and rests at 0, the newest line.
  app.log_scroll = app.log_scroll > lines ? app.log_scroll - lines : 0;
}

// Lines that say how a thread was set up: many at start and after each
// connection, never news for the help line.
bool routine_line(std::string_view line) { return line.starts_with("[inf] [Thread] "); }

void push_bounded(std::deque<std::uint64_t>& queue, std::uint64_t value, std::size_t limit) {
  queue.push_back(value);
  while (queue.size() > limit) queue.pop_front();
}

std::optional<std::string> real_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Takes a replacement character in the decoded text as the sign of a bad sequence, so text that
// really contains that character is refused too.
bool valid_utf8(std::string_view text) {
  for (char32_t c : term::decode_utf8(text)) {
    if (c == term::kReplacement) return false;
  }
  return true;
}

}  // namespace

std::string tr(const TuiApp& app, std::string_view key) { return tui::tr(app.lang, key); }

void push_log_line(TuiApp& app, std::string line) {
  // Copied before the move below takes the text away.
  if (!routine_line(line)) app.last_log = line;
  app.logs.push_back(std::move(line));
  while (app.logs.size() > kLogLimit) app.logs.pop_front();
}

// Both views in the result point into the given line, so they are valid only as long as its text
// is.
std::optional<LogLineStyle> log_line_style(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  const auto close = line.find(']');
  // A bare "[ok]" is refused, while "[ok] " passes with an empty message.
  if (close == std::string_view::npos || close + 1 >= line.size()) return std::nullopt;
  const auto tag = line.substr(0, close + 1);
  if (tag != "[ok]" && tag != "[err]" && tag != "[inf]" && tag != "[warn]") return std::nullopt;
  // Only the leading white space goes; trailing white space stays.
  const auto rest = line.substr(close + 1);
  const auto trimmed = sonvex_core::config::trim_white_space(rest);
  if (trimmed.empty()) return LogLineStyle{tag, {}};
  // The distance between the two views is the leading white space in bytes: for "[inf]  a " the
  // rest is "  a ", the offset 2 and the message "a ". This needs trim_white_space to return a
  // view into the same text.
  return LogLineStyle{tag, rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()))};
}

namespace {

// The language one locale name (or LANGUAGE entry) names, if it is one of ours.
std::optional<std::string> language_of(std::string_view name) {
  if (!valid_utf8(name)) return std::nullopt;
  std::string lower(name);
  // The parameter is unsigned because std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 may be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Turns away empty entries, as in "::en", and the locale "C".
  if (term::char_count(lower) < 2) return std::nullopt;
  const auto start = lower.substr(0, 2);
  // The region or script decides: "zh_TW.UTF-8" and "zh_Hant_HK" give "zh-tw", while "zh_CN" and
  // "zh_HK" give "zh".
  if (start == "zh") {
    return lower.find("hant") != std::string::npos || lower.find("tw") != std::string::npos
               ? "zh-tw"
               : "zh";
  }
  if (start == "en") return "en";
  if (start == "ca") return "cat";
  return std::nullopt;
}

}  // namespace

// An entry in a language that is not ours is passed over, not taken as the answer: "de:ca:en"
// gives "cat".
std::optional<std::string> detect_locale(EnvLookup env) {
  // As GNU programs look for message languages: LANGUAGE's list first, then the
  // variables in the order in which they override each other.
  if (auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (auto found = language_of(rest.substr(0, colon))) return found;
      // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing and read the last
      // entry again for ever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The same holds here: LC_ALL set to "C" does not stop LANG from deciding.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(name)) {
      if (auto found = language_of(*value)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_locale() { return detect_locale(real_env); }

// The configured code must match exactly, case included. A null env stands for the process's real
// environment.
std::string choose_language(std::string_view configured, EnvLookup env) {
  for (auto code : kLanguageCodes) {
    if (configured == code) return std::string(code);
  }
  return detect_locale(env ? env : real_env).value_or("zh");
}

// The event is taken by value so that handlers can move its strings and vectors into the state.
void apply_event(TuiApp& app, TuiEvent event) {
  std::visit(Overloaded{
                 [&](tui_event::Connected& e) {
                   // Built first, because the next statement moves the device and its name away.
                   auto line = fmt::format("[ok] {}: {}", tr(app, "connected"), e.device.name);
                   app.device = std::move(e.device);
                   push_log_line(app, std::move(line));
                 },
                 [&](tui_event::Disconnected&) {
                   app.device.reset();
                   // The session's figures end with it: nothing measures them now.
                   app.metrics.reset();
                   app.level = 0;
                   // The graphs too: nothing moves them while no phone is there, so
                   // the last session's bars would stand beside a 0 % caption, and
                   // its tone would greet the next phone.
                   app.level_history.assign(1, 0);
                   app.latency_history.clear();
                   app.spectrum.assign(kSpectrumBands, 0.0f);
                   push_log_line(app, "[warn] mic disconnected");
                 },
                 [&](tui_event::Metrics& e) {
                   // A negative latency counts as 0 in the graph; cast to unsigned as it is, it
                   // would become an enormous bar. The metrics stored below keep the original
                   // figure.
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
                   // The audio thread may finish a packet after the phone has
                   // gone; its level would stay on screen for good.
                   if (!app.device) return;
                   app.level = e.level;
                   // Only the graph is capped: a level of 150 is stored as 100 here, but app.level
                   // keeps 150.
                   push_bounded(app.level_history, std::min<std::uint32_t>(e.level, 100),
                                kLevelHistoryLimit);
                 },
                 [&](tui_event::Spectrum& e) {
                   // A shorter spectrum is ignored and the previous one stays, so no event leaves
                   // fewer than kSpectrumBands values.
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
                   // With neither an enabled canceller nor a reason, only the flag above changes
                   // and nothing is logged.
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

// Keys are tried in order of reach: quitting first, then changing tabs, both the same on every
// tab, and last whatever the current tab makes of the key. Left and Right therefore never reach a
// tab's own handling.
InputOutcome handle_key(TuiApp& app, const term::Key& key) {
  using term::KeyCode;
  if (key.code == KeyCode::Esc) return InputOutcome::Quit;
  if (key.code == KeyCode::Char) {
    if (key.ch == U'q' || key.ch == U'Q') return InputOutcome::Quit;
    if (key.ch == U'c' && key.ctrl) return InputOutcome::Quit;
  }
  // "=" and "_" share their keys with "+" and "-" on many keyboards, so these work with or without
  // Shift.
  const bool raise = key.code == KeyCode::Char && (key.ch == U'+' || key.ch == U'=');
  const bool lower = key.code == KeyCode::Char && (key.ch == U'-' || key.ch == U'_');
  switch (key.code) {
    case KeyCode::Tab:
    case KeyCode::Right:
      app.tab = (app.tab + 1) % kTabCount;
      return InputOutcome::Continue;
    case KeyCode::BackTab:
    case KeyCode::Left:
      // Adds one less than the count instead of subtracting, since the index is unsigned: from tab
      // 0, (0 + 5 - 1) % 5 gives 4.
      app.tab = (app.tab + kTabCount - 1) % kTabCount;
      return InputOutcome::Continue;
    default:
      break;
  }
  const bool up = key.code == KeyCode::Up;
  const bool down = key.code == KeyCode::Down;
  const bool enter = key.code == KeyCode::Enter;
  switch (app.tab) {
    case kDashboard:
      break;
    case kAudio:
      if (up && app.audio_item > 0) --app.audio_item;
      if (down && app.audio_item + 1 < kAudioRows.size()) ++app.audio_item;
      if (enter) toggle_audio_item(app, app.audio_item);
      if (raise) step_audio_item(app, Step::Up);
      if (lower) step_audio_item(app, Step::Down);
      break;
    case kChain: {
      // As the title says: the arrows select, "+" and "-" (or Shift with an
      // arrow) move the selected stage, like the mouse that only selects.
      const std::size_t length = app.dsp.processing_chain.size();
      if (up && !key.shift && app.chain_selected > 0) --app.chain_selected;
      // Written as a sum because length - 1 would wrap for an empty chain; this way the selection
      // stays at 0.
      if (down && !key.shift && app.chain_selected + 1 < length) ++app.chain_selected;
      if (raise || (up && key.shift)) move_chain_entry(app, Step::Up);
      if (lower || (down && key.shift)) move_chain_entry(app, Step::Down);
      break;
    }
    case kConnection:
      if (up && app.conn_field > 0) --app.conn_field;
      if (down && app.conn_field + 1 < kConnectionFields) ++app.conn_field;
      if (enter) edit_connection_field(app, app.conn_field);
      if (raise) step_connection_port(app, Step::Up);
      if (lower) step_connection_port(app, Step::Down);
      break;
    default:
      if (up) scroll_log_older(app, 1);
      if (down) scroll_log_newer(app, 1);
      // A page keeps one line of the last view in sight.
      if (key.code == KeyCode::PageUp)
        scroll_log_older(app, std::max<std::uint64_t>(app.log_page, 2) - 1);
      // With 20 lines shown the view moves by 19. The lower limit of 2 makes the key move at least
      // one line when the page is 0 or 1.
      if (key.code == KeyCode::PageDown)
        scroll_log_newer(app, std::max<std::uint64_t>(app.log_page, 2) - 1);
      break;
  }
  return InputOutcome::Continue;
}

// Walks the titles from the left, giving each its display width plus 2 columns, with 3 columns
// between neighbours that select nothing. A first title 9 wide covers columns 0 to 10, and the
// next one starts at 14. These widths have to match the drawn bar.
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

// A left press only selects the row under it; the release selects again and also acts, so one
// click toggles or edits once. The wheel moves the selection by one row, or scrolls the log.
void handle_mouse(TuiApp& app, const term::Mouse& mouse, term::Size size) {
  using Kind = term::Mouse::Kind;
  const auto areas = screen_areas(term::Rect{0, 0, size.width, size.height});
  const bool left = mouse.kind == Kind::LeftPress || mouse.kind == Kind::LeftRelease;
  const std::size_t chain_length = app.dsp.processing_chain.size();
  if (left) {
    if (mouse.row == areas.tab_bar.y && areas.tab_bar.height > 0) {
      if (auto tab = tab_at_column(app, mouse.column)) app.tab = *tab;
      // A click in a gap between titles ends here too and changes nothing.
      return;
    }
    // Only the rows between the panel's top and bottom borders hold list rows.
    const auto& body = areas.body;
    // Also guards the subtraction below, which would wrap for a row at or above the top border.
    // The first row under that border gives r = 0.
    if (mouse.row <= body.y || mouse.row + 1 >= body.bottom()) return;
    const std::size_t r = mouse.row - body.y - 1u;
    const bool release = mouse.kind == Kind::LeftRelease;
    if (app.tab == kAudio && r < kAudioRows.size()) {
      app.audio_item = r;
      if (release) toggle_audio_item(app, r);
    } else if (app.tab == kChain && r < chain_length) {
      app.chain_selected = r;
    } else if (app.tab == kConnection && r < kConnectionFields) {
      app.conn_field = r;
      if (release) edit_connection_field(app, r);
    }
    return;
  }
  // A mouse event that is neither left button nor wheel leaves both flags false, and the switch
  // then changes nothing.
  const bool down = mouse.kind == Kind::WheelDown;
  const bool up = mouse.kind == Kind::WheelUp;
  switch (app.tab) {
    case kAudio:
      if (down && app.audio_item + 1 < kAudioRows.size()) ++app.audio_item;
      if (up && app.audio_item > 0) --app.audio_item;
      break;
    case kChain:
      if (down && app.chain_selected + 1 < chain_length) ++app.chain_selected;
      if (up && app.chain_selected > 0) --app.chain_selected;
      break;
    case kConnection:
      if (down && app.conn_field + 1 < kConnectionFields) ++app.conn_field;
      if (up && app.conn_field > 0) --app.conn_field;
      break;
    case kDashboard:
      break;
    default:
      // As in any scrolled view: the wheel up shows what lies above (older
      // lines), down what lies below (newer ones).
      if (up) scroll_log_older(app, kWheelLines);
      if (down) scroll_log_newer(app, kWheelLines);
      break;
  }
}

}  // namespace sonvex_tui::tui
