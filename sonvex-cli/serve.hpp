#pragma once
// `sonvex-cli serve`: runs the audio server in the foreground until Ctrl+C.
// The caller resolves the options and holds the front-end lock around run().
//
// On a normal run standard output shows the start's answer, "Press Ctrl+C to
// stop", the event lines of the console sink, "Stopping server..." and
// "[server] stopped".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sonvex-cli/commands/console.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/terminal/serve_options.hpp"

namespace sonvex_core::runtime {
class Runtime;
}  // namespace sonvex_core::runtime

namespace sonvex_cli::serve {

// The server operations one run makes, in this order: the USB set-up (usb mode
// only), start, stop, output shutdown. The real one drives the core's server;
// tests substitute it.
class ServerDriver {
 public:
  virtual ~ServerDriver() = default;
  // adb port reversal for the port (and usbmux for iPhones); the error text.
  [[nodiscard]] virtual std::expected<void, std::string> enable_usb_mode(std::uint16_t port) = 0;
  // Creates the server state with the sink and services, then starts it;
  // answers "Server started on port {}" or "Web server started on port {}".
  // After an error nothing of the server is left.
  [[nodiscard]] virtual std::expected<std::string, std::string> start(
      const sonvex_core::terminal::ServeOptions& options,
      std::shared_ptr<sonvex_core::session::ServerEventSink> events,
      std::shared_ptr<sonvex_core::plugins::FrontendServices> services) = 0;
  // Only after a successful start.
  [[nodiscard]] virtual std::expected<std::string, std::string> stop() = 0;
  // Ends the output thread and releases the server state.
  virtual void shutdown_output() = 0;
};

// The core's server, started and stopped on the runtime.
[[nodiscard]] std::unique_ptr<ServerDriver> make_server_driver(
    sonvex_core::runtime::Runtime& runtime);

// Blocks until the user asks to stop (Ctrl+C or SIGTERM); an error text when
// the program cannot listen for that.
using WaitForStop = std::function<std::expected<void, std::string>()>;
[[nodiscard]] WaitForStop wait_for_interrupt();

struct RunParts {
  ServerDriver* driver = nullptr;
  WaitForStop wait_for_stop;
  // Given to the server; the terminal services unless a test says otherwise.
  std::shared_ptr<sonvex_core::plugins::FrontendServices> services;
};

// Errors: "enable_usb_mode failed: {}" and the start's text unchanged. A stop
// that answers an error is printed ("error while stopping: {}") and the run
// still succeeds.
[[nodiscard]] std::expected<void, std::string> run(
    const sonvex_core::terminal::ServeOptions& options, bool quiet, RunParts parts,
    const commands::Console& console = {});

}  // namespace sonvex_cli::serve
