/*
 * Answers status, stop and config from the front-end lock and the known file locations. The two
 * commands concerned with a running server read the lock once and work from that copy, so the mode
 * and pid they print belong together. The config command prints paths alone and does not read the
 * lock.
 */
#include "sonvex-cli/commands/paths.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/settings/settings_path.hpp"

namespace sonvex_cli::commands {
namespace {

namespace mode_lock = sonvex_core::mode_lock;

// The switch has no default, so a compiler can warn when a new mode is added. The return after it
// covers a value outside the named ones, which an enum can still hold.
std::string_view label(mode_lock::FrontendMode mode) {
  switch (mode) {
    case mode_lock::FrontendMode::Gui:
      return "GUI";
    case mode_lock::FrontendMode::Cli:
      return "CLI";
    case mode_lock::FrontendMode::Tui:
      return "TUI";
  }
  return "GUI";
}

// A clock set before 1970 gives a negative count, which would turn into a huge number when cast to
// unsigned; it becomes 0 instead.
std::uint64_t now_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void status(const Console& console) {
  if (auto held = mode_lock::read_lock()) {
    auto now = now_seconds();
    // Both times are unsigned, so subtracting a later start would wrap around. With now at 1000, a
    // start at 910 gives 90, and a start at 4600 gives 0.
    auto age = now > held->started_at ? now - held->started_at : 0;
    write(console.out,
          fmt::format("mode: {}\npid: {}\nstarted {}s ago\nlock file: {}\n", label(held->mode),
                      held->pid, age, mode_lock::lock_path().string()));
  } else {
    write(console.out, "no server running\n");
  }
  // These two lines are printed whether or not a lock is held.
  write(console.out,
        fmt::format("settings file: {}\n", sonvex_core::settings::settings_path().string()));
  write(console.out, fmt::format("data dir: {}\n", mode_lock::data_dir().string()));
}

void stop(const Console& console) {
  auto held = mode_lock::read_lock();
  if (!held) {
    write(console.out, "no server running\n");
    return;
  }
  // Each mode gets its own instruction, because the way to end the server depends on the front end
  // that owns it. A new mode needs a case here, or stop prints nothing for it.
  switch (held->mode) {
    case mode_lock::FrontendMode::Gui:
      write(console.out,
            fmt::format("the GUI (pid {}) is running - stop the server from the app window or "
                        "tray\n",
                        held->pid));
      break;
    case mode_lock::FrontendMode::Cli:
      write(console.out,
            fmt::format("the CLI server (pid {}) manages its own lifetime - stop it by pressing "
                        "Ctrl+C in its terminal\n",
                        held->pid));
      break;
    case mode_lock::FrontendMode::Tui:
      write(console.out,
            fmt::format("the TUI server (pid {}) manages its own lifetime - stop it by pressing q "
                        "or Ctrl+C in its terminal\n",
                        held->pid));
      break;
  }
}

// Prints the places even when nothing exists there yet; no file is opened here.
void config_paths(const Console& console) {
  write(console.out, fmt::format("config dir: {}\n", sonvex_core::config::config_dir().string()));
  write(console.out,
        fmt::format("settings: {}\n", sonvex_core::settings::settings_path().string()));
  write(console.out, fmt::format("lock: {}\n", sonvex_core::mode_lock::lock_path().string()));
}

}  // namespace sonvex_cli::commands
