#pragma once
// Runs one parsed command of sonvex-cli and turns its outcome into the exit
// code (0; 1 after "error: {}" on standard error).
#include "sonvex-cli/cli.hpp"
#include "sonvex-cli/commands/console.hpp"
#include "sonvex-cli/commands/devices.hpp"
#include "sonvex-cli/serve.hpp"
#include "sonvex-core/terminal/console_log.hpp"

namespace sonvex_cli {

// info for `serve` without -q; warn for `serve -q` and every other command.
[[nodiscard]] sonvex_core::terminal::LevelFilter default_log_level(const Commands& command);

// What the commands reach outside the process; tests substitute parts.
struct DispatchParts {
  // The program's runtime; serving needs it unless a driver is given.
  sonvex_core::runtime::Runtime* runtime = nullptr;
  serve::ServerDriver* driver = nullptr;  // null: the core's server on the runtime
  serve::ListenForStop listen_for_stop;   // empty: listen for Ctrl+C or SIGTERM
  // The output device names; empty: the sound system's.
  commands::OutputDeviceList output_devices;
};

// Runs the command and returns the exit code. A command's error is printed as
// "error: {}" on err (after the serve command has released the lock).
[[nodiscard]] int dispatch(const Commands& command, const commands::Console& console = {},
                           DispatchParts parts = {});

}  // namespace sonvex_cli
