/*
 * Builds a command line that adds two firewall rules, wraps it in a PowerShell command that asks
 * for elevation, and runs that through the shell it is given. The path is checked first, so a
 * refused path starts no process.
 */
#include "sonvex-core/platform/firewall.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sonvex-log/log.hpp"

namespace sonvex_core::platform::firewall {

std::expected<std::string, std::string> rule_command_line(const std::filesystem::path& program) {
  const std::string path = program.string();
  // The message names just the first offending character. Quotes do not help against all of these:
  // cmd expands %NAME% even inside them.
  if (auto bad = path.find_first_of("&|^%<>\""); bad != std::string::npos) {
    return std::unexpected(fmt::format(
        "the program path holds '{}', which the command interpreter would misread", path[bad]));
  }
  auto rule = [&path](std::string_view protocol) {
    return fmt::format(
        "netsh advfirewall firewall add rule name=\"Sonvex App ({}-In)\" dir=in action=allow "
        "program=\"{}\" protocol={} enable=yes",
        protocol, path, protocol);
  };
  return fmt::format("{} & {}", rule("TCP"), rule("UDP"));
}

// The line becomes a single-quoted PowerShell literal, so ps_quote must double its single quotes:
// O'Neil is written as O''Neil, and cmd receives O'Neil again.
std::string elevation_command(std::string_view command_line) {
  return fmt::format("Start-Process cmd -ArgumentList '/c {}' -Verb RunAs -WindowStyle Hidden",
                     ps_quote(command_line));
}

std::expected<void, std::string> request_firewall_rules(PowerShell& shell,
                                                        const std::filesystem::path& program) {
  auto line = rule_command_line(program);
  if (!line) return std::unexpected(line.error());
  // Start-Process returns once the prompt is answered; the rules are not awaited.
  auto ran = shell.run({"-Command", elevation_command(*line)}, std::chrono::seconds(300));
  // No result means that PowerShell did not start or ran past the 300 seconds; a refused prompt
  // shows up below as a failing exit code.
  if (!ran) return std::unexpected(fmt::format("{}", ran.error()));
  if (!ran->succeeded()) return std::unexpected("Failed to execute firewall rule addition");
  static auto log = sonvex_log::get("sonvex_core::platform::firewall");
  log->info("Requested firewall permission on Windows");
  return {};
}

std::expected<void, std::string> request_firewall_rules() {
  return std::unexpected(std::string(kNotWindows));
}

}  // namespace sonvex_core::platform::firewall
