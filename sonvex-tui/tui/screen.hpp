#pragma once
// The screen loop: owns the terminal while the server serves. It switches the
// terminal to full-screen mode, builds the screen state, then draws a frame
// after each change, waits up to 100 ms for input, applies the server's events,
// until the user quits, the caller's stop descriptor turns readable or the
// terminal fails. The terminal is given back on every way out.
//
// Thread: the calling thread only, which it blocks; outside the runtime's
// workers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sonvex-tui/event.hpp"
#include "sonvex-tui/term/tty.hpp"
#include "sonvex-tui/tui/app.hpp"

namespace sonvex_core::server {
class ServerState;
}  // namespace sonvex_core::server

namespace sonvex_tui::tui {

inline constexpr const char* kRenderPanicked = "TUI render panicked; terminal restored";

struct ScreenParts {
  // Builds the state between the mode switches and the cursor hiding.
  std::function<TuiApp()> make_app;
  // Draws one frame; draw_ui unless a test says otherwise.
  std::function<void(TuiApp&, term::Buffer&)> draw;
  // Applies one message of the channel; apply_event unless a test says otherwise.
  std::function<void(TuiApp&, TuiEvent)> apply;
  // Readable when the loop is to end as if the user quit; -1 for none.
  int stop_fd = -1;
  // Key sequences the terminal type declares, beyond the built-in ones.
  std::vector<term::KeyString> keys;
};

// The loop over any terminal. Errors: the terminal's own texts, the render
// text above, or an exception's text; a failed restore's text replaces them.
[[nodiscard]] std::expected<void, std::string> run_screen(term::ScreenTerminal& terminal,
                                                          EventReceiver events, ScreenParts parts);

// The screen state at start: the server's live processing settings, ui.json's
// language, the local addresses, the palette of theme.json and server.json.
[[nodiscard]] TuiApp make_app(const std::shared_ptr<sonvex_core::server::ServerState>& server,
                              std::uint16_t port, std::string mode);

// The loop on the process's terminal (standard input and output); it ends
// like the quit key once stop_fd (-1: none) is readable.
[[nodiscard]] std::expected<void, std::string> run_tui(
    EventReceiver events, std::shared_ptr<sonvex_core::server::ServerState> server,
    std::uint16_t port, std::string mode, int stop_fd);

}  // namespace sonvex_tui::tui
