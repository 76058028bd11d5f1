#pragma once
// The `plugin` command family (the plugin developer tools). The grammar asks
// this unit to attach the family's sub-commands and to read back the one that
// was given; the dispatcher hands the result to run_plugin_command unchanged.
// The family's sub-commands arrive with the developer tools; until then
// `plugin` has none, so every `plugin …` line is a usage error.
#include <expected>
#include <string>

// Declared only, so that code using the commands does not parse the parser library.
namespace CLI {
class App;
}  // namespace CLI

namespace sonvex_cli {

struct PluginCommand {
  std::string subcommand;  // the sub-command's name
  bool operator==(const PluginCommand&) const = default;

  // Attaches the sub-commands with their arguments, defaults and help texts.
  static void augment_subcommands(CLI::App& plugin);
  // Reads the parsed sub-command of `plugin` back; cannot fail once the
  // parser has accepted the command line.
  [[nodiscard]] static PluginCommand from_arg_matches(const CLI::App& plugin);
};

namespace commands {
// Runs to its end on the calling thread.
[[nodiscard]] std::expected<void, std::string> run_plugin_command(const PluginCommand& command);
}  // namespace commands

}  // namespace sonvex_cli
