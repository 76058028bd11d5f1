#pragma once
// The single-front-end lock: mode.lock names the front end (desktop, console or
// terminal program) that serves the phone, and its process id. It is advisory:
// the programs consult it themselves, and a holder that died leaves a stale
// file that the next program replaces.
//
// Taking the lock is safe against other processes doing the same: the record is
// written to a temporary file and moved in place (an exclusive link when no lock
// file exists, a rename over a stale one), with acquisitions serialised by an
// advisory lock on the folder, so at most one live process holds it and a reader
// never sees a half-written file.
//
// Thread: any. Nothing is kept in memory; every call reads the file again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex_core::mode_lock {

enum class FrontendMode { Gui, Cli, Tui };

// "gui", "cli", "tui": the value in the file and in ModeStatus.
[[nodiscard]] std::string_view mode_name(FrontendMode mode);
// "Sonvex GUI", "Sonvex CLI", "Sonvex TUI": used in the refusal text.
[[nodiscard]] std::string_view display_name(FrontendMode mode);
// "Gui", "Cli", "Tui": used by the hand-over.
[[nodiscard]] std::string_view short_name(FrontendMode mode);
// The inverse of mode_name, exact lower-case match only.
[[nodiscard]] std::optional<FrontendMode> parse_mode(std::string_view text);

// The record in the file.
struct ModeLock {
  FrontendMode mode = FrontendMode::Gui;
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;  // seconds since the Unix epoch

  bool operator==(const ModeLock&) const = default;
};

// Who holds the lock, for status displays.
struct ModeStatus {
  std::string mode = "none";         // "none", "gui", "cli" or "tui"
  std::optional<std::uint32_t> pid;  // absent when there is no lock
  bool running = false;              // the holder's process exists

  bool operator==(const ModeStatus&) const = default;
};

// The lock folder: the configuration directory ($APPDATA/sonvex, else
// $XDG_CONFIG_HOME/sonvex, else ~/.config/sonvex), worked out afresh each call.
[[nodiscard]] std::filesystem::path data_dir();
// data_dir() / "mode.lock".
[[nodiscard]] std::filesystem::path lock_path();

// The file text: the store's layout, members mode, pid, started_at.
[[nodiscard]] std::string lock_text(const ModeLock& lock);
// Decodes a file text: members in any order, unknown members skipped; a missing,
// repeated or mistyped member, a mode other than the three, or text that is not
// one JSON object gives nothing.
[[nodiscard]] std::optional<ModeLock> parse_lock_text(std::string_view text);

// The record in the lock file, or nothing when it is absent or unreadable.
[[nodiscard]] std::optional<ModeLock> read_lock();

// Whether a process with this id exists (one we may not signal counts). 0, and
// ids beyond the system's process-id range, are never alive.
[[nodiscard]] bool pid_alive(std::uint32_t pid);

// Takes the lock for this process. Succeeds at once, leaving the file untouched,
// when this process already holds it in the same mode; replaces a record of a
// dead process or an unreadable file. Errors:
//   "cannot create data dir {dir}: {reason}"
//   "{display name} is already running (pid {pid})\n"
//   "Use the GUI or tray to switch modes, or stop the other process first"
//   "cannot create lock: {reason}", or the bare system reason of a failed write.
[[nodiscard]] std::expected<void, std::string> acquire(FrontendMode mode);

// Removes the lock file when its record names this process (whatever the mode);
// otherwise does nothing. A failed removal is logged as a warning.
void release();

// No record: "none", no pid, not running; else the record's mode and pid and
// whether that process is alive.
[[nodiscard]] ModeStatus current_holder();

}  // namespace sonvex_core::mode_lock
