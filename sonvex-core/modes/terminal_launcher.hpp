#pragma once
// Starting a console program in a new terminal window, without waiting for it.
//
// The terminal runs /bin/sh with one fixed script; the program and its arguments
// are the script's positional parameters, never part of its text. When the program
// ends with a non-zero status the window stays open until Enter is pressed.
//
// Thread: any.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::modes {

// Runs "$0" "$@"; on a non-zero status prints it and waits for Enter.
inline constexpr std::string_view kKeepOpenScript =
    "\"$0\" \"$@\"; status=$?; if [ \"$status\" -ne 0 ]; then "
    "printf '\\n%s exited with status %s; press Enter to close\\n' \"$0\" \"$status\"; "
    "read -r _; fi";

inline constexpr std::string_view kNoTerminal =
    "no terminal emulator found (x-terminal-emulator, $TERMINAL or xterm)";

// The terminal programs tried, in order: x-terminal-emulator, $TERMINAL (a name
// looked up on PATH, or an absolute path; never split), xterm.
[[nodiscard]] std::vector<std::filesystem::path> terminal_candidates();

// Starts the first candidate that starts as TERMINAL -e /bin/sh -c SCRIPT PROGRAM
// ARGS...; the last start's system error text, or kNoTerminal when none was found.
[[nodiscard]] std::expected<void, std::string> open_in_terminal(
    const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace sonvex_core::modes
