/*
 * Turns the app's state into the Dashboard's panels. render_dashboard takes a load sample if one
 * is due, lets the body height decide which rows appear, splits the body and hands each part its
 * lines or graph. The functions that build lines only read the app and return styled text, so they
 * can be checked without a frame; refresh_system_stats is the one place here that writes to the
 * app.
 */
#include "sonvex-tui/tui/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sonvex-core/config/text.hpp"
#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/draw.hpp"

namespace sonvex_tui::tui {
namespace {

using term::Line;
using term::Rect;
using term::Span;

constexpr std::chrono::milliseconds kStatsPeriod{2000};
constexpr float kStatsChange = 0.5f;
// packetLossRate is a percentage: above this the value shows in the error colour.
constexpr double kLossLimitPercent = 5.0;
// Still in the normal colour at exactly 200; 201 shows in the error colour.
constexpr std::int64_t kLatencyLimitMs = 200;

// A float shown as a whole number: 0 for negatives and NaN, capped at u32.
std::uint32_t whole_percent(double value) {
  // Written as a negated > so that NaN, for which the comparison is false, also gives 0.
  if (!(value > 0)) return 0;
  // Converting a double too large for the type is undefined behaviour, so the cap must come before
  // the cast.
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

void render_history_panel(const TuiApp& app, term::Buffer& frame, const Rect& area,
                          std::string_view title, const std::deque<std::uint64_t>& history,
                          std::uint64_t max, theme::Rgb colour, std::string caption) {
  // The sizes are unsigned 16-bit: a width of 1 less 2 would wrap to 65535 in the cast.
  if (area.width < 2 || area.height < 2) return;
  const Rect inside{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
                    static_cast<std::uint16_t>(area.width - 2),
                    static_cast<std::uint16_t>(area.height - 2)};
  if (inside.height == 0) return;
  auto parts =
      term::split_vertical(inside, {term::Constraint::min(2), term::Constraint::length(1)});
  const auto graph = titled_block(app, frame, parts[0], title);
  // A live graph: the newest value sits in the rightmost column, older ones
  // scroll off to the left.
  const auto values = history_window(history, graph.width);
  const auto used = static_cast<std::uint16_t>(values.size());
  // One column per value, flush right. With a graph 40 wide and 10 values so far, drawing starts
  // 30 columns in; history_window returns no more than graph.width values, so the subtraction
  // stays inside the graph.
  const Rect columns{static_cast<std::uint16_t>(graph.right() - used), graph.y, used, graph.height};
  term::render_sparkline(frame, columns, values, std::max<std::uint64_t>(max, 1), text_of(colour));
  term::render_line(frame, parts[1], {{" ", {}}, {std::move(caption), bold_of(colour)}});
}

void render_spectrum(const TuiApp& app, term::Buffer& frame, const Rect& area) {
  if (area.width < 2 || area.height < 2) return;
  const auto inside = titled_block(app, frame, area, tr(app, "spectrum"));
  if (inside.empty()) return;
  term::render_paragraph(frame, inside, spectrum_lines(app, inside.width, inside.height));
}

}  // namespace

std::vector<std::uint64_t> history_window(const std::deque<std::uint64_t>& history,
                                          std::size_t columns) {
  // The smaller of the two keeps the start iterator from going before begin(): 3 values in 40
  // columns give 3, 240 in 58 give the last 58.
  const std::size_t shown = std::min(history.size(), columns);
  return {history.end() - static_cast<std::ptrdiff_t>(shown), history.end()};
}

// The spectrum gets what the fixed rows leave: 20 - 14 = 6 rows at a height of 20, and 26 - 18 = 8
// at 26 with the statistics line counted. Statistics appear only together with the spectrum, and
// render_dashboard's area indices depend on that.
DashboardRows dashboard_rows(std::uint16_t h) {
  if (h < 15) return {7, 3, false, false};
  if (h < 20) return {8, 5, false, false};
  if (h < 26) return {8, 6, true, false};
  return {9, 8, true, true};
}

bool refresh_system_stats(TuiApp& app) {
  if (!app.system) return false;
  const auto now = app.system->now();
  if (now - app.stats_refreshed_at < kStatsPeriod) return false;
  // Stamped before the sample is compared, so the full period must pass again even when nothing
  // changed.
  app.stats_refreshed_at = now;
  const auto s = app.system->sample();
  const std::uint64_t total = s.mem_total == 0 ? 1 : s.mem_total;
  // Must be worked out before the assignments below, which would make both sides equal. The new
  // figures are stored even when this is false, so the next call compares with the latest sample,
  // not with the last one that counted as a change.
  const bool changed = std::fabs(s.cpu_percent - app.cpu_percent) > kStatsChange ||
                       s.mem_used != app.mem_used ||
                       std::fabs(s.proc_cpu_percent - app.proc_cpu_percent) > kStatsChange ||
                       s.proc_mem != app.proc_mem;
  app.cpu_percent = s.cpu_percent;
  app.mem_used = s.mem_used;
  app.mem_total = total;
  app.proc_cpu_percent = s.proc_cpu_percent;
  app.proc_mem = s.proc_mem;
  return changed;
}

Line status_row(std::string_view label, theme::Rgb label_colour, Line values) {
  std::string padded(label);
  // Counted in characters, not bytes, so that a non-ASCII label is not padded short: 4 characters
  // get 6 spaces. A label over 10 is kept whole.
  const auto chars = term::char_count(label);
  if (chars < 10) padded.append(10 - chars, ' ');
  Line line{{"  " + padded, text_of(label_colour)}, {" ", {}}};
  for (auto& span : values) line.push_back(std::move(span));
  return line;
}

Line metric_row(std::string_view label, theme::Rgb label_colour, std::string value,
                theme::Rgb value_colour) {
  return status_row(label, label_colour, {{std::move(value), bold_of(value_colour)}});
}

Span percent_bar(std::uint32_t percent, theme::Rgb colour, std::size_t cells) {
  // Widened to 64 bits first, as whole_percent can return the largest 32-bit value. Rounded down:
  // 79% of 5 cells is 395 / 100 = 3. Above 100% this exceeds the cell count and the loop simply
  // fills them all.
  const std::uint64_t full = static_cast<std::uint64_t>(cells) * percent / 100;
  std::string text = "[";
  for (std::size_t j = 0; j < cells; ++j) text += j < full ? "█" : "░";
  text += "]";
  return {std::move(text), text_of(colour)};
}

std::vector<float> spectrum_bands(const std::vector<float>& spectrum, std::size_t n) {
  std::vector<float> bands(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Spreads n picks evenly over the input: with n = 4 they are 0, 16, 32 and 48. Multiplying
    // first matters, as i / n would be 0 throughout.
    const std::size_t at = i * kSpectrumBands / n;
    // Bands beyond a short spectrum stay 0. A NaN passes through std::min here, which is why
    // spectrum_lines has to cope with it.
    if (at < spectrum.size()) bands[i] = std::min(spectrum[at], 1.0f);
  }
  return bands;
}

std::string cut_to_24_columns(std::string_view text) {
  constexpr std::size_t kColumns = 24;
  std::string kept;
  std::size_t width = 0;
  for (char32_t c : term::decode_utf8(text)) {
    const std::size_t w = c >= 0x3000 ? 2 : 1;
    if (width + w > kColumns) {
      // One column is free only when a wide character did not fit after 23; "…" takes it. Text cut
      // at exactly 24, such as 25 Latin letters, ends without a mark.
      if (width <= kColumns - 1) kept += "…";
      return kept;
    }
    width += w;
    term::append_utf8(kept, c);
  }
  return kept;
}

std::uint64_t latency_scale(std::uint64_t peak) {
  if (peak <= 50) return 50;
  if (peak <= 100) return 100;
  if (peak <= 200) return 200;
  if (peak <= 500) return 500;
  // The next whole thousand strictly above the peak: 501 gives 1000, 1000 gives 2000. Fixed steps
  // keep the graph from rescaling with each small change.
  return peak / 1000 * 1000 + 1000;
}

std::vector<Line> connection_lines(const TuiApp& app, std::size_t rows) {
  const auto& p = app.palette;
  const bool phone = app.device.has_value();
  // Six lines are wanted in any case: state, mode, port, device, muted and web clients. A phone
  // adds its latency, a known address adds one more. This sum has to match the push_back calls
  // below, or the wrong form is chosen.
  const std::size_t full = 6 + (phone ? 1 : 0) + (app.local_ips.empty() ? 0 : 1);
  // Short panels give up what is said elsewhere before the address a phone
  // needs: first the state (the header shows it), then the latency's own line
  // (it joins the device's), then the port's own line (it joins the mode's).
  std::size_t lines_needed = full;
  // Example with phone and address, 8 lines: 7 rows drop the state; 6 also join the latency to the
  // device; 5 also join the port to the mode. Five is the shortest form for that case, so fewer
  // rows still get 5 lines.
  const bool with_state = lines_needed <= rows;
  if (!with_state) --lines_needed;
  // Without a phone there is no latency line to save, so the count must not go down here.
  const bool latency_apart = !phone || lines_needed <= rows;
  if (!latency_apart) --lines_needed;
  const bool port_apart = lines_needed <= rows;

  std::vector<Line> lines;
  if (with_state) {
    lines.push_back(status_row(tr(app, "state"), p.secondary,
                               {{tr(app, "server_running"), bold_of(p.primary)}}));
  }
  Line mode{{mode_label(app, app.mode), bold_of(p.tertiary)}};
  if (port_apart) {
    lines.push_back(status_row(tr(app, "conn_mode"), p.secondary, std::move(mode)));
    lines.push_back(status_row(tr(app, "conn_port"), p.secondary,
                               {{std::to_string(app.port), bold_of(p.tertiary)}}));
  } else {
    mode.push_back({" " + std::to_string(app.port), bold_of(p.tertiary)});
    lines.push_back(status_row(tr(app, "conn_mode"), p.secondary, std::move(mode)));
  }
  if (phone) {
    Line device{{"● ", text_of(p.primary)}, {app.device->name, bold_of(p.primary)}};
    Span latency{fmt::format("{} ms", app.device->latency), text_of(p.tertiary)};
    if (latency_apart) {
      lines.push_back(status_row(tr(app, "device"), p.secondary, std::move(device)));
      lines.push_back(status_row(tr(app, "latency"), p.secondary, {std::move(latency)}));
    } else {
      device.push_back({"  ", {}});
      device.push_back(std::move(latency));
      lines.push_back(status_row(tr(app, "device"), p.secondary, std::move(device)));
    }
  } else {
    const auto waiting =
        app.mode == "web" ? tr(app, "web_waiting") : tr(app, "device_not_connected");
    lines.push_back(status_row(tr(app, "device"), p.secondary,
                               {{cut_to_24_columns(waiting), text_of(p.error)}}));
  }
  lines.push_back(status_row(tr(app, "muted"), p.secondary,
                             {app.muted ? Span{" " + tr(app, "enabled"), badge(p.error)}
                                        : Span{" " + tr(app, "disabled"), quiet_badge(app)}}));
  lines.push_back(status_row(tr(app, "web_clients"), p.secondary,
                             {{std::to_string(app.web_clients), text_of(p.primary)}}));
  if (!app.local_ips.empty()) {
    lines.push_back(status_row(tr(app, "local_ips"), p.secondary,
                               {{app.local_ips.front(), text_of(p.tertiary)}}));
  }
  return lines;
}

std::vector<Line> metrics_lines(const TuiApp& app) {
  const auto& p = app.palette;
  if (!app.metrics) {
    // A browser needs the scheme to reach the page; the app takes host and port.
    const bool web = app.mode == "web";
    const auto hint = tr(app, web ? "web_addr_hint" : "server_addr_hint");
    const auto address = app.local_ips.empty() ? hint
                                               : fmt::format("{}{}:{}", web ? "https://" : "",
                                                             app.local_ips.front(), app.port);
    // Where the phone will be heard: a fallback to the speakers shows in the error colour.
    const bool virtual_mic = app.output && app.output->is_virtual_mic;
    return {{{"  " + hint, text_of(p.secondary)}},
            {},
            {{"  " + address, bold_of(p.tertiary)}},
            {},
            {{"  " + tr(app, "conn_device") + " ", text_of(p.secondary)},
             {app.output ? app.output->name : "—", bold_of(virtual_mic ? p.tertiary : p.error)}}};
  }
  const auto& m = *app.metrics;
  return {
      metric_row(tr(app, "bitrate"), p.secondary, fmt::format("{} kbps", m.bitrate / 1000),
                 p.tertiary),
      metric_row(tr(app, "sample_rate"), p.secondary, fmt::format("{} Hz", m.sample_rate),
                 p.tertiary),
      metric_row(tr(app, "latency"), p.secondary, fmt::format("{} ms", m.latency_ms),
                 m.latency_ms <= kLatencyLimitMs ? p.primary : p.error),
      metric_row(tr(app, "network_latency"), p.secondary,
                 fmt::format("{} ms", m.network_latency_ms), p.secondary),
      metric_row(tr(app, "jitter"), p.secondary, fmt::format("{:.1f} ms", m.jitter_ms),
                 p.secondary),
      // The rate is already a percentage (0 to 100).
      metric_row(tr(app, "packet_loss"), p.secondary, fmt::format("{:.1f}%", m.packet_loss_rate),
                 m.packet_loss_rate <= kLossLimitPercent ? p.tertiary : p.error),
      metric_row(tr(app, "buffer"), p.secondary, fmt::format("{} ms", m.buffer_duration_ms),
                 p.secondary),
      metric_row(tr(app, "dropped"), p.secondary, fmt::format("{}", m.drops.total()),
                 m.drops.total() == 0 ? p.tertiary : p.error),
  };
}

std::vector<Line> spectrum_lines(const TuiApp& app, std::uint16_t width, std::uint16_t height) {
  const auto& p = app.palette;
  std::vector<Line> lines;
  // Past this check the height is at least 1, so lines[at] exists, and the division by height - 1
  // is reached only from a height of 2.
  if (width == 0 || height == 0) return lines;
  // A width of 3 still gives 4 bands and a width of 100 gives 64, so the bars can be narrower than
  // the panel.
  const std::size_t n = std::clamp<std::size_t>(width, 4, kSpectrumBands);
  const auto bands = spectrum_bands(app.spectrum, n);
  const bool signal = std::any_of(bands.begin(), bands.end(), [](float v) { return v >= 0.01f; });
  if (!signal) {
    std::string dots;
    for (std::uint16_t i = 0; i < width; ++i) dots += "░";
    for (std::uint16_t k = 0; k < height; ++k) {
      lines.push_back(k % 2 == 0 ? Line{{dots, text_of(p.surface_variant)}} : Line{});
    }
    const auto wait = tr(app, "spectrum_wait");
    const std::size_t c = term::char_count("  " + wait + " ");
    const std::size_t pad = width >= c ? (width - c) / 2 : 0;
    const std::size_t at = height < 2 ? 0 : height / 2 - 1;
    lines[at] = {{std::string(pad, ' '), {}},
                 {std::string(sonvex_core::config::trim_white_space(wait)), text_of(p.secondary)}};
    return lines;
  }
  float peak = 0.0f;
  for (float v : bands) {
    if (!std::isnan(v)) peak = std::max(peak, v);
  }
  // The top line is a horizontal meter of the loudest band, not part of the bars: a peak of 0.5
  // with 64 bands fills 32 cells.
  const double scaled = std::floor(static_cast<double>(peak) * static_cast<double>(n));
  const std::size_t k = scaled > 0 ? static_cast<std::size_t>(scaled) : 0;
  std::string top;
  for (std::size_t i = 0; i < k; ++i) top += "█";
  // The test prevents an unsigned wrap: at width 3 there are 4 bands, and a peak of 1 gives k = 4.
  if (k < width) top.append(width - k, ' ');
  lines.push_back({{std::move(top), bold_of(p.on_surface)}});
  for (std::uint16_t r = 1; r < height; ++r) {
    // The threshold falls to 0 on the last line. Height 5 gives 0.75, 0.5, 0.25 and 0, so a band
    // of 0.6 is lit on the lower three. The shades are then 5, 4, 2 and 0.
    const float t = static_cast<float>(height - 1 - r) / static_cast<float>(height - 1);
    std::string bars;
    for (float v : bands) bars += v >= t ? "█" : " ";
    const auto shade = static_cast<std::size_t>(std::clamp(std::round(t * 7.0f), 0.0f, 7.0f));
    lines.push_back({{std::move(bars), text_of(p.spectrum[shade])}});
  }
  return lines;
}

Line statistics_line(const TuiApp& app, std::uint16_t width) {
  const auto& p = app.palette;
  const std::size_t n = std::clamp<std::size_t>(width / 40, 5, 12);
  // The colour tests below use the whole number shown: 80.9% prints as 80 and keeps the normal
  // colour.
  const auto cpu = whole_percent(app.cpu_percent);
  const auto mem =
      whole_percent(static_cast<double>(app.mem_used) /
                    static_cast<double>(std::max<std::uint64_t>(app.mem_total, 1)) * 100.0);
  return {
      {"  " + tr(app, "sys_cpu") + " ", bold_of(p.secondary)},
      percent_bar(cpu, cpu > 80 ? p.error : p.primary, n),
      {fmt::format(" {}%   ", cpu), {}},
      {tr(app, "sys_mem") + " ", bold_of(p.secondary)},
      percent_bar(mem, mem > 90 ? p.error : p.tertiary, n),
      {fmt::format(" {}%   ", mem), {}},
      {fmt::format("{} {:.1f}%  {} {:.0f}MB", tr(app, "proc_cpu"), app.proc_cpu_percent,
                   tr(app, "proc_mem"), static_cast<double>(app.proc_mem) / 1048576.0),
       text_of(p.secondary)},
  };
}

void render_dashboard(TuiApp& app, term::Buffer& frame, const Rect& body) {
  (void)refresh_system_stats(app);
  const auto rows = dashboard_rows(body.height);
  // The order of these constraints fixes the indices used below: 0 status, 1 histories, 2
  // spectrum, 3 statistics.
  std::vector<term::Constraint> constraints{term::Constraint::length(rows.status),
                                            term::Constraint::length(rows.history)};
  if (rows.spectrum) constraints.push_back(term::Constraint::min(4));
  if (rows.statistics) constraints.push_back(term::Constraint::length(1));
  const auto areas = term::split_vertical(body, constraints);
  const auto& p = app.palette;

  const auto [conn_area, metrics_area] = term::split_halves(areas[0]);
  const auto conn_inside = titled_block(app, frame, conn_area, tr(app, "conn_status"));
  term::render_paragraph(frame, conn_inside, connection_lines(app, conn_inside.height));
  term::render_paragraph(frame, titled_block(app, frame, metrics_area, tr(app, "audio_metrics")),
                         metrics_lines(app));

  const auto [level_area, latency_area] = term::split_halves(areas[1]);
  render_history_panel(app, frame, level_area, tr(app, "input_level"), app.level_history, 100,
                       p.primary, fmt::format("{}%", std::min<std::uint32_t>(app.level, 100)));
  // Taken over the whole history, not only the values that fit, so the scale can stay high after a
  // peak has left the visible part.
  std::uint64_t peak = 0;
  for (auto v : app.latency_history) peak = std::max(peak, v);
  const std::int64_t latency = app.metrics ? app.metrics->latency_ms : 0;
  render_history_panel(app, frame, latency_area, tr(app, "latency"), app.latency_history,
                       latency_scale(peak), p.tertiary,
                       fmt::format("{} ms · peak {} ms", latency, peak));

  if (rows.spectrum) render_spectrum(app, frame, areas[2]);
  if (rows.statistics) {
    term::render_line(frame, areas[3], statistics_line(app, body.width));
  }
}

}  // namespace sonvex_tui::tui
