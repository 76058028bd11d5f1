#include "sonvex-cli/serve.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sonvex-cli/console_event_sink.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/terminal/console_writer.hpp"
#include "sonvex-core/terminal/interrupt.hpp"
#include "sonvex-core/terminal/reach.hpp"
#include "sonvex-core/terminal/terminal_services.hpp"

namespace sonvex_cli::serve {

namespace config = sonvex_core::config;
using sonvex_core::terminal::ConsoleWriter;

ListenForStop listen_for_interrupt(std::FILE* out) {
  return [out]() -> std::expected<WaitForStop, std::string> {
    auto listener = sonvex_core::terminal::InterruptListener::listen();
    if (!listener) return std::unexpected(std::move(listener.error()));
    return [listener = std::shared_ptr(std::move(*listener)), fd = ::fileno(out)] {
      if (listener->wait_or_reader_gone(fd) ==
          sonvex_core::terminal::InterruptListener::kReaderGone) {
        // The event sink still writes there; stderr may have a reader left.
        commands::write(stderr, "standard output closed, stopping\n");
      }
    };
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

  // From here on nothing writes to the console directly: a console that stops
  // reading must not hold up the server, nor the stop.
  auto out = ConsoleWriter::start(console.out);
  auto err = ConsoleWriter::start(console.err);
  struct FlushAtEnd {
    ConsoleWriter& out;
    ConsoleWriter& err;
    // One second for both together: the stop must not wait for a stalled console.
    ~FlushAtEnd() {
      const auto deadline = std::chrono::steady_clock::now() + ConsoleWriter::kStopLimit;
      (void)out.flush_until(deadline);
      (void)err.flush_until(deadline);
    }
  } flush_at_end{*out, *err};

  auto events = std::make_shared<ConsoleEventSink>(quiet, out);
  auto services = parts.services
                      ? parts.services
                      : std::make_shared<sonvex_core::terminal::TerminalFrontendServices>();
  auto started = driver.start(options, std::move(events), std::move(services));
  if (!started) return std::unexpected(std::move(started.error()));
  std::string lines = fmt::format("{}\n", *started);
  if (auto state = driver.state())
    lines +=
        sonvex_core::terminal::playing_into_line(state->opened_output(), options.output_device);
  lines +=
      sonvex_core::terminal::reach_lines(options, sonvex_core::terminal::phone_addresses(options));
  {
    // Listening starts before the line is printed: a Ctrl+C that answers it at once
    // would otherwise end the process without a stop. It ends with the wait, so a
    // second Ctrl+C during a slow stop still ends the process.
    auto wait_for_stop = parts.listen_for_stop();
    out->write(lines + "Press Ctrl+C to stop\n");
    if (wait_for_stop) {
      (*wait_for_stop)();
    } else {
      err->write(fmt::format("cannot listen for Ctrl+C ({}), stopping\n", wait_for_stop.error()));
    }
  }
  out->write("Stopping server...\n");
  if (auto stopped = driver.stop(); !stopped) {
    err->write(fmt::format("error while stopping: {}\n", stopped.error()));
  }
  driver.shutdown_output();
  return {};
}

}  // namespace sonvex_cli::serve
