/*
 * Opens a program in a new terminal window. terminal_candidates() lists the installed terminals by
 * preference, and open_in_terminal() offers each the same arguments until one starts.
 */
#include "sonvex-core/modes/terminal_launcher.hpp"

#include <algorithm>
#include <cstdlib>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"

namespace sonvex_core::modes {

std::vector<std::filesystem::path> terminal_candidates() {
  std::vector<std::filesystem::path> found;
  auto add = [&found](std::optional<std::filesystem::path> path) {
    // Drops repeats: with TERMINAL=xterm, the same program would otherwise be tried twice.
    if (path && std::find(found.begin(), found.end(), *path) == found.end()) {
      found.push_back(std::move(*path));
    }
  };
  add(platform::find_program("x-terminal-emulator"));
  // An empty TERMINAL counts as unset; an absolute path is checked as it stands, anything else is
  // searched on PATH.
  if (const char* terminal = std::getenv("TERMINAL"); terminal && *terminal) {
    const std::filesystem::path given(terminal);
    if (given.is_absolute()) {
      if (platform::is_executable_file(given)) add(given);
    } else {
      add(platform::find_program(terminal));
    }
  }
  add(platform::find_program("xterm"));
  return found;
}

std::expected<void, std::string> open_in_terminal(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
  // What follows the script becomes its $0, $1 and so on, so blanks and quotes need no escaping.
  std::vector<std::string> argv{"-e", "/bin/sh", "-c", std::string(kKeepOpenScript),
                                program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Stays as it is when there is no candidate; otherwise the last failure replaces it.
  std::string error(kNoTerminal);
  for (const auto& terminal : terminal_candidates()) {
    auto started = platform::start_program(terminal, argv);
    if (started) return {};
    error = started.error().detail;
  }
  return std::unexpected(error);
}

}  // namespace sonvex_core::modes
