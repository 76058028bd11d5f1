/*
 * Runs one parsed command and maps its result to an exit code. dispatch() visits the command
 * variant, and each handler calls a function in commands or, for serving, serve_command(); all of
 * them end in an Outcome, which is turned into the exit code and an error line in one place at the
 * end. Serving is the one command here that takes the mode lock, and it gives it back before the
 * error is printed.
 */
#include "sonvex-cli/dispatch.hpp"

#include <fmt/format.h>

#include "sonvex-cli/commands/devices.hpp"
#include "sonvex-cli/commands/paths.hpp"
#include "sonvex-cli/commands/server_prefs.hpp"
#include "sonvex-cli/commands/settings.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/server/output_devices.hpp"
#include "sonvex-core/terminal/serve_options.hpp"

namespace sonvex_cli {
namespace {

namespace mode_lock = sonvex_core::mode_lock;
using commands::Outcome;
using sonvex_core::terminal::ServeArgs;
using Result = std::expected<void, std::string>;

// Merges several lambdas into one visitor: it inherits from each and exposes all their call
// operators, so std::visit picks the one for the active alternative. An alternative without a
// matching handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Serves until the run ends and returns its result. The order matters: options are resolved first,
// so a bad option leaves the lock untouched, and the lock is held before any driver is made.
// Without a driver in parts, parts.runtime must not be null.
Result serve_command(const ServeCommand& command, const commands::Console& console,
                     const DispatchParts& parts) {
  auto options = sonvex_core::terminal::resolve_serve_options(
      ServeArgs{command.port, command.mode, command.device, command.bind});
  if (!options) return std::unexpected(std::move(options.error()));
  // If another holder refuses the lock, return at once: release() below is for a lock this call
  // has acquired.
  if (auto locked = mode_lock::acquire(mode_lock::FrontendMode::Cli); !locked) return locked;
  // Owns the driver only when the caller supplied none. It is declared outside the if block
  // because the raw pointer is used until serve::run() has returned.
  std::unique_ptr<serve::ServerDriver> own_driver;
  serve::ServerDriver* driver = parts.driver;
  if (!driver) {
    own_driver = serve::make_server_driver(*parts.runtime);
    driver = own_driver.get();
  }
  auto listen =
      parts.listen_for_stop ? parts.listen_for_stop : serve::listen_for_interrupt(console.out);
  // The result is kept rather than returned directly, so that the lock is released after a failed
  // run as well as a normal one.
  auto ran = serve::run(*options, command.quiet, {driver, std::move(listen), nullptr}, console);
  mode_lock::release();
  return ran;
}

}  // namespace

sonvex_core::terminal::LevelFilter default_log_level(const Commands& command) {
  // get_if gives null for every other command, which then falls to Warn together with a quiet
  // serve.
  const auto* serve = std::get_if<ServeCommand>(&command);
  return serve && !serve->quiet ? sonvex_log::Level::Info : sonvex_log::Level::Warn;
}

int dispatch(const Commands& command, const commands::Console& console, DispatchParts parts) {
  // For commands that report no result of their own: an Outcome without an error, which becomes
  // exit code 0.
  auto done = [] { return Outcome{}; };
  // Adapts functions that return a plain error string: the text is wrapped in a Failure, the error
  // type that Outcome carries.
  auto outcome_of = [](Result r) -> Outcome {
    if (r) return {};
    return std::unexpected(commands::Failure(std::move(r.error())));
  };
  // All handlers have to return the same type. Those that build a std::unexpected directly name
  // Outcome as their return type, since it could not be deduced.
  Outcome outcome = std::visit(
      Overloaded{
          [&](const ServeCommand& c) { return outcome_of(serve_command(c, console, parts)); },
          [&](const StatusCommand&) {
            commands::status(console);
            return done();
          },
          [&](const StopCommand&) {
            commands::stop(console);
            return done();
          },
          [&](const DevicesCommand&) {
            commands::devices(
                parts.output_devices ? parts.output_devices
                                     : [] { return sonvex_core::server::list_output_devices(); },
                console);
            return done();
          },
          [&](const SettingsCommand& c) {
            return std::visit(
                Overloaded{
                    [&](const SettingsGet& get) {
                      // The view points into the key string inside the command, which outlives
                      // this call.
                      return outcome_of(commands::settings_get(
                          get.key ? std::optional<std::string_view>(*get.key) : std::nullopt,
                          console));
                    },
                    [&](const SettingsSet& set) {
                      return commands::settings_set(set.key, set.value, console);
                    },
                    [&](const SettingsPath&) {
                      commands::settings_path(console);
                      return done();
                    },
                },
                c);
          },
          [&](const ChainCommand& c) {
            return std::visit(Overloaded{
                                  [&](const ChainList&) {
                                    commands::chain_list(console);
                                    return done();
                                  },
                                  [&](const ChainSet& set) -> Outcome {
                                    auto entries = commands::split_chain(set.chain);
                                    // Blank entries are dropped by the split, so " , ," leaves
                                    // nothing and is refused before chain_set() is reached.
                                    if (entries.empty()) {
                                      return std::unexpected(commands::Failure("empty chain"));
                                    }
                                    return commands::chain_set(entries, console);
                                  },
                              },
                              c);
          },
          [&](const MicsCommand& c) -> Outcome {
            if (!c.install) {
              commands::mics_status(console);
              return done();
            }
            // The empty text marks a failure that sets the exit code but prints no error line.
            if (!commands::mics_install(console)) return std::unexpected(commands::Failure(""));
            return done();
          },
          [&](const AdbDevicesCommand&) {
            commands::adb_devices(console);
            return done();
          },
          [&](const ServerCommand& c) {
            return std::visit(Overloaded{
                                  [&](const ServerGet&) {
                                    commands::server_get(console);
                                    return done();
                                  },
                                  [&](const ServerSet& set) {
                                    return commands::server_set(set.key, set.value, console);
                                  },
                              },
                              c);
          },
          [&](const ConfigCommand&) {
            commands::config_paths(console);
            return done();
          },
          [&](const PluginCommand& c) {
            return outcome_of(commands::run_plugin_command(c, console));
          },
      },
      command);
  if (outcome) return 0;
  // A failed installation has already printed its result.
  if (!outcome.error().text.empty())
    commands::write(console.err, fmt::format("error: {}\n", outcome.error().text));
  return outcome.error().exit_status;
}

}  // namespace sonvex_cli
