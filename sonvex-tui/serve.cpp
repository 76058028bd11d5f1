/*
 * Runs one serving session in a fixed order. A failure before the screen opens returns at once,
 * with neither stop nor shutdown_output called; once the screen has returned, both are called
 * whatever it answered. The sender goes into the server's event sink and the receiver into the
 * screen loop, so the channel links the two.
 */
#include "sonvex-tui/serve.hpp"

#include <fmt/format.h>

#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/terminal/terminal_services.hpp"
#include "sonvex-tui/event_sink.hpp"

namespace sonvex_tui::serve {

namespace config = sonvex_core::config;

std::expected<void, std::string> run(EventSender sender, EventReceiver receiver,
                                     const sonvex_core::terminal::ServeOptions& options,
                                     RunParts parts) {
  // The caller must set the driver and keeps owning it; the null default is only a placeholder.
  auto& driver = *parts.driver;
  if (options.mode == config::ConnectionMode::Usb) {
    // One phone reversed, several found or none: serving goes on alike.
    if (auto usb = driver.enable_usb_mode(options.port); !usb) {
      return std::unexpected(fmt::format("enable_usb_mode failed: {}", usb.error()));
    }
  }
  auto events = std::make_shared<TuiEventSink>(std::move(sender));
  auto services = std::make_shared<sonvex_core::terminal::TerminalFrontendServices>();
  auto started = driver.start(options, std::move(events), std::move(services));
  if (!started) return std::unexpected(std::move(started.error()));

  // Blocks until the screen loop ends. Its outcome waits in `shown` while the server is taken
  // down.
  auto shown = parts.screen(std::move(receiver), driver.state(), options.port,
                            std::string(config::to_string(options.mode)));
  if (auto stopped = driver.stop(); !stopped) {
    auto line = fmt::format("error while stopping: {}\n", stopped.error());
    (void)std::fwrite(line.data(), 1, line.size(), parts.err);
    std::fflush(parts.err);
  }
  driver.shutdown_output();
  return shown;
}

}  // namespace sonvex_tui::serve
