#pragma once
// `sonvex-cli serve`: runs the audio server in the foreground until Ctrl+C.
// The caller resolves the options and holds the front-end lock around run().
//
// On a normal run standard output shows the start's answer, "Press Ctrl+C to
// stop" (once the interrupt is listened for), the event lines of the console
// sink, "Stopping server..." and "[server] stopped".
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "sonvex-cli/commands/console.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/terminal/serve_options.hpp"
#include "sonvex-core/terminal/server_driver.hpp"

namespace sonvex_cli::serve {

using sonvex_core::terminal::make_server_driver;
using sonvex_core::terminal::ServerDriver;

// Blocks until the user has asked to stop.
using WaitForStop = std::function<void()>;
// Starts listening for the user's stop (Ctrl+C or SIGTERM), so that a stop asked
// for from then on is seen, and returns the wait for it; an error text when the
// program cannot listen.
using ListenForStop = std::function<std::expected<WaitForStop, std::string>()>;
// The stop is also asked for once nobody reads out any more (a closed pipe).
[[nodiscard]] ListenForStop listen_for_interrupt(std::FILE* out = stdout);

struct RunParts {
  ServerDriver* driver = nullptr;
  ListenForStop listen_for_stop;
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
