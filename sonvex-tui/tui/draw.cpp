/*
 * Builds each frame from the TuiApp in two steps: functions such as header_line and help_line turn
 * state into styled lines, and draw_ui places them in the areas that screen_areas cuts from the
 * buffer. The body goes to the renderer of the selected tab; the Logs tab's is here. That renderer
 * also writes the page size and a clamped scroll position back into the app, which is why drawing
 * takes it as mutable. The small style helpers tie colours to palette roles and serve the other
 * tabs too.
 */
#include "sonvex-tui/tui/draw.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/dashboard.hpp"
#include "sonvex-tui/tui/tabs.hpp"

namespace sonvex_tui::tui {

using term::Line;
using term::Span;
using term::Style;

// Decided by the preprocessor at build time; any target other than Windows or Apple reports linux.
std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

Style badge(theme::Rgb role) { return {term::Color::black(), term::Color::of(role), true}; }
Style quiet_badge(const TuiApp& app) {
  return {term::Color::of(app.palette.on_surface), term::Color::of(app.palette.surface_variant),
          false};
}
// The empty second field sets no background of its own, unlike badge, which puts black on the
// role's colour.
Style text_of(theme::Rgb role) { return {term::Color::of(role), {}, false}; }
Style bold_of(theme::Rgb role) { return {term::Color::of(role), {}, true}; }

// Fixes one row each for header, tab bar and help and leaves the rest to the body: 24 rows give a
// body of 21.
ScreenAreas screen_areas(const term::Rect& area) {
  auto rows = term::split_vertical(area, {term::Constraint::length(1), term::Constraint::length(1),
                                          term::Constraint::min(3), term::Constraint::length(1)});
  return {rows[0], rows[1], rows[2], rows[3]};
}

// The order must match the tab constants that draw_ui switches on, because tab_bar_line compares a
// title's index with app.tab.
std::array<std::string, 5> tab_titles(const TuiApp& app) {
  return {tr(app, "tab_dashboard"), tr(app, "tab_audio"), tr(app, "tab_chain"), tr(app, "tab_conn"),
          tr(app, "tab_logs")};
}

std::string mode_label(const TuiApp& app, std::string_view mode) {
  if (mode == "usb") return tr(app, "mode_usb");
  if (mode == "web") return tr(app, "mode_web");
  if (mode == "wifi") return tr(app, "mode_wifi");
  return tr(app, "mode_unknown");
}

term::Rect titled_block(const TuiApp& app, term::Buffer& frame, const term::Rect& area,
                        std::string_view title) {
  return term::render_block(frame, area,
                            {Span{fmt::format(" {} ", title), bold_of(app.palette.primary)}},
                            text_of(theme::border_colour(app.palette)));
}

Line header_line(const TuiApp& app, std::uint16_t width) {
  const auto title = tr(app, "app_title");
  const auto running = tr(app, "server_running");
  const auto mode = mode_label(app, app.mode);
  const auto port = std::to_string(app.port);
  Line line{{" ● Sonvex ", badge(app.palette.primary)},
            {fmt::format(" {} ", title), {}},
            {fmt::format("({})", platform_name()), text_of(app.palette.secondary)}};
  // A non-zero level counts as live even when no device is recorded.
  const bool live = app.device.has_value() || app.level != 0;
  Span status = live ? Span{fmt::format(" ● {} ", running), badge(app.palette.primary)}
                     : Span{fmt::format(" ○ {} ", running), quiet_badge(app)};
  Span group{fmt::format(" {} {} ", mode, port), text_of(app.palette.tertiary)};
  // Counted in display columns, so that the mode group ends at the right edge
  // in every language. The group comes whole or not at all: a cut port would
  // read as another port.
  std::size_t used = term::display_width(status.text) + term::display_width(group.text);
  for (const auto& span : line) used += term::display_width(span.text);
  // At exactly the needed width the group still fits, with a padding of zero. Returning earlier
  // also keeps the unsigned subtraction below from wrapping.
  if (width < used) return line;
  line.push_back({std::string(width - used, ' '), {}});
  line.push_back(std::move(status));
  line.push_back(std::move(group));
  return line;
}

Line tab_bar_line(const TuiApp& app) {
  Line line;
  const auto titles = tab_titles(app);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) line.push_back({" │ ", {}});
    line.push_back({fmt::format(" {} ", titles[i]),
                    i == app.tab ? badge(app.palette.primary) : text_of(app.palette.secondary)});
  }
  return line;
}

