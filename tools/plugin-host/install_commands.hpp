#pragma once
// plugin-host's installation and theme commands: importing folders and archives,
// previews, market downloads, update checks and updates against the plugin host of
// the host commands, and the installed themes of a given folder.
#include <expected>
#include <string>
#include <vector>

#include "host_commands.hpp"

// Whether args[0] names an installation or theme command.
[[nodiscard]] bool is_install_command(const std::vector<std::string>& args);
// Runs one; the error is the command's text.
[[nodiscard]] std::expected<void, std::string> run_install_command(
    HostCommands& host, const std::vector<std::string>& args);
