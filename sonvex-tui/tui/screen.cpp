/*
 * Runs the text screen on one thread, from taking over the terminal to giving it back. run_tui
 * prepares the terminal, the keys and the app factory; run_screen switches the terminal over,
 * builds the app and enters the loop. A turn of the loop draws if something changed, waits for
 * input, handles keys and mouse, then takes in the waiting server events and refreshes the system
 * figures. Errors and exceptions both come back as an Outcome, after the terminal has been
 * restored.
 */
#include "sonvex-tui/tui/screen.hpp"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-core/config/ui_prefs.hpp"
#include "sonvex-core/discovery/network_interfaces.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-tui/term/input.hpp"
#include "sonvex-tui/term/terminfo.hpp"
#include "sonvex-tui/tui/dashboard.hpp"
#include "sonvex-tui/tui/draw.hpp"
#include "sonvex-tui/tui/edits.hpp"

namespace sonvex_tui::tui {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;

// Server events are fetched only after this wait returns, so it limits how late they appear while
// no key is pressed.
constexpr auto kTurnWait = 100ms;
// How long the rest of an escape sequence may take before a lone ESC counts
// as the Esc key.
constexpr auto kEscapeWait = 50ms;

// Rethrows the exception to reach its type, so the pointer must not be null.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// One turn's input: what the terminal sent, completed sequences only.
struct TurnInput {
  std::vector<term::InputEvent> events;
  bool stop = false;
};

std::expected<TurnInput, std::string> read_turn(term::ScreenTerminal& terminal,
                                                term::InputDecoder& decoder, int stop_fd) {
  TurnInput turn;
  auto waited = terminal.wait_input(kTurnWait, stop_fd);
  if (!waited) return std::unexpected(std::move(waited.error()));
  turn.stop = waited->woken;
  turn.events = decoder.feed(waited->bytes);
  // An unfinished sequence is ambiguous: ESC may be the key itself or the start of "ESC [ A". Each
  // new chunk restarts the short wait, and silence settles it as what was typed so far. The stop
  // descriptor is not watched here because turn.stop already holds its state.
  while (decoder.pending()) {
    auto more = terminal.wait_input(kEscapeWait, -1);
    if (!more) return std::unexpected(std::move(more.error()));
    if (more->bytes.empty()) {
      for (auto& e : decoder.finish_pending()) turn.events.push_back(std::move(e));
      break;
    }
    for (auto& e : decoder.feed(more->bytes)) turn.events.push_back(std::move(e));
  }
  return turn;
}

Outcome loop(term::ScreenTerminal& terminal, EventReceiver& events, TuiApp& app,
             const ScreenParts& parts) {
  term::Terminal screen(terminal);
  term::InputDecoder decoder(parts.keys);
  // Starts true so that the first frame appears before any input.
  bool redraw = true;
  while (true) {
    if (redraw) {
      redraw = false;
      Outcome drawn;
      try {
        drawn = screen.draw([&](term::Buffer& frame) { parts.draw(app, frame); });
      } catch (...) {
        // A failure while drawing gets its own fixed text. Exceptions from the other steps leave
        // the loop and are turned into text by run_screen.
        return std::unexpected(std::string(kRenderPanicked));
      }
      if (!drawn) return drawn;
    }
    auto turn = read_turn(terminal, decoder, parts.stop_fd);
    if (!turn) return std::unexpected(std::move(turn.error()));
    // Checked before the events, so keys read in the same turn as a stop request are dropped.
    if (turn->stop) return {};
    for (const auto& event : turn->events) {
      redraw = true;
      if (const auto* key = std::get_if<term::Key>(&event)) {
        if (handle_key(app, *key) == InputOutcome::Quit) return {};
        continue;
      }
      // The size is asked for at each mouse event, because the hit test depends on the current
      // layout and the window may have been resized.
      auto size = terminal.size();
      if (!size) return std::unexpected(std::move(size.error()));
      handle_mouse(app, std::get<term::Mouse>(event), *size);
    }
    // Drains the whole queue before the next draw, so a burst of events costs one frame.
    while (auto message = events.try_receive()) {
      parts.apply(app, std::move(*message));
      redraw = true;
    }
    if (refresh_system_stats(app)) redraw = true;
  }
}

}  // namespace

Outcome run_screen(term::ScreenTerminal& terminal, EventReceiver events, ScreenParts parts) {
  if (!parts.draw) parts.draw = draw_ui;
  if (!parts.apply) parts.apply = apply_event;
  // Nothing has been switched over yet if this fails, so it returns without a restore.
  if (auto raw = terminal.enable_raw_mode(); !raw) return raw;
  // From here on every way out gives the terminal back.
  auto finish = [&](Outcome result) {
    auto restored = terminal.restore();
    // A failed restore replaces the loop's own result, even an error.
    if (!restored) return restored;
    return result;
  };
  if (auto alternate = terminal.enter_alternate_screen(); !alternate) return finish(alternate);
  if (auto mouse = terminal.enable_mouse(); !mouse) return finish(mouse);
  Outcome result;
  try {
    // The app is built inside the try block, so an exception from its set-up still reaches
    // finish(). It is destroyed at the end of the block, before the terminal is restored on the
    // normal way out.
    TuiApp app = parts.make_app ? parts.make_app() : TuiApp{};
    if (auto hidden = terminal.hide_cursor(); !hidden) return finish(hidden);
    result = loop(terminal, events, app, parts);
  } catch (...) {
    result = std::unexpected(exception_text(std::current_exception()));
  }
  return finish(std::move(result));
}

TuiApp make_app(const std::shared_ptr<sonvex_core::server::ServerState>& server, std::uint16_t port,
                std::string mode) {
  TuiApp app;
  app.mode = std::move(mode);
  app.port = port;
  if (server) {
    auto& shared = server->dsp_settings();
    // The lock covers only the copy and is released before the slower look-ups below.
    std::shared_lock lock(shared.mutex);
    app.dsp = shared.value;
  }
  app.lang = choose_language(sonvex_core::config::load_ui_prefs().language, nullptr);
  for (const auto& found : sonvex_core::discovery::query_network_interfaces()) {
    // Interfaces without an address are skipped and don't count towards the limit of four.
    if (found.ip.empty()) continue;
    app.local_ips.push_back(found.ip);
    if (app.local_ips.size() == 4) break;
  }
  app.aec_available = sonvex_audio::dsp::aec_support().supported;
  app.palette = theme::load_palette();
  app.prefs = sonvex_core::config::load_server_prefs();
  // Needs the mode, port and saved preferences set above. The result is what applies_at_next_start
  // compares later edits with.
  app.in_force = prefs_in_force(app.prefs, app.mode, app.port);
  if (server) {
    app.server = server->runtime_controls();
    app.output = server->opened_output();
  }
  app.system = std::make_shared<SystemSampler>();
  app.stats_refreshed_at = app.system->now();
  return app;
}

Outcome run_tui(EventReceiver events, std::shared_ptr<sonvex_core::server::ServerState> server,
                std::uint16_t port, std::string mode, int stop_fd) {
  term::Tty tty(0, 1);
  ScreenParts parts;
  // Moves mode out of this function's parameter, so it may be called only once; run_screen does so
  // while these locals are still alive.
  parts.make_app = [&] { return make_app(server, port, std::move(mode)); };
  parts.stop_fd = stop_fd;
  parts.keys = term::terminfo_keys(nullptr);
  auto result = run_screen(tty, std::move(events), std::move(parts));
  // The screen's app is already gone here, so this drops the last hold that run_tui has on the
  // server.
  server.reset();
  return result;
}

}  // namespace sonvex_tui::tui
