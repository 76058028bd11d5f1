#pragma once
// The server operations a console program's serve run makes, in this order:
// the USB set-up (usb mode only), start, stop, output shutdown. The real one
// drives the core's server on the program's runtime; tests substitute it.
//
// Thread: the thread that runs the serve run, outside the runtime's workers
// (start and stop wait there for the runtime).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/terminal/serve_options.hpp"

namespace sonvex_core::runtime {
class Runtime;
}  // namespace sonvex_core::runtime

namespace sonvex_core::server {
class ServerState;
}  // namespace sonvex_core::server

namespace sonvex_core::terminal {

class ServerDriver {
 public:
  virtual ~ServerDriver() = default;
  // adb port reversal for the port (and usbmux for iPhones); the error text.
  [[nodiscard]] virtual std::expected<void, std::string> enable_usb_mode(std::uint16_t port) = 0;
  // Creates the server state with the sink and services, then starts it;
  // answers "Server started on port {}" or "Web server started on port {}".
  // After an error nothing of the server is left.
  [[nodiscard]] virtual std::expected<std::string, std::string> start(
      const ServeOptions& options, std::shared_ptr<session::ServerEventSink> events,
      std::shared_ptr<plugins::FrontendServices> services) = 0;
  // Only after a successful start.
  [[nodiscard]] virtual std::expected<std::string, std::string> stop() = 0;
  // Ends the output thread and releases the server state.
  virtual void shutdown_output() = 0;
  // The server state between a successful start and shutdown_output; none
  // from a driver without a real server.
  [[nodiscard]] virtual std::shared_ptr<server::ServerState> state() const { return nullptr; }
};

struct DriverOptions {
  // The audio thread publishes spectra from the first packet on.
  bool spectrum_streaming = false;
};

// The core's server, started and stopped on the runtime.
[[nodiscard]] std::unique_ptr<ServerDriver> make_server_driver(runtime::Runtime& runtime,
                                                               DriverOptions options = {});

}  // namespace sonvex_core::terminal
