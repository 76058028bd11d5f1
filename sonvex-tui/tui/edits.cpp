/*
 * Turns key presses and clicks on the settings tabs into changed settings. An edit first changes
 * the working copy in TuiApp, then goes through one of two gates: apply_dsp_settings for the
 * running server's audio settings, or save_server_prefs_from_tui for server.json. Both gates
 * replace the working copy with the stored result on success and log a failure. After a failure
 * the audio gate reloads the server's settings itself, while the connection edits restore a copy
 * they took beforehand.
 */
#include "sonvex-tui/tui/edits.hpp"

#include <algorithm>
#include <type_traits>

#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/settings/live_settings.hpp"

namespace sonvex_tui::tui {
namespace {

namespace dsp = sonvex_audio::dsp;

constexpr std::uint16_t kPortStep = 10;
constexpr std::uint16_t kLowestSteppedPort = 1024;

// Row numbers of the Connection tab, counted from 0, as passed in `row` and held in conn_field.
// The enum is unscoped so that they compare directly with a std::size_t.
enum ConnectionRow : std::size_t { kMode, kPort, kWebPort, kBind, kDevice };

void log_error(TuiApp& app, const std::string& error) { push_log_line(app, "[err] " + error); }

}  // namespace

double step_number(double value, const dsp::FieldRange& range, Step step) {
  const double next = value + (step == Step::Up ? range.step : -range.step);
  // A value outside the range lands on the nearer bound whichever way it is stepped: a gain of 80
  // stepped down becomes 79, then 50.
  return std::clamp(next, range.min, range.max);
}

float step_gain_db(float gain_db, Step step) {
  return static_cast<float>(step_number(gain_db, *dsp::dsp_field("gain")->range, step));
}

std::uint32_t step_output_buffer_ms(std::uint32_t ms, Step step) {
  // The sum is done in double, so it can't wrap as unsigned arithmetic would: 50 stepped down
  // becomes -50, then 100, and 4294967295 stepped up ends at 1200.
  return static_cast<std::uint32_t>(
      step_number(ms, *dsp::dsp_field("outputBufferMs")->range, step));
}

std::uint16_t step_port(std::uint16_t port, Step step) {
  if (step == Step::Up) {
    // The sum is an int, so 65530 + 10 is 65540 and is cut to 65535 instead of wrapping to 4.
    return static_cast<std::uint16_t>(std::min<unsigned>(port + kPortStep, 65535));
  }
  const unsigned lowered = port > kPortStep ? port - kPortStep : 0;
  // Below 1024 a step down raises the port: 80 becomes 70, then 1024. Steps up have no such floor,
  // so 80 becomes 90.
  return static_cast<std::uint16_t>(std::max<unsigned>(lowered, kLowestSteppedPort));
}

std::string next_mode(std::string_view mode) {
  if (mode == "wifi") return "usb";
  if (mode == "usb") return "web";
  return "wifi";
}

bool apply_dsp_settings(TuiApp& app) {
  // Without a server the working copy simply stands, and the edit counts as applied.
  if (!app.server) return true;
  auto applied = sonvex_core::settings::update_dsp_settings(*app.server, app.dsp);
  // Shown is what the server uses: its previous settings after a refusal, and
  // the settings as it checked and stored them after a success.
  app.dsp = sonvex_core::settings::current_dsp_settings(*app.server);
  const auto length = app.dsp.processing_chain.size();
  // The chain just read back may be shorter than the edited one, so the selection is pulled onto
  // its last entry, or to 0 for an empty chain.
  if (app.chain_selected >= length) app.chain_selected = length > 0 ? length - 1 : 0;
  if (!applied) {
    app.dsp_error = applied.error();
    log_error(app, applied.error());
    return false;
  }
  app.dsp_error.clear();
  return true;
}

bool save_server_prefs_from_tui(TuiApp& app, const sonvex_core::config::ServerPrefs& before) {
  auto saved = sonvex_core::config::save_server_prefs_changes(before, app.prefs);
  if (!saved) {
    app.prefs_error = saved.error();
    log_error(app, saved.error());
    return false;
  }
  // What another program changed meanwhile is shown as well.
  app.prefs = std::move(*saved);
  app.prefs_error.clear();
  return true;
}

void toggle_audio_item(TuiApp& app, std::size_t row) {
  if (row < kAudioRows.size()) {
    const auto& control = kAudioRows[row];
    // Echo cancellation can't be flipped in either direction while it is unavailable.
    const bool allowed = control.field != "aecEnabled" || app.aec_available;
    dsp::visit_member(app.dsp, *dsp::dsp_field(control.field), [&](auto& value) {
      // The lambda is compiled for each member type, and this test leaves out all but the
      // switches, so Enter on the gain changes no value. The settings are applied even then.
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
        if (allowed) value = !value;
      }
    });
  }
  apply_dsp_settings(app);
}

