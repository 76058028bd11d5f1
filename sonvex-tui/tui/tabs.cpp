/*
 * Turns the screen state into styled rows for three tabs and draws them as lists. A render
 * function builds its rows afresh from the state, then render_selectable draws the titled panel
 * and the list inside it. The selected index counts in these same rows, so the order of the rows
 * matters, and error rows go at the end where they shift nothing. The state is only read here,
 * never changed.
 */
#include "sonvex-tui/tui/tabs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "sonvex-audio/dsp/settings_fields.hpp"
#include "sonvex-tui/tui/draw.hpp"
#include "sonvex-tui/tui/edits.hpp"

namespace sonvex_tui::tui {
namespace {

using term::Line;
using term::Span;

namespace dsp = sonvex_audio::dsp;

term::ListHighlight highlight(const TuiApp& app, std::size_t selected) {
  return {selected, {term::Color::black(), term::Color::of(app.palette.primary), false}, ">"};
}

void render_selectable(const TuiApp& app, term::Buffer& frame, const term::Rect& body,
                       std::string_view title, const std::vector<Line>& rows,
                       std::size_t selected) {
  const auto inside = titled_block(app, frame, body, title);
  term::render_list(frame, inside, rows, highlight(app, selected));
}

Line switch_row(const TuiApp& app, std::string_view key, bool on) {
  return {{" " + tr(app, key), {}}, {"  ", {}}, switch_badge(app, on)};
}

// The value brings its own two leading blanks from number_text, so no spacer span is needed as in
// the other row kinds. An empty bar simply adds no text.
Line value_row(const TuiApp& app, std::string_view key, std::string value, std::string bar) {
  return {{" " + tr(app, key), {}},
          {std::move(value), bold_of(app.palette.tertiary)},
          {std::move(bar), {}}};
}

Line field_row(const TuiApp& app, std::string_view key, std::string value) {
  return {{" " + tr(app, key), {}}, {"  ", {}}, {std::move(value), bold_of(app.palette.tertiary)}};
}

// A saved value the running server does not use yet says when it will.
Line connection_row(const TuiApp& app, std::size_t row, std::string_view key, std::string value) {
  auto line = field_row(app, key, std::move(value));
  // The row number is the field's position in the tab; it has to agree with the order in
  // connection_rows, or the note lands on the wrong setting.
  if (applies_at_next_start(app, row)) {
    line.push_back(
        {fmt::format("  ({})", tr(app, "conn_next_start")), text_of(app.palette.secondary)});
  }
  return line;
}

// The reason an edit did not take, under a list's rows.
void add_error_rows(const TuiApp& app, std::vector<Line>& rows, const std::string& error) {
  if (error.empty()) return;
  // An empty row sets the message apart, so an error adds two rows in all.
  rows.push_back({});
  rows.push_back({{fmt::format("  {}: ", tr(app, "save_failed")), bold_of(app.palette.error)},
                  {error, text_of(app.palette.error)}});
}

}  // namespace

Span switch_badge(const TuiApp& app, bool on) {
  if (on) return {" " + tr(app, "enabled") + " ", badge(app.palette.primary)};
  return {" " + tr(app, "disabled") + " ", quiet_badge(app)};
}

std::string value_bar(std::uint16_t width, double value, double low, double high) {
  if (width < 40) return {};
  // Width 40 would leave 6 cells and is raised to 8; 58 gives exactly 24, and wider bodies stay at
  // 24.
  const int cells = std::clamp(static_cast<int>(width) - 34, 8, 24);
  // The range must not be empty, since its width is the divisor. Values outside it show as an
  // empty or a full bar.
  const double fraction = std::clamp((value - low) / (high - low), 0.0, 1.0);
  std::string text = " [";
  // A partly covered cell counts as full, so any share above zero lights the first one. 400 in
  // 100..1200 covers 6.5 of 24 cells and fills 7.
  for (int i = 0; i < cells; ++i) text += fraction * cells > i ? "█" : "░";
  text += "]";
  return text;
}

std::string chain_item_label(const TuiApp& app, std::string_view entry) {
  // Entries are compared exactly, so "aec" matches no stage and falls through to the end, where an
  // unknown entry is shown as it stands.
  if (entry == dsp::kStageAec) return tr(app, "aec") + " (AEC)";
  if (entry == dsp::kStageAgc) return tr(app, "agc") + " (AGC)";
  if (entry == dsp::kStageVad) return tr(app, "vad") + " (VAD)";
  if (entry == dsp::kStageNoiseReduction) return tr(app, "noise_reduction") + " (NR)";
  if (entry == dsp::kStageAmplifier) return tr(app, "gain") + " (AMP)";
  if (entry == dsp::kStageDereverb) return tr(app, "dereverb");
  if (entry == dsp::kStageEqualizer) return "Equalizer";
  // The prefix includes the colon: "Plugin:x" becomes "Plugin: x", while "Plugins" is left alone.
  if (entry.starts_with(dsp::kPluginStagePrefix)) {
    return "Plugin: " + std::string(entry.substr(dsp::kPluginStagePrefix.size()));
  }
  return std::string(entry);
}

// A number as its row shows it: a float with one decimal, then the unit's text.
template <class T>
std::string number_text(const TuiApp& app, T value, std::string_view unit) {
  std::string text;
  if constexpr (std::is_floating_point_v<T>) {
    text = fmt::format("  {:.1f}", value);
  } else {
    text = fmt::format("  {}", value);
  }
  // The unit is itself a text key, so it is translated like a label.
  if (!unit.empty()) text += " " + tr(app, unit);
  return text;
}

std::vector<Line> audio_rows(const TuiApp& app, std::uint16_t width) {
  std::vector<Line> rows;
  // Two more than the controls, for the rows an error adds.
  rows.reserve(kAudioRows.size() + 2);
  for (const auto& control : kAudioRows) {
    // The lookup result is used unchecked, so every field named in kAudioRows must be one that
    // dsp_field knows.
    const auto& field = *dsp::dsp_field(control.field);
    rows.push_back(dsp::visit_member(app.dsp, field, [&](const auto& value) -> Line {
      using T = std::decay_t<decltype(value)>;
      // Has to come before the arithmetic branch: bool is an arithmetic type too and would
      // otherwise be shown as a number with a bar.
      if constexpr (std::is_same_v<T, bool>) {
        // Echo cancellation reads as off while it is unavailable, even if the setting is on; the
        // setting itself is kept.
        const bool usable = control.field != "aecEnabled" || app.aec_available;
        return switch_row(app, control.text, usable && value);
      } else if constexpr (std::is_arithmetic_v<T>) {
        // A number without a declared range is drawn on a scale of 0 to 1 and without a unit.
        const auto range = field.range.value_or(dsp::FieldRange{0, 1, 1, ""});
        return value_row(app, control.text, number_text(app, value, range.unit),
                         value_bar(width, static_cast<double>(value), range.min, range.max));
      } else {
        return field_row(app, control.text, {});
      }
    }));
  }
  add_error_rows(app, rows, app.dsp_error);
  return rows;
}

std::vector<Line> chain_rows(const TuiApp& app) {
  std::vector<Line> rows;
  const auto& chain = app.dsp.processing_chain;
  rows.reserve(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Positions count from 1 and are padded to two columns, so the labels still line up when the
    // chain reaches ten entries.
    rows.push_back({{fmt::format("{:>2}", i + 1), text_of(app.palette.secondary)},
                    {"  ", {}},
                    {chain_item_label(app, chain[i]), {}}});
  }
  add_error_rows(app, rows, app.dsp_error);
  return rows;
}

std::vector<Line> connection_rows(const TuiApp& app) {
  const auto& p = app.prefs;
  const auto bind = p.auto_bind ? tr(app, "conn_auto")
                                : fmt::format("{} ({})", tr(app, "conn_manual"), p.bind_address);
  // The first five rows are the fields, as many as kConnectionFields. The numbers 0 to 3 are their
  // positions; the output device goes through field_row and so never carries the next-start note.
  // The blank row and the hint come after the fields.
  std::vector<Line> rows{
      connection_row(app, 0, "conn_mode", mode_label(app, p.mode)),
      connection_row(app, 1, "conn_port", std::to_string(p.port)),
      connection_row(app, 2, "conn_web_port", std::to_string(p.web_port)),
      connection_row(app, 3, "conn_bind", bind),
      field_row(app, "conn_device", p.output_device.empty() ? tr(app, "none") : p.output_device),
      {},
      {{"  " + tr(app, "conn_hint"), text_of(app.palette.secondary)}},
  };
  add_error_rows(app, rows, app.prefs_error);
  return rows;
}

void render_audio_tab(const TuiApp& app, term::Buffer& frame, const term::Rect& body) {
  // The bars are sized from the whole body, borders included, not from the space inside the panel.
  render_selectable(app, frame, body, tr(app, "audio_params_title"), audio_rows(app, body.width),
                    app.audio_item);
}

void render_chain_tab(const TuiApp& app, term::Buffer& frame, const term::Rect& body) {
  render_selectable(app, frame, body, tr(app, "chain_title"), chain_rows(app), app.chain_selected);
}

void render_connection_tab(const TuiApp& app, term::Buffer& frame, const term::Rect& body) {
  render_selectable(app, frame, body, tr(app, "tab_conn"), connection_rows(app), app.conn_field);
}

}  // namespace sonvex_tui::tui
