#pragma once
// The `plugin` command family (the plugin developer tools). The grammar asks
// this unit to attach the family's sub-commands and to read back the one that
// was given; the dispatcher hands the result to run_plugin_command unchanged.
//
// The sub-commands work on files only: a running program is not told of their
// changes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sonvex-cli/commands/console.hpp"

// Declared only, so that code using the commands does not parse the parser library.
namespace CLI {
class App;
}  // namespace CLI

namespace sonvex_cli {

struct PluginValidate {
  std::filesystem::path dir;
  bool json = false;  // the report as one line of JSON, for scripts
  bool operator==(const PluginValidate&) const = default;
};
struct PluginPackage {
  std::filesystem::path dir;
  std::optional<std::filesystem::path> out;
  bool operator==(const PluginPackage&) const = default;
};
struct PluginCreate {
  std::string id;
  std::string runtime = "wasm";  // "wasm" or "native"
  std::optional<std::string> name;
  std::string kind = "utility";  // "utility", "dsp" or "ui"
  std::vector<std::string> capabilities;
  std::string lang = "rust";  // "rust" or "wat"
  std::optional<std::filesystem::path> out;
  bool operator==(const PluginCreate&) const = default;
};
struct PluginInstall {
  std::filesystem::path dir;
  bool operator==(const PluginInstall&) const = default;
};
struct PluginDev {
  std::filesystem::path dir;
  double interval_s = 1.5;
  bool operator==(const PluginDev&) const = default;
};
struct PluginBump {
  std::filesystem::path dir;
  std::optional<std::string> version;
  bool operator==(const PluginBump&) const = default;
};
struct PluginList {
  bool operator==(const PluginList&) const = default;
};
struct PluginEnable {
  std::string id;
  bool operator==(const PluginEnable&) const = default;
};
struct PluginDisable {
  std::string id;
  bool operator==(const PluginDisable&) const = default;
};

// In the order of the command tree.
using PluginAction = std::variant<PluginValidate, PluginPackage, PluginCreate, PluginInstall,
                                  PluginDev, PluginBump, PluginList, PluginEnable, PluginDisable>;

struct PluginCommand : PluginAction {
  using PluginAction::PluginAction;

  // Attaches the sub-commands with their arguments, defaults and help texts.
  static void augment_subcommands(CLI::App& plugin);
  // Reads the parsed sub-command of `plugin` back; cannot fail once the
  // parser has accepted the command line.
  [[nodiscard]] static PluginCommand from_arg_matches(const CLI::App& plugin);
};

namespace commands {
// Runs to its end on the calling thread (`dev` runs until the process ends);
// what the sub-command reports goes to the console's out.
[[nodiscard]] std::expected<void, std::string> run_plugin_command(const PluginCommand& command,
                                                                  const Console& console = {});
}  // namespace commands

}  // namespace sonvex_cli