void step_audio_item(TuiApp& app, Step step) {
  if (app.audio_item < kAudioRows.size()) {
    const auto* field = dsp::dsp_field(kAudioRows[app.audio_item].field);
    dsp::visit_member(app.dsp, *field, [&](auto& value) {
      using T = std::decay_t<decltype(value)>;
      if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        // Clamping comes before the cast, so a negative intermediate result never reaches an
        // unsigned member.
        if (field->range) value = static_cast<T>(step_number(value, *field->range, step));
      }
    });
  }
  apply_dsp_settings(app);
}

void move_chain_entry(TuiApp& app, Step direction) {
  auto& chain = app.dsp.processing_chain;
  const std::size_t i = app.chain_selected;
  if (direction == Step::Up) {
    if (i == 0 || i >= chain.size()) return;
    std::swap(chain[i], chain[i - 1]);
    app.chain_selected = i - 1;
  } else {
    // Covers the last entry and an empty chain alike; size() - 1 would wrap for an empty one.
    if (i + 1 >= chain.size()) return;
    std::swap(chain[i], chain[i + 1]);
    app.chain_selected = i + 1;
  }
  // A refused move leaves the stage, and so the selection, where it was.
  if (!apply_dsp_settings(app)) app.chain_selected = i;
}

void edit_connection_field(TuiApp& app, std::size_t row) {
  const auto before = app.prefs;
  auto& p = app.prefs;
  if (row == kMode) {
    p.mode = next_mode(p.mode);
  } else if (row == kBind) {
    // Manual binding needs an address, so an empty one is filled in when Auto is switched off. An
    // address already there is kept.
    if (p.auto_bind && p.bind_address.empty()) p.bind_address = "0.0.0.0";
    p.auto_bind = !p.auto_bind;
  } else {
    return;
  }
  // What did not reach server.json is not shown as if it had.
  if (!save_server_prefs_from_tui(app, before)) app.prefs = before;
}

void step_connection_port(TuiApp& app, Step step) {
  const auto before = app.prefs;
  auto& p = app.prefs;
  if (app.conn_field == kPort) {
    p.port = step_port(p.port, step);
  } else if (app.conn_field == kWebPort) {
    p.web_port = step_port(p.web_port, step);
  } else {
    return;
  }
  if (!save_server_prefs_from_tui(app, before)) app.prefs = before;
}

bool applies_at_next_start(const TuiApp& app, std::size_t row) {
  const auto& p = app.prefs;
  const auto& f = app.in_force;
  switch (row) {
    case kMode:
      return p.mode != f.mode;
    case kPort:
      return p.port != f.port;
    case kWebPort:
      return p.web_port != f.web_port;
    case kBind:
      // The address counts only while binding is manual; with Auto on both sides, two different
      // addresses still mean no pending change.
      return p.auto_bind != f.auto_bind || (!p.auto_bind && p.bind_address != f.bind_address);
    default:
      return false;
  }
}

sonvex_core::config::ServerPrefs prefs_in_force(sonvex_core::config::ServerPrefs saved,
                                                std::string_view mode, std::uint16_t port) {
  saved.mode = std::string(mode);
  // Only the port of the running mode is known from the start. The other port keeps its saved
  // value and so shows no pending change until it is edited.
  if (mode == "web") {
    saved.web_port = port;
  } else {
    saved.port = port;
  }
  return saved;
}

}  // namespace sonvex_tui::tui
