#pragma once
// Inbound allow rules for the running program (TCP and UDP, every port), added
// through the Windows firewall's netsh behind one elevation prompt. Only Windows
// has that firewall; here request_firewall_rules() refuses without running anything.
//
// Thread: any. Log target: sonvex_core::platform::firewall.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sonvex-core/platform/powershell.hpp"

namespace sonvex_core::platform::firewall {

inline constexpr std::string_view kNotWindows = "firewall rules are only available on Windows";

// The two netsh commands for the command interpreter, the second run whatever the
// first's outcome. A path holding a character that the interpreter would read
// inside double quotes (& | ^ % < > ") is refused: Windows paths can hold & ^ %.
[[nodiscard]] std::expected<std::string, std::string> rule_command_line(
    const std::filesystem::path& program);

// The PowerShell command that starts the interpreter elevated with that line.
[[nodiscard]] std::string elevation_command(std::string_view command_line);

// Asks for both rules for program: success once the elevated interpreter started;
// "Failed to execute firewall rule addition" when the prompt was refused, the
// system's text when PowerShell could not start.
[[nodiscard]] std::expected<void, std::string> request_firewall_rules(
    PowerShell& shell, const std::filesystem::path& program);
// For the running program, on this platform.
[[nodiscard]] std::expected<void, std::string> request_firewall_rules();

}  // namespace sonvex_core::platform::firewall
