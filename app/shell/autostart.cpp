/*
 * Writes, checks and removes the desktop file that starts the program at login. The three file
 * operations take the directory as a parameter, so a caller can pass the result of autostart_dir
 * or another place. The file itself is the only state, and enabling rewrites it whole from
 * autostart_entry.
 */
#include "app/shell/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace sonvex::shell {

std::filesystem::path autostart_dir() {
  // An empty variable counts as unset, here and for HOME; with neither set the path is relative to
  // the working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    return std::filesystem::path(config) / "autostart";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".config" / "autostart";
}

std::string autostart_entry(const std::filesystem::path& executable) {
  // Inside a quoted Exec argument, ", `, $ and \ are escaped with a backslash.
  std::string quoted;
  // The order of the two passes matters, as a reader undoes them in reverse: the path /a$b becomes
  // /a\$b here and /a\\$b in the next loop.
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // The value is then a desktop-file string, read with its own escapes first: each
  // backslash doubled, a line break as \n; a "%" is a field code and is written twice.
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') {
      exec += "\\\\";
    } else if (c == '\n') {
      exec += "\\n";
    } else {
      exec += c;
      if (c == '%') exec += '%';
    }
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Sonvex\nComment=Sonvex startup "
      "script\nExec=\"{}\" --minimized\nStartupNotify=false\nTerminal=false\n",
      exec);
}

bool autostart_enabled(const std::filesystem::path& dir) {
  std::ifstream in(dir / kAutostartFile);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "Hidden=true") return false;
  }
  return true;
}

std::expected<void, std::string> enable_autostart(const std::filesystem::path& dir,
                                                  const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  auto file = dir / kAutostartFile;
  // Truncating drops a Hidden=true line added earlier, so enabling also unhides the entry.
  std::ofstream out(file, std::ios::trunc);
  out << autostart_entry(executable);
  // Closing flushes the buffer, so a failed write shows in the stream state before the check.
  out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  return {};
}

std::expected<void, std::string> disable_autostart(const std::filesystem::path& dir) {
  std::error_code ec;
  // A missing file is no error for remove, so disabling twice succeeds.
  std::filesystem::remove(dir / kAutostartFile, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot remove the autostart entry: {}", ec.message()));
  return {};
}

}  // namespace sonvex::shell
