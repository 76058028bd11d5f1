#pragma once
// The serving body of sonvex-tui: USB forwarding in usb mode, the server
// started with the screen's event sink, the screen until the user quits, then
// the server stopped and the output thread ended.
//
// Thread: the main thread, outside the runtime's workers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sonvex-core/terminal/serve_options.hpp"
#include "sonvex-core/terminal/server_driver.hpp"
#include "sonvex-tui/event.hpp"

namespace sonvex_core::server {
class ServerState;
}  // namespace sonvex_core::server

namespace sonvex_tui::serve {

// The screen loop: given the receiver, the server state, the port and the
// mode's name; drops the receiver before it returns.
using ScreenLoop = std::function<std::expected<void, std::string>(
    EventReceiver, std::shared_ptr<sonvex_core::server::ServerState>, std::uint16_t, std::string)>;

struct RunParts {
  sonvex_core::terminal::ServerDriver* driver = nullptr;
  ScreenLoop screen;
  std::FILE* err = stderr;  // "error while stopping: {}"
};

// Errors: "enable_usb_mode failed: {}", the start's text unchanged (both before
// the screen opens, with the channel's queued lines dropped), or the screen
// loop's text after the server stopped. A stop that answers an error is
// printed and leaves the result alone.
[[nodiscard]] std::expected<void, std::string> run(
    EventSender sender, EventReceiver receiver, const sonvex_core::terminal::ServeOptions& options,
    RunParts parts);

}  // namespace sonvex_tui::serve
