#include "sonvex-cli/plugin_command.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace sonvex_cli {

void PluginCommand::augment_subcommands(CLI::App& /*plugin*/) {}

PluginCommand PluginCommand::from_arg_matches(const CLI::App& plugin) {
  auto given = plugin.get_subcommands();
  return {given.empty() ? std::string() : given.front()->get_name()};
}

namespace commands {

std::expected<void, std::string> run_plugin_command(const PluginCommand& command) {
  return std::unexpected(fmt::format("unknown plugin command '{}'", command.subcommand));
}

}  // namespace commands
}  // namespace sonvex_cli