Line help_line(const TuiApp& app) {
  const auto& p = app.palette;
  Line line{{" q ", badge(p.error)},       {" " + tr(app, "quit_hint"), {}},  {"  ", {}},
            {" Tab ", badge(p.secondary)}, {" " + tr(app, "tab_switch"), {}}, {"  ", {}},
            {" ↑↓ ", badge(p.secondary)},  {" " + tr(app, "nav"), {}},        {"  ", {}},
            {" Enter ", badge(p.primary)}, {" " + tr(app, "toggle"), {}},     {"  ", {}},
            {" -/+ ", badge(p.primary)},   {" " + tr(app, "adjust"), {}}};
  // Without a last log line the separator is left out too.
  if (!app.last_log.empty()) {
    line.push_back({"  ·  ", {}});
    line.push_back({app.last_log, text_of(p.secondary)});
  }
  return line;
}

std::vector<Line> render_logs(const TuiApp& app, const std::vector<std::string>& lines) {
  std::vector<Line> rows;
  rows.reserve(lines.size());
  for (const auto& text : lines) {
    // Empty for a line without a recognised tag; such a line is shown whole and unstyled.
    auto style = log_line_style(text);
    if (!style) {
      rows.push_back({{text, {}}});
      continue;
    }
    const auto& p = app.palette;
    // Tags other than these three fall through to the secondary role.
    theme::Rgb role = style->tag == "[ok]"     ? p.primary
                      : style->tag == "[warn]" ? p.tertiary
                      : style->tag == "[err]"  ? p.error
                                               : p.secondary;
    rows.push_back({{std::string(style->tag), bold_of(role)}, {std::string(style->message), {}}});
  }
  return rows;
}

void render_logs_tab(TuiApp& app, term::Buffer& frame, const term::Rect& body) {
  // Two rows go to the border. The subtraction is done in int, so a height of 0 or 1 turns
  // negative and is raised to 1 instead of wrapping.
  const std::uint64_t visible = std::max<int>(body.height - 2, 1);
  app.log_page = visible;
  const std::uint64_t total = app.logs.size();
  const std::uint64_t max_scroll = total > visible ? total - visible : 0;
  // Has to come before skip is worked out, as the log may have shrunk or the window grown since
  // the last frame. With 100 lines and 18 visible the limit is 82.
  if (app.log_scroll > max_scroll) app.log_scroll = max_scroll;
  // log_scroll counts lines back from the newest. At 100 lines, 18 visible and a scroll of 10,
  // skip is 72, so the view starts at index 72 and ends at 89.
  const std::uint64_t skip =
      total > visible + app.log_scroll ? total - visible - app.log_scroll : 0;
  // Runs to the newest line, so a scrolled view passes on more rows than fit: 28 for 18 places in
  // that example.
  std::vector<std::string> shown(app.logs.begin() + static_cast<std::ptrdiff_t>(skip),
                                 app.logs.end());
  const auto inside = titled_block(app, frame, body, tr(app, "logs"));
  term::render_list(frame, inside, render_logs(app, shown), std::nullopt);
}

void draw_ui(TuiApp& app, term::Buffer& frame) {
  const auto areas = screen_areas(frame.area());
  term::render_line(frame, areas.header, header_line(app, areas.header.width));
  term::render_line(frame, areas.tab_bar, tab_bar_line(app));
  switch (app.tab) {
    case kDashboard:
      render_dashboard(app, frame, areas.body);
      break;
    case kAudio:
      render_audio_tab(app, frame, areas.body);
      break;
    case kChain:
      render_chain_tab(app, frame, areas.body);
      break;
    case kConnection:
      render_connection_tab(app, frame, areas.body);
      break;
    // Takes the Logs tab and any other value of app.tab, so the body is drawn in every case.
    default:
      render_logs_tab(app, frame, areas.body);
      break;
  }
  term::render_line(frame, areas.help, help_line(app));
}

}  // namespace sonvex_tui::tui
