#include "sonvex-cli/serve.hpp"

#include <fmt/format.h>

#include "sonvex-cli/console_event_sink.hpp"
#include "sonvex-cli/interrupt.hpp"
#include "sonvex-core/terminal/terminal_services.hpp"

namespace sonvex_cli::serve {

namespace config = sonvex_core::config;

WaitForStop wait_for_interrupt() {
  return []() -> std::expected<void, std::string> {
    auto listener = InterruptListener::listen();
    if (!listener) return std::unexpected(std::move(listener.error()));
    (*listener)->wait();
    return {};
  };
}

std::expected<void, std::string> run(const sonvex_core::terminal::ServeOptions& options, bool quiet,
                                     RunParts parts, const commands::Console& console) {
  ServerDriver& driver = *parts.driver;
  if (options.mode == config::ConnectionMode::Usb) {
    commands::write(
        console.out,
        fmt::format("Setting up USB mode (adb for Android, usbmuxd for iOS) on port {}\n",
                    options.port));
    if (auto usb = driver.enable_usb_mode(options.port); !usb) {
      return std::unexpected(fmt::format("enable_usb_mode failed: {}", usb.error()));
    }
  }

  auto events = std::make_shared<ConsoleEventSink>(quiet, console.out);
  auto services = parts.services
                      ? parts.services
                      : std::make_shared<sonvex_core::terminal::TerminalFrontendServices>();
  auto started = driver.start(options, std::move(events), std::move(services));
  if (!started) return std::unexpected(std::move(started.error()));
  commands::write(console.out, fmt::format("{}\nPress Ctrl+C to stop\n", *started));

  if (auto waited = parts.wait_for_stop(); !waited) {
    commands::write(console.err,
                    fmt::format("cannot listen for Ctrl+C ({}), stopping\n", waited.error()));
  }
  commands::write(console.out, "Stopping server...\n");
  if (auto stopped = driver.stop(); !stopped) {
    commands::write(console.err, fmt::format("error while stopping: {}\n", stopped.error()));
  }
  driver.shutdown_output();
  return {};
}

}  // namespace sonvex_cli::serve
